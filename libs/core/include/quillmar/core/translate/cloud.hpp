// The client of the translation gateway (our own server): requests, error answers, the
// streamed translation exchange, and the browser sign-in link with its proof key.
//
//   auto client = gateway_client_new(gateway_base_url(), token, kVersion);
//   auto request = gateway_request(*client, "GET", "/v1/me", true);   // no token: no_token
//   if (!request) return request.error();
//   auto me = co_await gateway_fetch_json<Account>(*client, std::move(*request));
//
//   // A translation (the gateway branch of translate_message):
//   auto outcome = co_await gateway_translate(*client, prepared, on_delta, context);
//
// A `GatewayClient` is immutable and shared; a sign-in change makes a new one. Every
// failure is a `ProviderError`: `Network` with provider "cloud" when no answer came or the
// body broke, `Cloud` with the gateway's code otherwise. The session token never appears
// in an error text. All asynchronous calls run in the caller's task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/async_semaphore.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/translate/cache.hpp"
#include "quillmar/core/translate/http.hpp"
#include "quillmar/core/translate/provider_error.hpp"
#include "quillmar/core/translate/sse.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {

struct GatewayClient {
    std::string base_url;              // trimmed, no trailing "/"
    std::string version;               // sent as "x-quillmar-version"
    std::optional<std::string> token;  // trimmed; none when empty
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<AsyncSemaphore> permits;  // 4: concurrent translation exchanges
    // Time-outs: each prepared request, and one translation exchange (stream included).
    std::chrono::milliseconds request_timeout{8000};
    std::chrono::milliseconds translate_timeout{30000};
};

// QUILLMAR_GATEWAY_URL when set to valid, non-blank UTF-8 (untrimmed), else the built-in
// address of the build (CMake setting QUILLMAR_GATEWAY_URL_DEFAULT; empty by default, and
// then every request fails as one that cannot be built).
std::string gateway_base_url();

// Trims the base URL and drops its trailing "/"s, trims the token (blank: none), and makes
// the 4 translation permits. `http` defaults to a new client (`http_client_new`).
std::shared_ptr<GatewayClient> gateway_client_new(std::string_view base_url,
                                                  std::optional<std::string_view> token,
                                                  std::string version,
                                                  std::shared_ptr<HttpClient> http = nullptr);

// A request of `method` for base URL + `path` with "x-quillmar-version" and an 8 s
// time-out; with `authorize`, "Authorization: Bearer <token>", or `Cloud` `no_token` (and
// nothing built) without a token. Without `authorize` no token is sent. The token is among
// the request's secrets. Callers add a body (and its Content-Type) themselves.
std::expected<HttpRequest, ProviderError> gateway_request(const GatewayClient& client,
                                                          std::string method, std::string_view path,
                                                          bool authorize);

// Sends a prepared request: the answer when its status is 2xx (body unread), else the
// error of `gateway_error_read`; no answer at all: `Network` ("cloud").
boost::asio::awaitable<std::expected<HttpStream, ProviderError>> gateway_send(
    const GatewayClient& client, HttpRequest request);

// The `Cloud` error of an answer whose status is outside 2xx: its Retry-After header and
// its body read as JSON (null when unreadable) mapped by `gateway_error_parse`.
boost::asio::awaitable<ProviderError> gateway_error_read(const GatewayClient& client,
                                                         HttpStream& answer);

// The gateway code of an error body (or an "error" event's data) with the HTTP status
// (none for an event: taken as 200) and the Retry-After seconds.
CloudErrorKind gateway_error_parse(const nlohmann::json& body, std::optional<std::uint16_t> status,
                                   std::optional<std::uint64_t> retry_after);

// A Retry-After value as whole seconds: visible ASCII or tab only, trimmed, digits with
// one optional leading "+", no overflow; anything else (a date, "-1", "1.5", "") is none.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value);

// `gateway_send`, then the whole body. Its errors are returned unchanged; a body that
// cannot be read: `Cloud` `server_error` "unreadable answer: <text>".
boost::asio::awaitable<std::expected<std::string, ProviderError>> gateway_fetch_body(
    const GatewayClient& client, HttpRequest request);

// `gateway_fetch_body` read as the record `T` (or `nlohmann::json` for any value); a body
// that is not that record is `server_error` "unreadable answer: <reader's error>".
template <class T>
boost::asio::awaitable<std::expected<T, ProviderError>> gateway_fetch_json(
    const GatewayClient& client, HttpRequest request) {
    auto body = co_await gateway_fetch_body(client, std::move(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto value = json::from_json<T>(*body);
    if (!value) {
        co_return std::unexpected(ProviderError::cloud(
            CloudErrorKind::server_error("unreadable answer: " + value.error().text())));
    }
    co_return std::move(*value);
}

// GET /v1/ping (token sent only when there is one, never required); 2xx is success.
boost::asio::awaitable<std::expected<void, ProviderError>> gateway_ping(
    const GatewayClient& client);

// ---- The translation exchange ----

// The JSON body of POST /v1/translate.
struct GatewayRequest {
    Direction direction = Direction::incoming;
    GameId game = GameId::dota2;
    std::string text;                    // trimmed, at most 300 characters
    std::optional<std::string> speaker;  // at most 32 characters
    std::optional<ChatChannel> channel;
    Lang target = Lang::en;
    Lang user_lang = Lang::en;
    std::vector<std::string> context;  // the last 3 lines, each at most 200 characters
    std::uint8_t intensity = 0;
    std::optional<std::string> provider;
    bool no_cache = false;  // always false: the gateway keeps its own cache
    bool operator==(const GatewayRequest&) const = default;
};

inline constexpr std::size_t kGatewayMaxChars = 300;

// Drops the first `skip` lines (all of them when skip ≥ their number) and cuts each other
// line to 200 characters ("…" at the end of a cut line).
std::vector<std::string> context_lines_clip(std::span<const std::string> lines, std::size_t skip);

// The body for a request: `Cloud` `too_long` when the trimmed text has more than 300
// characters.
std::expected<GatewayRequest, ProviderError> gateway_request_from(const TranslateRequest& request);

// Compact JSON, keys in declaration order, absent values as null.
std::string gateway_request_serialize(const GatewayRequest& request);

// The gateway's final event. `first_token_ms` and `total_ms` are measured here, not read.
struct GatewayDone {
    std::string text;
    std::string route;  // route text, see route_parse
    std::optional<std::string> suspect;
    std::optional<std::uint64_t> server_ms;
    std::optional<std::uint32_t> usage;
    std::optional<std::uint32_t> remaining;
    std::uint64_t first_token_ms = 0;
    std::uint64_t total_ms = 0;
    bool operator==(const GatewayDone&) const = default;
};

struct GatewayContinue {
    bool operator==(const GatewayContinue&) const = default;
};

using GatewayEventResult = std::variant<GatewayContinue, GatewayDone, ProviderError>;

// One event of the answer stream: "delta" passes its "text" to `on_delta` (the first one
// also fills `first_token_ms` with the milliseconds since `start`), "restart" passes
// `kRestartMarker`, "error" fails with its code, "done" finishes (unreadable: `server_error`
// "unreadable answer: …"); events without a name or with another name continue.
GatewayEventResult gateway_event_handle(const SseEvent& event,
                                        std::chrono::steady_clock::time_point start,
                                        std::optional<std::uint64_t>& first_token_ms,
                                        const DeltaCallback& on_delta);

// What translate_message hands over besides the request.
struct GatewayCallContext {
    std::chrono::steady_clock::time_point start;  // of translate_message
    std::optional<Lang> detected;
    std::vector<std::string> hints;
    TranslationCache* cache = nullptr;  // none: the cache is not used
    std::string cache_key;
};

// POST /v1/translate and its event stream, under one of the client's 4 permits (held
// through a retry). Without a token `Cloud` `no_token`, and `too_long`, come before any
// permit or traffic. One retry: after a rate limit of at most 3 s (1 s when no
// Retry-After), or at once after a connection that failed before any answer without a
// time-out. A stream that ends without "done" is `server_error` "the answer ended early".
// When a failed attempt had passed text to `on_delta`, the retry starts with
// `kRestartMarker`. A "done" without `suspect` is stored in the context's cache.
boost::asio::awaitable<std::expected<TranslateOutcome, ProviderError>> gateway_translate(
    const GatewayClient& client, TranslateRequest prepared, DeltaCallback on_delta,
    GatewayCallContext context);

// ---- Browser sign-in ----

// A PKCE pair (S256): 32 random bytes as base64url without padding (43 characters), and
// base64url of SHA-256 over that text.
struct PkcePair {
    std::string verifier;
    std::string challenge;
};
PkcePair pkce_pair_new();

// base64url without padding of SHA-256 over the verifier's text.
std::string pkce_challenge(std::string_view verifier);

// "<base>/auth/<provider>/start?challenge=…&lang=…[&link=…]", the values form-encoded; the
// URL parser's error text when the address does not parse.
std::expected<std::string, std::string> login_link_url(std::string_view base_url,
                                                       std::string_view provider,
                                                       std::string_view challenge,
                                                       std::string_view lang,
                                                       std::optional<std::string_view> link);

}  // namespace quillmar

namespace quillmar::json {

template <>
struct RecordInfo<GatewayRequest> {
    static constexpr std::string_view name = "GatewayRequest";
    static constexpr auto fields = std::tuple{
        field("direction", &GatewayRequest::direction),
        field("game", &GatewayRequest::game),
        field("text", &GatewayRequest::text),
        field("speaker", &GatewayRequest::speaker),
        field("channel", &GatewayRequest::channel),
        field("target", &GatewayRequest::target),
        field("user_lang", &GatewayRequest::user_lang),
        field("context", &GatewayRequest::context),
        field("intensity", &GatewayRequest::intensity),
        field("provider", &GatewayRequest::provider),
        field("no_cache", &GatewayRequest::no_cache),
    };
};

// Only the gateway's fields; the two measured times are not part of the record.
template <>
struct RecordInfo<GatewayDone> {
    static constexpr std::string_view name = "Done";
    static constexpr auto fields = std::tuple{
        field("text", &GatewayDone::text),       field("route", &GatewayDone::route),
        field("suspect", &GatewayDone::suspect), field("server_ms", &GatewayDone::server_ms),
        field("usage", &GatewayDone::usage),     field("remaining", &GatewayDone::remaining),
    };
};

}  // namespace quillmar::json

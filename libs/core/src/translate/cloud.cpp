/*
 * Sends translations to the gateway over HTTP, reads the streamed answer, and builds the link that
 * starts a browser sign-in. A translation is first checked and clipped into a gateway request,
 * then waits for one of the client's permits, then runs as an attempt whose SSE events are handled
 * one by one until one of them settles it. Some failures get a single second attempt under the
 * same permit. Error answers, whether an HTTP status or an event within the stream, go through the
 * same parser, so callers see one set of error kinds. The sign-in functions share no state with
 * the client.
 */
#include "quillmar/core/translate/cloud.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"

#ifndef QUILLMAR_GATEWAY_URL_DEFAULT
// A build can define this itself; gateway_base_url falls back to it when the environment gives no
// usable address.
#define QUILLMAR_GATEWAY_URL_DEFAULT ""
#endif

namespace quillmar {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The limit counts translations per GatewayClient, not per process: each client gets its own
// semaphore of this size, and only gateway_translate takes permits from it.
constexpr std::size_t kGatewayPermits = 4;
constexpr std::size_t kContextLines = 3;
constexpr std::size_t kContextChars = 200;
constexpr std::size_t kSpeakerChars = 32;
// In seconds. A rate limit asking for 3 is waited out and tried again, one asking for 4 goes back
// to the caller at once.
constexpr std::uint64_t kLongestRetryWait = 3;

const std::shared_ptr<spdlog::logger>& cloud_log() {
    static const auto log = logger("quillmar_core::translate::cloud");
    return log;
}

// A start that lies ahead of now gives 0; cast to unsigned, the negative difference would become a
// huge number.
std::uint64_t ms_since(Clock::time_point start) {
    const auto elapsed = Clock::now() - start;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool is_success(std::uint16_t status) {
    return status >= 200 && status <= 299;
}

// The views point into client.token, so the client must outlive the returned vector and its token
// must not change meanwhile.
std::vector<std::string_view> secrets_of(const GatewayClient& client) {
    if (client.token) return {*client.token};
    return {};
}

ProviderError network(const TransportError& error) {
    return ProviderError::network("cloud", error);
}

// Gives nullopt for a missing key, for a value that is not a string and for a body that is no
// object, which includes null and discarded JSON. Callers can therefore pass a failed parse
// straight in. An empty string is still returned as a value.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The length macro counts the terminating NUL that sodium writes, so the string is cut back to its
// real length afterwards. 32 bytes give 43 characters, without padding.
std::string base64url(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                    '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte is percent-encoded.
std::string form_encode(std::string_view value) {
    std::string out;
    // The byte must be unsigned: where plain char is signed, bytes from 0x80 up would be negative
    // and format wrongly. The two UTF-8 bytes of "é" become %C3%A9.
    for (unsigned char c : value) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// ---- Client and requests ----

std::string gateway_base_url() {
    // A variable that is blank or not valid UTF-8 is passed over in favour of the built-in
    // default. The value is returned untrimmed; gateway_client_new trims it.
    if (const char* value = std::getenv("QUILLMAR_GATEWAY_URL")) {
        const std::string_view text(value);
        if (sanitize_utf8(text) == text && !text_trim(text).empty()) return std::string(text);
    }
    return QUILLMAR_GATEWAY_URL_DEFAULT;
}

// Brings its input into the form the other functions rely on. The base address loses surrounding
// blanks and all trailing slashes, because request paths are appended to it directly and begin
// with "/". A blank token is stored as no token, so a test of client.token is enough to know that
// there is something to send. Without an HTTP client passed in, a new one is made.
std::shared_ptr<GatewayClient> gateway_client_new(std::string_view base_url,
                                                  std::optional<std::string_view> token,
                                                  std::string version,
                                                  std::shared_ptr<HttpClient> http) {
    auto client = std::make_shared<GatewayClient>();
    std::string_view base = text_trim(base_url);
    while (base.ends_with('/')) base.remove_suffix(1);
    client->base_url = std::string(base);
    if (token) {
        const std::string_view trimmed = text_trim(*token);
        if (!trimmed.empty()) client->token = std::string(trimmed);
    }
    client->version = std::move(version);
    client->http = http ? std::move(http) : http_client_new();
    client->permits = std::make_shared<AsyncSemaphore>(kGatewayPermits);
    return client;
}

// Fails only when authorize is set and the client has no token; with authorize false the result
// always holds a request. The token is also listed in request.secrets, next to the header that
// carries it.
std::expected<HttpRequest, ProviderError> gateway_request(const GatewayClient& client,
                                                          std::string method, std::string_view path,
                                                          bool authorize) {
    HttpRequest request;
    request.method = std::move(method);
    request.url = client.base_url + std::string(path);
    request.headers.push_back({"x-quillmar-version", client.version});
    request.timeout = client.request_timeout;
    if (authorize) {
        if (!client.token)
            return std::unexpected(
                ProviderError::cloud(CloudErrorKind::simple(CloudCode::no_token)));
        request.headers.push_back({"Authorization", "Bearer " + *client.token});
        request.secrets.push_back(*client.token);
    }
    return request;
}

// Reads the seconds form of Retry-After only; the date form gives nullopt, as does an empty value.
// Blanks around the number and one leading "+" are accepted, so " +5 " reads as 5, while "-1" and
// "1.5" are refused.
std::optional<std::uint64_t> retry_after_seconds(std::string_view value) {
    for (unsigned char c : value) {
        if (!((c >= 32 && c <= 126) || c == '\t')) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying whether seconds * 10 + digit still fits, so a number that is
        // too long gives nullopt rather than a wrapped, much shorter wait.
        if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

// A code in the body's "error" member decides first, and the HTTP status counts only when there is
// none. So a 500 answer whose body says "rate_limited" is a rate limit. retry_after ends up only
// in the rate_limited kind.
CloudErrorKind gateway_error_parse(const nlohmann::json& body, std::optional<std::uint16_t> status,
                                   std::optional<std::uint64_t> retry_after) {
    // An error event inside a stream has no status of its own and is treated as 200. An unknown
    // code there falls past the 4xx test below and becomes a server error.
    const std::uint16_t code_status = status.value_or(200);
    const std::string message = text_member(body, "message").value_or("");
    if (const auto code = text_member(body, "error")) {
        if (*code == "bad_request") return CloudErrorKind::bad_request(message);
        if (*code == "rate_limited") return CloudErrorKind::rate_limited(retry_after);
        if (*code == "server_error") {
            return CloudErrorKind::server_error(message.empty() ? "server_error" : message);
        }
        if (*code == "login_required") return CloudErrorKind::simple(CloudCode::login_required);
        if (*code == "quota_exhausted") {
            std::optional<std::uint32_t> limit;
            const auto it = body.find("limit");
            // The body is known to be an object here, since text_member found the code in it. A
            // limit that is negative, fractional or above UINT32_MAX is left out instead of being
            // cut to 32 bits, and the error is still quota_exhausted.
            if (it != body.end() && it->is_number_unsigned() &&
                it->get<std::uint64_t>() <= UINT32_MAX) {
                limit = static_cast<std::uint32_t>(it->get<std::uint64_t>());
            }
            return CloudErrorKind::quota_exhausted(limit);
        }
        if (*code == "upgrade_required") {
            return CloudErrorKind::upgrade_required(text_member(body, "min_version"));
        }
        // An unknown code with a 4xx status keeps the code itself as its kind's content. With any
        // other status it is a server error showing the message, or the code if the message is
        // empty.
        if (code_status >= 400 && code_status <= 499) return CloudErrorKind::other(*code);
        return CloudErrorKind::server_error(message.empty() ? *code : message);
    }
    // No code in the body, for instance an HTML page from a proxy: the status alone decides, and
    // 503 becomes a server error "HTTP 503".
    switch (code_status) {
        case 400:
            return CloudErrorKind::bad_request(message);
        case 401:
            return CloudErrorKind::simple(CloudCode::login_required);
        case 426:
            return CloudErrorKind::upgrade_required(std::nullopt);
        case 429:
            return CloudErrorKind::rate_limited(retry_after);
        default:
            return CloudErrorKind::server_error(fmt::format("HTTP {}", code_status));
    }
}

// Always produces an error, even if the body cannot be read or parsed: body then stays null and
// the status decides. It reads the answer's body, so the stream has nothing left for the caller.
// The token is passed to redacted because the message comes from the other side and might repeat
// it.
asio::awaitable<ProviderError> gateway_error_read(const GatewayClient& client, HttpStream& answer) {
    std::optional<std::uint64_t> retry_after;
    if (const auto header = answer.head().header("retry-after")) {
        retry_after = retry_after_seconds(*header);
    }
    nlohmann::json body;  // null unless the body reads as JSON
    if (auto text = co_await answer.read_body()) {
        body = nlohmann::json::parse(*text, nullptr, false);
        if (body.is_discarded()) body = nullptr;
    }
    const auto secrets = secrets_of(client);
    co_return ProviderError::cloud(gateway_error_parse(body, answer.status(), retry_after))
        .redacted(secrets);
}

// On success only the head has been dealt with and the caller must read the body from the returned
// stream. Any status outside 200 to 299 is turned into an error here, its body already read.
asio::awaitable<std::expected<HttpStream, ProviderError>> gateway_send(const GatewayClient& client,
                                                                       HttpRequest request) {
    auto answer = co_await client.http->open(std::move(request));
    if (!answer) co_return std::unexpected(network(answer.error()));
    if (is_success(answer->status())) co_return std::move(*answer);
    ProviderError error = co_await gateway_error_read(client, *answer);
    co_return std::unexpected(std::move(error));
}

asio::awaitable<std::expected<std::string, ProviderError>> gateway_fetch_body(
    const GatewayClient& client, HttpRequest request) {
    auto answer = co_await gateway_send(client, std::move(request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto body = co_await answer->read_body();
    // The status was a success but the body broke off, so this is reported as a server error and
    // not as a network one.
    if (!body) {
        const auto secrets = secrets_of(client);
        co_return std::unexpected(
            ProviderError::cloud(
                CloudErrorKind::server_error("unreadable answer: " + body.error().message))
                .redacted(secrets));
    }
    co_return std::move(*body);
}

asio::awaitable<std::expected<void, ProviderError>> gateway_ping(const GatewayClient& client) {
    // Without authorize the request cannot fail, which is why it is used below without a check.
    // The token is added by hand if there is one, so a ping also works for a client that has none.
    auto request = gateway_request(client, "GET", "/v1/ping", false);
    if (client.token) {
        request->headers.push_back({"Authorization", "Bearer " + *client.token});
        request->secrets.push_back(*client.token);
    }
    auto answer = co_await gateway_send(client, std::move(*request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The body means nothing; reading it lets the warm connection stay in the pool.
    co_await answer->read_body();
    co_return std::expected<void, ProviderError>{};
}

// ---- Translation ----

std::vector<std::string> context_lines_clip(std::span<const std::string> lines, std::size_t skip) {
    std::vector<std::string> out;
    // A skip beyond the end is pulled back to the size, giving an empty result. Each kept line is
    // cut to kContextChars characters.
    for (std::size_t i = std::min(skip, lines.size()); i < lines.size(); ++i) {
        out.push_back(text_truncate_chars(lines[i], kContextChars));
    }
    return out;
}

// Text over the limit is refused, never shortened, whereas the speaker and the context lines are
// clipped to size. The limit applies to the trimmed text and counts characters, not bytes, so
// surrounding blanks do not use it up.
std::expected<GatewayRequest, ProviderError> gateway_request_from(const TranslateRequest& request) {
    const std::string_view text = text_trim(request.text);
    if (text_char_count(text) > kGatewayMaxChars) {
        return std::unexpected(ProviderError::cloud(CloudErrorKind::simple(CloudCode::too_long)));
    }
    GatewayRequest out;
    out.direction = request.direction;
    out.game = request.game;
    out.text = std::string(text);
    if (request.speaker) out.speaker = text_truncate_chars(*request.speaker, kSpeakerChars);
    out.channel = request.channel;
    out.target = request.target;
    out.user_lang = request.user_lang;
    // Keeps the last lines in their order: with 5 lines, 2 are skipped and the final 3 are sent.
    // The comparison comes first because n is unsigned and 2 - 3 would wrap to a huge skip.
    const std::size_t n = request.context.size();
    out.context = context_lines_clip(request.context, n > kContextLines ? n - kContextLines : 0);
    out.intensity = request.intensity;
    out.provider = request.provider;
    out.no_cache = false;
    return out;
}

std::string gateway_request_serialize(const GatewayRequest& request) {
    return json::to_json(request);
}

// Turns one SSE event into one of three results: go on, finished, or failed. first_token_ms
// belongs to the caller and must live across all events of one attempt, as "done" reads what the
// first "delta" stored. Events without a name or with an unknown one are passed over, and so is a
// delta whose data has no text.
GatewayEventResult gateway_event_handle(const SseEvent& event, Clock::time_point start,
                                        std::optional<std::uint64_t>& first_token_ms,
                                        const DeltaCallback& on_delta) {
    if (!event.event) return GatewayContinue{};
    const std::string& name = *event.event;
    if (name == "delta") {
        nlohmann::json data = nlohmann::json::parse(event.data, nullptr, false);
        if (const auto text = text_member(data, "text")) {
            if (!first_token_ms) first_token_ms = ms_since(start);
            if (on_delta) on_delta(*text);
        }
        return GatewayContinue{};
    }
    // The marker travels through the same callback as the text and tells the receiver to drop what
    // it has shown. first_token_ms is kept, so it still refers to the first text of all.
    if (name == "restart") {
        if (on_delta) on_delta(kRestartMarker);
        return GatewayContinue{};
    }
    if (name == "error") {
        nlohmann::json data = nlohmann::json::parse(event.data, nullptr, false);
        // A discarded value is replaced by null, which the parser reads as a body without a code;
        // with no status either, the result is a server error.
        if (data.is_discarded()) data = nullptr;
        return ProviderError::cloud(gateway_error_parse(data, std::nullopt, std::nullopt));
    }
    if (name == "done") {
        auto done = json::from_json<GatewayDone>(event.data);
        if (!done) {
            return ProviderError::cloud(
                CloudErrorKind::server_error("unreadable answer: " + done.error().text()));
        }
        // Both times are measured on this side and overwrite whatever the event carried. If no
        // delta came before "done", the first token time equals the total.
        done->total_ms = ms_since(start);
        done->first_token_ms = first_token_ms.value_or(done->total_ms);
        return std::move(*done);
    }
    return GatewayContinue{};
}

namespace {

// answer_arrived is what decides in gateway_translate whether a network failure may be retried:
// once an answer has begun, the request is not sent again for such a failure.
struct Attempt {
    std::expected<GatewayDone, ProviderError> result;
    bool answer_arrived = false;
};

// One POST /v1/translate and its stream, up to the first "done" or failure.
asio::awaitable<Attempt> translate_attempt(const GatewayClient& client, const std::string& body,
                                           Clock::time_point start, const DeltaCallback& on_delta) {
    // The token is dereferenced below without a test, so the caller must have made sure there is
    // one. The body is taken by reference and copied into the request, which lets a second attempt
    // send the same text.
    HttpRequest request;
    request.method = "POST";
    request.url = client.base_url + "/v1/translate";
    request.headers = {{"x-quillmar-version", client.version},
                       {"Accept", "text/event-stream"},
                       {"Content-Type", "application/json"},
                       {"Authorization", "Bearer " + *client.token}};
    request.body = body;
    request.timeout = client.translate_timeout;
    request.secrets = {*client.token};

    // Only a starting value, as Attempt needs some result; every way out of this function replaces
    // it.
    Attempt attempt{std::unexpected(ProviderError::cloud(CloudErrorKind::server_error("")))};
    auto answer = co_await client.http->open(std::move(request));
    if (!answer) {
        attempt.answer_arrived = answer.error().answer_arrived;
        attempt.result = std::unexpected(network(answer.error()));
        co_return attempt;
    }
    attempt.answer_arrived = true;
    if (!is_success(answer->status())) {
        ProviderError error = co_await gateway_error_read(client, *answer);
        attempt.result = std::unexpected(std::move(error));
        co_return attempt;
    }

    SseDecoder decoder;
    std::optional<std::uint64_t> first_token_ms;
    // True when the event settled the attempt (its result is then set).
    auto settle = [&](const SseEvent& event) {
        auto handled = gateway_event_handle(event, start, first_token_ms, on_delta);
        if (auto* done = std::get_if<GatewayDone>(&handled)) {
            attempt.result = std::move(*done);
            return true;
        }
        if (auto* error = std::get_if<ProviderError>(&handled)) {
            attempt.result = std::unexpected(std::move(*error));
            return true;
        }
        return false;
    };
    // A failed chunk is a network error, while an empty optional marks the regular end of the
    // stream. One chunk may complete several events or none, so the decoder carries the unfinished
    // rest over to the next round.
    for (;;) {
        auto chunk = co_await answer->next_chunk();
        if (!chunk) {
            attempt.result = std::unexpected(network(chunk.error()));
            co_return attempt;
        }
        if (!*chunk) break;
        auto events = sse_feed(decoder, **chunk);
        if (!events) {
            attempt.result = std::unexpected(network(events.error()));
            co_return attempt;
        }
        for (const auto& event : *events) {
            if (settle(event)) co_return attempt;  // the rest of the stream is dropped
        }
    }
    // The stream may end without the blank line that closes its last event. The decoder is asked
    // for what it still holds, so that a final "done" is not lost.
    for (const auto& event : sse_finish(decoder)) {
        if (settle(event)) co_return attempt;
    }
    // The stream closed properly but neither "done" nor "error" came. Pieces may already have
    // reached the caller, yet the text cannot count as complete.
    attempt.result = std::unexpected(
        ProviderError::cloud(CloudErrorKind::server_error("the answer ended early")));
    co_return attempt;
}

}  // namespace

// The token and the request are checked before a permit is awaited, so a call that cannot succeed
// never queues. At most two attempts are made, and the result of the second one stands whatever it
// is.
asio::awaitable<std::expected<TranslateOutcome, ProviderError>> gateway_translate(
    const GatewayClient& client, TranslateRequest prepared, DeltaCallback on_delta,
    GatewayCallContext context) {
    if (!client.token) {
        co_return std::unexpected(
            ProviderError::cloud(CloudErrorKind::simple(CloudCode::no_token)));
    }
    auto gateway_body = gateway_request_from(prepared);
    if (!gateway_body) co_return std::unexpected(std::move(gateway_body.error()));
    const std::string body = gateway_request_serialize(*gateway_body);

    // The permit is held by this frame until the call ends, including the wait before a retry. The
    // clock for the exchange starts only now, so time spent queueing is not part of
    // first_token_ms.
    SemaphorePermit permit = co_await client.permits->acquire();
    const Clock::time_point exchange_start = Clock::now();

    // Whether text reached the caller since the last restart: a retry must then tell the
    // caller to drop it, or the answer would be shown twice.
    bool text_seen = false;
    // The lambda refers to locals of this frame, which outlives both attempts because they are
    // awaited here. It tracks text_seen even when the caller gave no callback.
    const DeltaCallback forward = [&](std::string_view piece) {
        text_seen = piece != kRestartMarker;
        if (on_delta) on_delta(piece);
    };

    Attempt attempt = co_await translate_attempt(client, body, exchange_start, forward);
    if (!attempt.result) {
        const ProviderError& error = attempt.result.error();
        bool retry = false;
        if (const auto* kind = error.cloud_kind(); kind && kind->code == CloudCode::rate_limited) {
            // A limit without a stated delay, which includes one reported inside the stream, is
            // waited out for 1 second.
            const std::uint64_t wait = kind->retry_after.value_or(1);
            if (wait <= kLongestRetryWait) {
                co_await sleep_for(std::chrono::seconds(wait));
                retry = true;
            }
        } else if (const auto* net = std::get_if<ProviderError::Network>(&error.value);
                   net && !attempt.answer_arrived && !net->error.is_timeout()) {
            // Only a connection that failed before any answer gets here. A timeout is not retried,
            // since that could double a wait that was already long, and neither is a stream that
            // broke off midway.
            cloud_log()->debug("cloud: the connection failed before an answer, trying again");
            retry = true;
        }
        if (retry) {
            if (text_seen) forward(kRestartMarker);
            // The start time is not reset, so the times of a second attempt include the first one
            // and the wait between them.
            attempt = co_await translate_attempt(client, body, exchange_start, forward);
        }
    }
    if (!attempt.result) co_return std::unexpected(std::move(attempt.result.error()));

    GatewayDone& done = *attempt.result;
    // A suspect answer is returned but not stored, so it cannot be served again from the cache.
    // The store must come before done.text is moved out below.
    if (context.cache && !done.suspect) {
        translation_cache_put(*context.cache, context.cache_key, done.text);
    }
    TranslateOutcome outcome;
    outcome.route = route_parse(done.route);
    outcome.text = std::move(done.text);
    outcome.detected = context.detected;
    outcome.first_token_ms = done.first_token_ms;
    // Measured from context.start, not from the start of the exchange, so the wait for a permit
    // counts here if the context was made before this call.
    outcome.total_ms = ms_since(context.start);
    outcome.hints = std::move(context.hints);
    outcome.suspect = std::move(done.suspect);
    co_return outcome;
}

// ---- Browser sign-in ----

PkcePair pkce_pair_new() {
    // sodium_init may be called repeatedly and returns 1 when it has already run; only a negative
    // value is a failure. It has to come before randombytes_buf, and without it the process ends
    // rather than go on with a weak verifier.
    if (sodium_init() < 0) {
        logger("quillmar_core::translate::cloud")->critical("the system's random source works");
        std::abort();
    }
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    PkcePair pair;
    // The challenge is computed from the encoded text of 43 characters, not from the 32 raw bytes,
    // because the text is what the other side gets to hash.
    pair.verifier = base64url(random, sizeof random);
    pair.challenge = pkce_challenge(pair.verifier);
    return pair;
}

// The S256 method of PKCE: SHA-256 over the verifier's text, then base64url without padding. The
// same verifier always gives the same challenge.
std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    return base64url(digest, sizeof digest);
}

std::expected<std::string, std::string> login_link_url(std::string_view base_url,
                                                       std::string_view provider,
                                                       std::string_view challenge,
                                                       std::string_view lang,
                                                       std::optional<std::string_view> link) {
    const std::string text = fmt::format("{}/auth/{}/start", base_url, provider);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return std::unexpected(std::string("out of memory"));
    // The URL handle serves only to reject an address that curl cannot parse; the result is built
    // from text and not read back from it.
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
        rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    // The address parses; the pairs are added to the text as written (the parser's own form
    // of it would rewrite the percent escapes in lower case), where the parser sees the
    // query: after a query the gateway's address already has, before its fragment.
    std::string pairs = "challenge=" + form_encode(challenge) + "&lang=" + form_encode(lang);
    if (link) pairs += "&link=" + form_encode(*link);
    // The fragment is cut off first, so a "?" inside it is not mistaken for the start of a query;
    // it is put back after the pairs.
    const std::size_t hash = text.find('#');
    std::string out = text.substr(0, hash);
    // Picks the separator: no query yet gets "?", a query such as "?a=1" gets "&", and one that
    // already ends in "?" or "&" gets nothing, so no empty pair appears.
    const std::size_t question = out.find('?');
    if (question == std::string::npos)
        out += '?';
    else if (question + 1 < out.size() && !out.ends_with('&'))
        out += '&';
    out += pairs;
    if (hash != std::string::npos) out += text.substr(hash);
    return out;
}

}  // namespace quillmar

/*
 * Exercises the gateway client against a local fake HTTP server, from preparing a request to the
 * finished translation. A client is built from address, token and version; a request is prepared
 * from it, sent, and its answer turned into a value or a coded error. For translations the body is
 * a stream of events, and the handler turns each into a piece of text, a final answer or an error.
 * The exchange on top adds the permits, the single retry and the cache. The sign-in link and its
 * key pair are checked last, without a server.
 */
#include "quillmar/core/translate/cloud.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::run_async;

// Null when the error is no gateway answer, for example a network failure, so tests check it
// before reading through it where that is in doubt. The pointer should not be used after the error
// itself is gone.
const CloudErrorKind* kind_of(const ProviderError& e) {
    return e.cloud_kind();
}

// ---- client and requests ----

TEST(GatewayClient, BuiltFromBaseUrlAndToken) {
    auto http = http_client_new();
    // Surrounding whitespace and all trailing slashes are removed from the address, and whitespace
    // from the token, so that paths can be appended directly and the header holds the bare token.
    auto c = gateway_client_new("  http://127.0.0.1:9/api/// ", " tok \n", "0.1.3", http);
    EXPECT_EQ(c->base_url, "http://127.0.0.1:9/api");
    EXPECT_EQ(c->token, "tok");
    EXPECT_EQ(c->version, "0.1.3");
    EXPECT_EQ(c->permits->available(), 4u);
    // Input that is all slashes leaves an empty address, and a blank token counts as none.
    // Building such a client does not fail; the failure comes when a request is prepared or sent.
    EXPECT_EQ(gateway_client_new("///", "   ", "v", http)->base_url, "");
    EXPECT_EQ(gateway_client_new("x", "   ", "v", http)->token, std::nullopt);
    EXPECT_EQ(gateway_client_new("x", std::nullopt, "v", http)->token, std::nullopt);

    ::setenv("QUILLMAR_GATEWAY_URL", "   ", 1);
    EXPECT_EQ(gateway_base_url(), "");  // the built-in default of this build
    ::setenv("QUILLMAR_GATEWAY_URL", "http://127.0.0.1:1/x///", 1);
    // The environment's value is returned as it stands. Trimming happens in gateway_client_new, as
    // the next check shows.
    EXPECT_EQ(gateway_base_url(), "http://127.0.0.1:1/x///");
    EXPECT_EQ(gateway_client_new(gateway_base_url(), "", "v", http)->base_url,
              "http://127.0.0.1:1/x");
    ::unsetenv("QUILLMAR_GATEWAY_URL");
}

TEST(GatewayClient, PreparedRequests) {
    auto http = http_client_new();
    auto signed_in = gateway_client_new("http://127.0.0.1:9", "tok", "0.1.3", http);
    auto me = gateway_request(*signed_in, "GET", "/v1/me", true);
    ASSERT_TRUE(me);
    EXPECT_EQ(me->url, "http://127.0.0.1:9/v1/me");
    EXPECT_EQ(me->timeout, 8000ms);
    // The version header goes out with or without a token. The order matters here because the
    // vectors are compared as a whole.
    EXPECT_EQ(me->headers, (std::vector<HttpHeader>{{"x-quillmar-version", "0.1.3"},
                                                    {"Authorization", "Bearer tok"}}));
    // The token is also listed as a secret of the request, which lets it be replaced in error text
    // when a server quotes it.
    EXPECT_EQ(me->secrets, std::vector<std::string>{"tok"});
    // Requests that do not need the token never carry it.
    auto config = gateway_request(*signed_in, "GET", "/v1/config", false);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->headers.size(), 1u);

    auto anonymous = gateway_client_new("http://127.0.0.1:9", " ", "0.1.3", http);
    // The missing token is reported while the request is being prepared, before there is anything
    // to send.
    auto refused = gateway_request(*anonymous, "GET", "/v1/me", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(provider_error_code(refused.error()), "cloud: no_token");
}

TEST(GatewayClient, RetryAfterValues) {
    struct Row {
        const char* value;
        std::optional<std::uint64_t> seconds;
    };
    // Accepted are digits with an optional plus and surrounding spaces or tabs, up to
    // 18446744073709551615, the largest 64-bit unsigned number. One more is refused instead of
    // wrapping. Signs below zero, fractions, dates, control characters and two numbers in one
    // value give no wait at all.
    const std::vector<Row> rows = {
        {"2", 2},
        {" 2 ", 2},
        {"\t+2", 2},
        {"0", 0},
        {"-2", {}},
        {"1.5", {}},
        {"", {}},
        {"+", {}},
        {"Wed, 21 Oct 2026 07:28:00 GMT", {}},
        {"2\x01", {}},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", {}},
        {"2 2", {}},
        {"\xc3\xa9", {}},
    };
    for (const auto& r : rows) EXPECT_EQ(retry_after_seconds(r.value), r.seconds) << r.value;
}

class Gateway : public ::testing::Test {
  protected:
    // The server must stay declared before the client: members are initialised in this order, and
    // the client needs the server's address.
    FakeHttpServer server;
    std::shared_ptr<GatewayClient> client =
        gateway_client_new(server.url(), "secret-token", "0.1.3", http_client_new());

    // Prepares and sends one GET. A request refused in preparation returns its error here, before
    // any traffic.
    std::expected<nlohmann::json, ProviderError> fetch(std::string path, bool authorize = true) {
        auto request = gateway_request(*client, "GET", path, authorize);
        if (!request) return std::unexpected(request.error());
        return run_async(gateway_fetch_json<nlohmann::json>(*client, std::move(*request)));
    }
};

// Maps each status and body to one error kind. The JSON error code is used where it is known;
// otherwise the status decides.
TEST_F(Gateway, ErrorAnswersMapToKinds) {
    struct Row {
        FakeResponse answer;
        CloudErrorKind kind;
    };
    auto rate = [](std::string value) {
        return FakeResponse::json(429, "").with_header("Retry-After", std::move(value));
    };
    std::vector<Row> rows;
    // The header is read by the rules tested above. An unreadable value still gives a rate limit,
    // just without a number of seconds.
    rows.push_back({rate(" 2 "), CloudErrorKind::rate_limited(2)});
    rows.push_back({rate("+2"), CloudErrorKind::rate_limited(2)});
    rows.push_back({rate("-2"), CloudErrorKind::rate_limited(std::nullopt)});
    rows.push_back({rate("1.5"), CloudErrorKind::rate_limited(std::nullopt)});
    rows.push_back({rate(""), CloudErrorKind::rate_limited(std::nullopt)});
    rows.push_back(
        {rate("Wed, 21 Oct 2026 07:28:00 GMT"), CloudErrorKind::rate_limited(std::nullopt)});
    // The body is no JSON, so the status 401 alone has to lead to login_required.
    rows.push_back({FakeResponse::text(401, "<html>no</html>", "text/html"),
                    CloudErrorKind::simple(CloudCode::login_required)});
    // A code the client does not know is kept by name for this 403, so the caller can still act on
    // it.
    rows.push_back({FakeResponse::json(403, R"({"error":"cn_consent_required"})"),
                    CloudErrorKind::other("cn_consent_required")});
    // For server errors the text is chosen in order: the message, else the error code, else the
    // status. The rows below give "it broke", "odd" and "HTTP 503".
    rows.push_back({FakeResponse::json(500, R"({"error":"odd","message":"it broke"})"),
                    CloudErrorKind::server_error("it broke")});
    rows.push_back(
        {FakeResponse::json(500, R"({"error":"odd"})"), CloudErrorKind::server_error("odd")});
    rows.push_back({FakeResponse::json(503, ""), CloudErrorKind::server_error("HTTP 503")});
    rows.push_back(
        {FakeResponse::text(502, "Bad Gateway"), CloudErrorKind::server_error("HTTP 502")});
    rows.push_back({FakeResponse::json(400, R"({"message":"no text"})"),
                    CloudErrorKind::bad_request("no text")});
    // A bad request without a message gets an empty text; its code is not used as a substitute.
    rows.push_back(
        {FakeResponse::json(400, R"({"error":"bad_request"})"), CloudErrorKind::bad_request("")});
    rows.push_back({FakeResponse::json(426, ""), CloudErrorKind::upgrade_required(std::nullopt)});
    rows.push_back(
        {FakeResponse::json(426, R"({"error":"upgrade_required","min_version":"0.2.0"})"),
         CloudErrorKind::upgrade_required("0.2.0")});
    rows.push_back({FakeResponse::json(402, R"({"error":"quota_exhausted","limit":50})"),
                    CloudErrorKind::quota_exhausted(50)});
    // A negative limit cannot be a quota, so it is dropped while the kind stays.
    rows.push_back({FakeResponse::json(402, R"({"error":"quota_exhausted","limit":-1})"),
                    CloudErrorKind::quota_exhausted(std::nullopt)});
    rows.push_back({FakeResponse::json(500, R"({"error":"server_error"})"),
                    CloudErrorKind::server_error("server_error")});
    // The header's name is written in lower case here and must be found all the same, since HTTP
    // header names ignore case.
    rows.push_back(
        {FakeResponse::json(429, R"({"error":"rate_limited"})").with_header("retry-after", "7"),
         CloudErrorKind::rate_limited(7)});
    rows.push_back({FakeResponse::json(401, R"({"error":"login_required"})"),
                    CloudErrorKind::simple(CloudCode::login_required)});
    // The server echoing the token: it never reaches the error text.
    rows.push_back({FakeResponse::json(400, R"({"message":"bad token secret-token"})"),
                    CloudErrorKind::bad_request("bad token [redacted]")});
    // All answers are queued before the first request, and the second loop fetches in the same
    // order, so each row meets its own answer. The answers are moved out here; after this just the
    // kinds may be read.
    for (auto& r : rows) server.enqueue(std::move(r.answer));
    for (const auto& r : rows) {
        auto answer = fetch("/v1/me");
        ASSERT_FALSE(answer);
        ASSERT_NE(kind_of(answer.error()), nullptr) << provider_error_text(answer.error());
        EXPECT_EQ(*kind_of(answer.error()), r.kind) << provider_error_text(answer.error());
    }
}

TEST_F(Gateway, JsonAnswersPingAndTokens) {
    server.enqueue(FakeResponse::json(200, R"({"user":"u1"})"));
    auto me = fetch("/v1/me");
    ASSERT_TRUE(me);
    EXPECT_EQ((*me)["user"], "u1");

    // A 200 whose body is no JSON becomes a server error with a fixed beginning, because the rest
    // of the message depends on the parser.
    server.enqueue(FakeResponse::text(200, "<html>"));
    auto garbled = fetch("/v1/config", false);
    ASSERT_FALSE(garbled);
    ASSERT_NE(kind_of(garbled.error()), nullptr);
    EXPECT_EQ(kind_of(garbled.error())->code, CloudCode::server_error);
    EXPECT_TRUE(kind_of(garbled.error())->message.starts_with("unreadable answer: "));

    // A ping is judged by its status: an empty 204 is as good as a 200 with text.
    server.enqueue(FakeResponse::text(204, ""));
    EXPECT_TRUE(run_async(gateway_ping(*client)));
    server.enqueue(FakeResponse::json(503, ""));
    auto down = run_async(gateway_ping(*client));
    ASSERT_FALSE(down);
    EXPECT_EQ(provider_error_code(down.error()), "cloud: server_error");

    auto anonymous = gateway_client_new(server.url(), std::nullopt, "0.1.3", client->http);
    server.enqueue(FakeResponse::text(200, "pong"));
    EXPECT_TRUE(run_async(gateway_ping(*anonymous)));

    // The requests are indexed in sending order: 0 is /v1/me, 1 the config, 2 and 3 the pings with
    // a token, 4 the ping without one. The ping sends a token if there is one but does not require
    // it.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].target, "/v1/me");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[0].header("x-quillmar-version"), "0.1.3");
    EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[2].target, "/v1/ping");
    EXPECT_EQ(requests[2].header("authorization"), "Bearer secret-token");
    EXPECT_EQ(requests[4].header("authorization"), std::nullopt);

    // A request that needs the token fails before any traffic.
    auto refused = gateway_request(*anonymous, "GET", "/v1/me", true);
    ASSERT_FALSE(refused);
    // Still five, so the refusal happened before any connection was used.
    EXPECT_EQ(server.request_count(), 5u);

    // No server at all: the network error of "cloud".
    auto closed = gateway_client_new(
        fmt::format("http://127.0.0.1:{}", test::closed_loopback_port()), "t", "v", client->http);
    auto unreachable = run_async(gateway_ping(*closed));
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(provider_error_code(unreachable.error()), "cloud: connect error");
}

// A bad gateway address or a token holding a control character fails as the network error
// of "cloud" when sent, and nothing reaches the server.
TEST_F(Gateway, UnbuildableRequestsAreNetworkErrors) {
    // The line break inside the token would start a header of its own if it were sent as it is.
    // Preparing the request succeeds; sending it is what fails.
    auto injected = gateway_client_new(server.url(), "tok\r\nX-Evil: 1", "0.1.3", client->http);
    auto request = gateway_request(*injected, "GET", "/v1/me", true);
    ASSERT_TRUE(request);
    auto answer = run_async(gateway_fetch_body(*injected, std::move(*request)));
    ASSERT_FALSE(answer);
    EXPECT_EQ(provider_error_code(answer.error()), "cloud: network error");
    // The error text must not repeat the rejected header value, which is part of a token.
    EXPECT_EQ(provider_error_text(answer.error()).find("Evil"), std::string::npos);

    // An empty address leaves a URL without a host. This is reported through the same error as the
    // bad token and not as a crash or a separate kind.
    auto nowhere = gateway_client_new("", "tok", "0.1.3", client->http);
    auto ping = run_async(gateway_ping(*nowhere));
    ASSERT_FALSE(ping);
    EXPECT_EQ(provider_error_code(ping.error()), "cloud: network error");
    EXPECT_EQ(server.connections(), 0u);
}

// ---- request body ----

TEST(GatewayRequestBody, BuiltFromTheRequest) {
    TranslateRequest r;
    std::string letters;
    // 300 characters but 600 bytes: the text limit has to count characters, or this line would be
    // refused.
    for (int i = 0; i < 300; ++i) letters += "é";  // two bytes each
    r.text = "  " + letters + "  ";
    // Five lines go in and the last three come out, the newest at the end. The line of 250
    // characters is cut to 200, the ellipsis included.
    r.context = {"one", "two", "three", "four", std::string(250, 'c')};
    // 40 characters are cut to 32, again counting the ellipsis.
    r.speaker = std::string(40, 's');
    r.no_cache = true;
    r.direction = Direction::trash_talk;
    r.game = GameId::cs2;
    r.target = Lang::zh_tw;
    r.user_lang = Lang::ru;
    r.intensity = 3;
    auto body = gateway_request_from(r);
    ASSERT_TRUE(body);
    EXPECT_EQ(text_char_count(body->text), 300u);
    EXPECT_EQ(body->context,
              (std::vector<std::string>{"three", "four", std::string(199, 'c') + "…"}));
    EXPECT_EQ(body->speaker, std::string(31, 's') + "…");
    // The request asked for no_cache, but the body built here says false.
    EXPECT_FALSE(body->no_cache);

    // Too long a text is refused and not shortened, unlike the speaker and the context lines: a
    // cut text would give a wrong translation. Outer spaces are not counted, as the 300 characters
    // above passed with four of them.
    r.text += "é";
    auto too_long = gateway_request_from(r);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(provider_error_code(too_long.error()), "cloud: too_long");

    TranslateRequest plain;
    plain.text = "hello";
    plain.direction = Direction::outgoing;
    plain.target = Lang::ru;
    // The body has a fixed key order, and unset values are written as null, so each key is present
    // in each request.
    EXPECT_EQ(gateway_request_serialize(*gateway_request_from(plain)),
              R"({"direction":"outgoing","game":"dota2","text":"hello","speaker":null,)"
              R"("channel":null,"target":"ru","user_lang":"en","context":[],"intensity":0,)"
              R"("provider":null,"no_cache":false})");
    plain.channel = ChatChannel::team;
    plain.provider = "mock";
    const auto json = gateway_request_serialize(*gateway_request_from(plain));
    EXPECT_NE(json.find(R"("channel":"team")"), std::string::npos);
    EXPECT_NE(json.find(R"("provider":"mock")"), std::string::npos);

    EXPECT_EQ(context_lines_clip(std::vector<std::string>{"a", "b"}, 7),
              std::vector<std::string>{});
}

// ---- stream events ----

TEST(GatewayEvents, EachEventKind) {
    std::vector<std::string> pieces;
    const DeltaCallback collect = [&](std::string_view p) { pieces.emplace_back(p); };
    // A start 50 ms in the past gives the first-token time a known lower bound without waiting.
    const auto start = std::chrono::steady_clock::now() - 50ms;
    // Carried from event to event, as the handler itself keeps no state: it is empty until the
    // first delta with text and then stays as it was set.
    std::optional<std::uint64_t> first;
    auto handle = [&](std::optional<std::string> name, std::string data) {
        return gateway_event_handle(SseEvent{std::move(data), std::move(name)}, start, first,
                                    collect);
    };

    // Events without a name or with an unknown one, and a delta without a text, are skipped. The
    // stream goes on and the first-token time stays empty.
    EXPECT_TRUE(std::holds_alternative<GatewayContinue>(handle(std::nullopt, R"({"text":"x"})")));
    EXPECT_TRUE(std::holds_alternative<GatewayContinue>(handle("ping", "{}")));
    EXPECT_TRUE(std::holds_alternative<GatewayContinue>(handle("delta", R"({"no":"text"})")));
    EXPECT_FALSE(first);
    EXPECT_TRUE(std::holds_alternative<GatewayContinue>(handle("delta", R"({"text":"Hel"})")));
    ASSERT_TRUE(first);
    EXPECT_GE(*first, 50u);
    const auto first_seen = *first;
    // A short pause, so that a later delta overwriting the first time, or a total equal to it,
    // would be noticed.
    std::this_thread::sleep_for(5ms);
    // An empty text is still passed on as a piece. The restart event counts by its name alone, so
    // its unreadable data does no harm; it reaches the caller as the marker.
    handle("delta", R"({"text":""})");
    handle("restart", "not json");
    handle("delta", R"({"text":"lo"})");
    EXPECT_EQ(*first, first_seen);
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "", std::string(kRestartMarker), "lo"}));
    // The marker begins with a control character, which sets it apart from ordinary translated
    // text. The escape ends before the r, as r is no hexadecimal digit.
    EXPECT_EQ(std::string(kRestartMarker), std::string("\x01restart"));

    // The raw string needs its own delimiter because the route contains )" and would end a plain
    // one. The unknown key x is skipped.
    auto done = handle("done", R"j({"text":"Hello","route":"luna (fallback)","usage":3,"x":1})j");
    ASSERT_TRUE(std::holds_alternative<GatewayDone>(done));
    EXPECT_EQ(std::get<GatewayDone>(done).text, "Hello");
    EXPECT_EQ(std::get<GatewayDone>(done).first_token_ms, first_seen);
    EXPECT_GE(std::get<GatewayDone>(done).total_ms, first_seen + 5);

    std::optional<std::uint64_t> none;
    // The answer may also be an array, read by position as text, then route. No delta came before
    // it, so the time of this event serves as both the first-token and the total time.
    auto direct = gateway_event_handle(SseEvent{R"(["t","cache"])", "done"}, start, none, collect);
    ASSERT_TRUE(std::holds_alternative<GatewayDone>(direct));
    EXPECT_EQ(std::get<GatewayDone>(direct).first_token_ms, std::get<GatewayDone>(direct).total_ms);
    EXPECT_EQ(std::get<GatewayDone>(direct).route, "cache");

    struct Bad {
        const char* name;
        const char* data;
        CloudErrorKind kind;
    };
    // An error event is judged like an error answer. Since the stream itself had status 200, an
    // unreadable one is reported as "HTTP 200", and a rate limit has no waiting time because there
    // is no header to read it from.
    const std::vector<Bad> bad = {
        {"error", R"({"error":"rate_limited"})", CloudErrorKind::rate_limited(std::nullopt)},
        {"error", R"({"error":"weird"})", CloudErrorKind::server_error("weird")},
        {"error", "not json", CloudErrorKind::server_error("HTTP 200")},
        {"error", R"({"error":"quota_exhausted","limit":100})",
         CloudErrorKind::quota_exhausted(100)},
    };
    for (const auto& b : bad) {
        auto r = handle(b.name, b.data);
        ASSERT_TRUE(std::holds_alternative<ProviderError>(r)) << b.data;
        EXPECT_EQ(*std::get<ProviderError>(r).cloud_kind(), b.kind) << b.data;
    }
    // A final event must be complete to be believed: a missing route, a null, a repeated key, a
    // text that is no string, too many array entries and a negative usage all end the exchange
    // with a server error.
    for (const char* data : {R"({"text":"t"})", "null", R"({"text":"t","route":"r","text":"u"})",
                             R"({"text":1,"route":"r"})", R"(["t","r",null,1,2,3,4])",
                             R"({"text":"t","route":"r","usage":-1})"}) {
        auto r = handle("done", data);
        ASSERT_TRUE(std::holds_alternative<ProviderError>(r)) << data;
        const auto* kind = std::get<ProviderError>(r).cloud_kind();
        EXPECT_EQ(kind->code, CloudCode::server_error);
        EXPECT_TRUE(kind->message.starts_with("unreadable answer: ")) << kind->message;
    }
}

// ---- the translate exchange ----

std::string sse_event(std::string_view name, std::string_view data) {
    // Uses CRLF line ends; the blank line is what completes an event for the reader.
    return fmt::format("event: {}\r\ndata: {}\r\n\r\n", name, data);
}

// The text is inserted without JSON escaping, so callers must not pass quotes or backslashes. The
// extra part has to begin with its own comma.
std::string done_event(std::string_view text, std::string_view route = "luna",
                       std::string_view extra = "") {
    return sse_event("done", fmt::format(R"({{"text":"{}","route":"{}"{}}})", text, route, extra));
}

// Cuts a body into pieces of 1, 2, 3, 1, 2, 3, ... bytes.
std::vector<std::string> small_pieces(std::string_view body) {
    std::vector<std::string> out;
    // The index moves on by the old size before n changes, so the sizes run 1, 2, 3, 1. The cuts
    // fall inside line ends and multi-byte characters, which the stream reader has to join again.
    for (std::size_t i = 0, n = 1; i < body.size(); i += n, n = n % 3 + 1) {
        out.emplace_back(body.substr(i, n));
    }
    return out;
}

struct Translation {
    std::expected<TranslateOutcome, ProviderError> result;
    std::vector<std::string> pieces;
    // The time the whole call took, which lets the tests see how long a retry waited.
    std::chrono::milliseconds took{0};
};

class GatewayTranslate : public Gateway {
  protected:
    TranslationCache cache;

    TranslateRequest request(std::string text = "привет") {
        TranslateRequest r;
        r.text = std::move(text);
        r.target = Lang::en;
        r.speaker = "Bob";
        return r;
    }

    // Runs one exchange to its end with a fresh context. The cache belongs to the fixture, so
    // entries from earlier calls in a test remain, under "key:" and the text. Tests pass another
    // client to try one without a token or with a dead address.
    Translation translate(TranslateRequest r, const GatewayClient* with = nullptr) {
        Translation t;
        GatewayCallContext context;
        context.start = std::chrono::steady_clock::now();
        // The language and the hint are not sent to the gateway; the exchange has to carry them
        // over into its outcome.
        context.detected = Lang::ru;
        context.hints = {"hint"};
        context.cache = &cache;
        context.cache_key = "key:" + r.text;
        // Refers to the local result, which stays alive because run_async returns after the
        // exchange is over.
        const DeltaCallback collect = [&t](std::string_view p) { t.pieces.emplace_back(p); };
        const auto started = std::chrono::steady_clock::now();
        t.result = run_async(
            gateway_translate(with ? *with : *client, std::move(r), collect, std::move(context)));
        t.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        return t;
    }
};

TEST_F(GatewayTranslate, StreamedInTinyPiecesArrivesIntact) {
    // Puts the hard cases into one stream: a comment line first, text of several bytes per
    // character, a restart in the middle and a delta after the final event, which must not reach
    // the caller.
    const std::string body = ": hello\r\n" + sse_event("delta", R"({"text":"Hé"})") +
                             sse_event("delta", R"({"text":"llo, 世界"})") +
                             sse_event("restart", "{}") + sse_event("delta", R"({"text":"Hi 👋"})") +
                             done_event("Hi 👋", "luna (fallback)") +
                             sse_event("delta", R"({"text":"after done"})");
    // The cuts and pauses make the body arrive in many small reads instead of one.
    server.enqueue(FakeResponse::sse(small_pieces(body), 1ms));
    auto t = translate(request());
    ASSERT_TRUE(t.result) << provider_error_text(t.result.error());
    EXPECT_EQ(t.pieces,
              (std::vector<std::string>{"Hé", "llo, 世界", std::string(kRestartMarker), "Hi 👋"}));
    const auto& o = *t.result;
    // The text comes from the final event. Joining the pieces would give the dropped first attempt
    // as well.
    EXPECT_EQ(o.text, "Hi 👋");
    // The ending " (fallback)" is taken off the route's name and becomes the flag, so "luna
    // (fallback)" is split into luna and true.
    EXPECT_EQ(o.route, (Route{Route::Llm{"cloud", "luna", true}}));
    EXPECT_EQ(o.detected, Lang::ru);
    EXPECT_EQ(o.hints, std::vector<std::string>{"hint"});
    ASSERT_TRUE(o.first_token_ms);
    EXPECT_GE(o.total_ms, *o.first_token_ms);
    EXPECT_FALSE(o.usage);
    EXPECT_FALSE(o.cost_usd);
    EXPECT_FALSE(o.suspect);
    // A clean answer is stored under the key from the context, ready for the same line later.
    EXPECT_EQ(translation_cache_get(cache, "key:привет"), "Hi 👋");

    const auto sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/translate");
    EXPECT_EQ(sent.header("accept"), "text/event-stream");
    EXPECT_EQ(sent.header("authorization"), "Bearer secret-token");
    EXPECT_EQ(sent.header("x-quillmar-version"), "0.1.3");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    EXPECT_EQ(sent.body,
              R"({"direction":"incoming","game":"dota2","text":"привет","speaker":"Bob",)"
              R"("channel":null,"target":"en","user_lang":"en","context":[],"intensity":0,)"
              R"("provider":null,"no_cache":false})");
}

// An answer marked as suspect still goes to the user, but storing it would repeat a doubtful text
// each time the same line comes up.
TEST_F(GatewayTranslate, SuspectAnswersAreReturnedButNotCached) {
    // The last event has no blank line after it: the end of the body completes it.
    server.enqueue(
        FakeResponse::sse({"event: done\ndata: {\"text\":\"??\",\"route\":\"cache\","
                           "\"suspect\":\"refusal\"}"}));
    auto t = translate(request());
    ASSERT_TRUE(t.result);
    EXPECT_EQ(t.result->suspect, "refusal");
    // The route "cache" names the gateway's own store and maps to the cache route, not to a model
    // called "cache".
    EXPECT_EQ(t.result->route, Route{Route::Cache{}});
    EXPECT_TRUE(t.result->first_token_ms);  // the time to "done" when no delta came
    EXPECT_TRUE(t.pieces.empty());
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(GatewayTranslate, RateLimitRetriesOnceAfterShortWaits) {
    // A wait of 2 seconds is short enough to be kept inside the call, so the caller sees a success
    // that took longer. The lower bound below proves that the header was obeyed.
    server.enqueue(
        FakeResponse::json(429, R"({"error":"rate_limited"})").with_header("Retry-After", "2"));
    server.enqueue(FakeResponse::sse({done_event("ok")}));
    auto t = translate(request());
    ASSERT_TRUE(t.result) << provider_error_text(t.result.error());
    EXPECT_GE(t.took, 2000ms);
    EXPECT_EQ(server.request_count(), 2u);

    // Too long a wait: no retry.
    server.enqueue(FakeResponse::json(429, "").with_header("Retry-After", "5"));
    // The call returns at once with the 5 seconds in its error, which leaves the decision to the
    // caller. The count rises by one, from 2 to 3.
    auto slow = translate(request());
    ASSERT_FALSE(slow.result);
    EXPECT_EQ(*kind_of(slow.result.error()), CloudErrorKind::rate_limited(5));
    EXPECT_EQ(server.request_count(), 3u);

    // Without Retry-After one second, and a second refusal is final.
    server.enqueue(FakeResponse::json(429, ""));
    server.enqueue(FakeResponse::json(429, ""));
    // Two answers are queued and both are used: 3 requests before and 5 after. The wait of one
    // second comes before the retry.
    auto twice = translate(request());
    ASSERT_FALSE(twice.result);
    EXPECT_GE(twice.took, 1000ms);
    EXPECT_EQ(server.request_count(), 5u);
}

// A rate limit inside a stream after text was shown: the retry first tells the caller to
// drop that text, so the answer is not shown twice.
TEST_F(GatewayTranslate, RetryAfterDeliveredTextStartsWithTheRestartMarker) {
    server.enqueue(FakeResponse::sse({sse_event("delta", R"({"text":"Hal"})"),
                                      sse_event("error", R"({"error":"rate_limited"})")}));
    server.enqueue(
        FakeResponse::sse({sse_event("delta", R"({"text":"Hello"})"), done_event("Hello")}));
    auto t = translate(request());
    ASSERT_TRUE(t.result);
    // The marker stands between the two attempts. Without it the caller would show "HalHello".
    EXPECT_EQ(t.pieces, (std::vector<std::string>{"Hal", std::string(kRestartMarker), "Hello"}));
    EXPECT_EQ(t.result->text, "Hello");
}

// A retry is allowed once, and only while no answer has begun: after a status line the gateway may
// already have done the work. The request counts show which failures were tried again.
TEST_F(GatewayTranslate, OnlyAConnectionWithoutAnswerIsRetriedAtOnce) {
    // Every connection serves one request, so each attempt is one request at the server.
    auto once = [](FakeResponse r) { return std::move(r).with_header("Connection", "close"); };
    // Closed before the status line: one retry.
    server.enqueue(FakeResponse::close_at_once());
    server.enqueue(once(FakeResponse::sse({done_event("ok")})));
    auto retried = translate(request());
    ASSERT_TRUE(retried.result) << provider_error_text(retried.result.error());
    EXPECT_EQ(server.request_count(), 2u);

    // Twice: final.
    server.enqueue(FakeResponse::close_at_once());
    server.enqueue(FakeResponse::close_at_once());
    // Both queued closings are consumed, 2 requests before and 4 after, so there is no third
    // attempt.
    auto failed = translate(request());
    ASSERT_FALSE(failed.result);
    EXPECT_EQ(provider_error_code(failed.result.error()), "cloud: network error");
    EXPECT_EQ(server.request_count(), 4u);

    // A 200 whose body breaks before its first byte: the answer had arrived, no retry.
    server.enqueue(FakeResponse::sse({done_event("never")}).reset_after_bytes(0));
    auto broken = translate(request());
    ASSERT_FALSE(broken.result);
    EXPECT_EQ(provider_error_code(broken.result.error()), "cloud: network error");
    EXPECT_EQ(server.request_count(), 5u);

    // Deltas, then the connection breaks: no retry, the pieces stay delivered.
    const std::string first = sse_event("delta", R"({"text":"Hel"})");
    // The break is placed at the exact end of the first event, so one whole delta arrives and
    // nothing of the final event does.
    server.enqueue(
        FakeResponse::sse({first, done_event("Hello")}, 30ms).reset_after_bytes(first.size()));
    auto cut = translate(request());
    ASSERT_FALSE(cut.result);
    EXPECT_EQ(cut.pieces, std::vector<std::string>{"Hel"});
    EXPECT_EQ(server.request_count(), 6u);

    // Refused connections: retried once, then final.
    auto closed = gateway_client_new(
        fmt::format("http://127.0.0.1:{}", test::closed_loopback_port()), "t", "v", client->http);
    // The failure keeps its own code, connect error, which differs from the network error of a
    // connection that was opened and then closed.
    auto refused = translate(request(), closed.get());
    ASSERT_FALSE(refused.result);
    EXPECT_EQ(provider_error_code(refused.result.error()), "cloud: connect error");
}

TEST_F(GatewayTranslate, TimeOutsAreNotRetried) {
    // Translations have their own limit, separate from the 8 seconds of plain requests, and the
    // test shortens it to stay quick.
    client->translate_timeout = 300ms;
    server.enqueue(FakeResponse::never());
    // Would turn the result into a success if the client did try again, so a wrong retry fails the
    // test at once.
    server.enqueue(FakeResponse::sse({done_event("unused")}));
    auto t = translate(request());
    ASSERT_FALSE(t.result);
    EXPECT_EQ(provider_error_code(t.result.error()), "cloud: timeout error");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GatewayTranslate, FailuresOfTheAnswer) {
    // The status says 429, but the code in the body says the quota is used up. The code wins, and
    // since waiting does not help there is no retry.
    server.enqueue(FakeResponse::json(429, R"({"error":"quota_exhausted","limit":20})"));
    auto quota = translate(request());
    ASSERT_FALSE(quota.result);
    EXPECT_EQ(*kind_of(quota.result.error()), CloudErrorKind::quota_exhausted(20));

    // The stream closes in good order but without a final event, so the delivered "Hel" must not
    // pass for a complete answer.
    server.enqueue(FakeResponse::sse({sse_event("delta", R"({"text":"Hel"})")}));
    auto early = translate(request());
    ASSERT_FALSE(early.result);
    EXPECT_EQ(*kind_of(early.result.error()),
              CloudErrorKind::server_error("the answer ended early"));
    EXPECT_EQ(early.pieces, std::vector<std::string>{"Hel"});

    server.enqueue(FakeResponse::sse({sse_event("error", R"({"error":"login_required"})")}));
    auto login = translate(request());
    ASSERT_FALSE(login.result);
    EXPECT_EQ(provider_error_code(login.result.error()), "cloud: login_required");
    // Three calls and three requests: none of these failures is tried again, and none leaves an
    // entry in the cache.
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(GatewayTranslate, NothingIsSentWithoutTokenOrForTooLongText) {
    auto anonymous = gateway_client_new(server.url(), std::nullopt, "0.1.3", client->http);
    // Fails in preparation with the same code as a plain request without a token.
    auto t = translate(request(), anonymous.get());
    ASSERT_FALSE(t.result);
    EXPECT_EQ(provider_error_code(t.result.error()), "cloud: no_token");

    // One character over the limit of 300. Like the missing token, it is found before a connection
    // is opened.
    auto long_text = translate(request(std::string(301, 'a')));
    ASSERT_FALSE(long_text.result);
    EXPECT_EQ(provider_error_code(long_text.result.error()), "cloud: too_long");
    EXPECT_EQ(server.connections(), 0u);
    // Neither refusal may keep a permit, or after four of them each later translation would wait
    // for ever.
    EXPECT_EQ(client->permits->available(), 4u);
}

TEST_F(GatewayTranslate, AtMostFourExchangesAtOnce) {
    // One handler serves all five calls alike, since their order at the server is not fixed. The
    // 100 ms pauses keep the exchanges open long enough to overlap.
    server.set_handler([](const test::FakeRequest&) {
        return FakeResponse::sse({sse_event("delta", R"({"text":"a"})"), done_event("a")}, 100ms);
    });
    asio::io_context io;
    std::mutex mutex;
    int succeeded = 0;
    for (int i = 0; i < 5; ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                GatewayCallContext context;
                context.start = std::chrono::steady_clock::now();
                TranslateRequest r = request(fmt::format("line {}", i));
                // An empty callback: the exchange has to work for a caller that does not want the
                // pieces.
                const DeltaCallback ignore;
                auto result =
                    co_await gateway_translate(*client, std::move(r), ignore, std::move(context));
                // Two threads run the coroutines, so the counter needs the lock. It is taken after
                // the last co_await and is not held across a suspension.
                std::lock_guard lock(mutex);
                if (result) ++succeeded;
            },
            asio::detached);
    }
    // The main thread runs the context as well. Both return when the five exchanges are done, so
    // the checks after the join read settled values.
    std::thread other([&io] { io.run(); });
    io.run();
    other.join();
    EXPECT_EQ(succeeded, 5);
    // Exactly four shows both that the limit holds and that it is reached; the fifth call succeeds
    // after waiting.
    EXPECT_EQ(server.peak(), 4u);
    EXPECT_EQ(client->permits->available(), 4u);
}

// ---- sign-in link ----

TEST(SignIn, PkcePair) {
    // RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto a = pkce_pair_new();
    const auto b = pkce_pair_new();
    for (const auto& p : {a, b}) {
        // 43 characters are what 32 bytes take in base64 without padding. The check below for =, +
        // and / makes sure that the URL form is used, so both values can stand in a link
        // unescaped.
        EXPECT_EQ(p.verifier.size(), 43u);
        EXPECT_EQ(p.challenge.size(), 43u);
        EXPECT_EQ(p.verifier.find_first_of("=+/"), std::string::npos);
        EXPECT_EQ(p.challenge.find_first_of("=+/"), std::string::npos);
        // The gateway can verify the pair later only if the challenge is derived from the
        // verifier's text by the same function.
        EXPECT_EQ(p.challenge, pkce_challenge(p.verifier));
    }
    EXPECT_NE(a.verifier, b.verifier);
}

TEST(SignIn, LoginLink) {
    EXPECT_EQ(login_link_url("http://127.0.0.1:8080", "google", "abc-_1", "zh-tw", std::nullopt),
              "http://127.0.0.1:8080/auth/google/start?challenge=abc-_1&lang=zh-tw");
    // The link value is form-encoded: the space becomes + and the characters / & = become %2F, %26
    // and %3D, so it cannot add a pair of its own. A path in the base address is kept in front.
    EXPECT_EQ(
        login_link_url("http://127.0.0.1:8080/prefix", "steam", "c", "en", "a b/&="),
        "http://127.0.0.1:8080/prefix/auth/steam/start?challenge=c&lang=en&link=a+b%2F%26%3D");
    // An address with a query or a fragment of its own: the pairs join the query, and the
    // fragment stays last, where it cannot swallow them.
    const std::pair<const char*, const char*> kept[] = {
        {"https://gw.test?region=eu",
         "https://gw.test?region=eu/auth/google/start&challenge=c&lang=en"},
        {"https://gw.test/#top", "https://gw.test/?challenge=c&lang=en#top/auth/google/start"},
        {"https://gw.test/p?x=1#f",
         "https://gw.test/p?x=1&challenge=c&lang=en#f/auth/google/start"},
    };
    for (const auto& [base, url] : kept)
        EXPECT_EQ(login_link_url(base, "google", "c", "en", std::nullopt), url) << base;
    // An address that cannot be read as a URL gives no link at all, so the caller has to handle
    // the empty result before opening a browser.
    EXPECT_FALSE(login_link_url("not a url", "google", "c", "en", std::nullopt));
    EXPECT_FALSE(login_link_url("", "google", "c", "en", std::nullopt));
}

}  // namespace
}  // namespace quillmar

/*
 * Runs whole HTTP exchanges against a local fake server and checks what the caller ends up with:
 * parsed events, or a provider error. A test queues a response, posts a request, and the coroutine
 * checks the status before it reads the event stream. A refused status ends the exchange with the
 * body decoded, scrubbed of secrets, trimmed and shortened. A stream that breaks later keeps the
 * events already received beside its error. The charset label lookups are also tested directly,
 * without a server.
 */
#include "quillmar/core/translate/exchange.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakePiece;
using test::FakeResponse;
using test::run_async;

HttpRequest post(std::string url, std::chrono::milliseconds timeout = 5s) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.body = "{}";
    request.timeout = timeout;
    return request;
}

// What one exchange gave: the status error or the events read, and how reading ended.
struct Exchange {
    // Empty on success. Once the status is accepted, sent stays true even if reading fails, so
    // sent and error can both be set, with events from before the failure.
    std::optional<ProviderError> error;
    std::vector<SseEvent> events;
    bool sent = false;
};

// The client, request and handler are taken by value, so they live in the coroutine's frame across
// its suspensions.
asio::awaitable<Exchange> exchange(std::shared_ptr<HttpClient> client, HttpRequest request,
                                   std::function<StreamParseResult(const SseEvent&)> handler = {}) {
    Exchange out;
    // Named arguments only: GCC 12 destroys a temporary inside a co_await expression twice.
    std::string provider = "prov";
    auto stream = co_await http_send_checked(*client, std::move(request), provider);
    if (!stream) {
        out.error = stream.error();
        co_return out;
    }
    out.sent = true;
    // Captures by reference, which holds because out and handler outlive the awaited read. The
    // event is stored before the handler decides, so the one that stops the stream is counted too.
    // Without a handler, reading goes on to the end.
    StreamHandler collect = [&](const SseEvent& e) {
        out.events.push_back(e);
        return handler ? handler(e) : StreamParseResult::next();
    };
    auto read = co_await stream_answer_read(*stream, provider, std::move(collect));
    if (!read) out.error = read.error();
    co_return out;
}

class Exchanges : public ::testing::Test {
  protected:
    Exchange run(FakeResponse response, std::chrono::milliseconds timeout = 5s,
                 std::function<StreamParseResult(const SseEvent&)> handler = {}) {
        // The response is queued before the request goes out, so the server has an answer ready.
        server.enqueue(std::move(response));
        return run_async(exchange(client, post(server.url() + "/x", timeout), std::move(handler)));
    }
    // Falls back to a static empty value when there is no error or it is of another kind, so a
    // wrong outcome fails an expectation instead of dereferencing nothing. Otherwise the reference
    // points into the argument, which must outlive its use.
    const ProviderError::Http& http_error(const Exchange& e) {
        static const ProviderError::Http none;
        if (!e.error) return none;
        auto* h = std::get_if<ProviderError::Http>(&e.error->value);
        return h ? *h : none;
    }

    FakeHttpServer server;
    std::shared_ptr<HttpClient> client = http_client_new();
};

// 204 passes and 300 already fails, so a redirect status is reported as an error. Whitespace
// around the body is dropped, and a body of nothing else becomes empty.
TEST_F(Exchanges, StatusDecidesSuccess) {
    EXPECT_FALSE(run(FakeResponse::text(204, "")).error);
    EXPECT_EQ(http_error(run(FakeResponse::text(300, "moved"))).status, 300);
    const auto not_found = run(FakeResponse::json(404, "  {\"error\":\"no\"}\n"));
    EXPECT_EQ(http_error(not_found).status, 404);
    EXPECT_EQ(http_error(not_found).body, "{\"error\":\"no\"}");
    EXPECT_EQ(http_error(not_found).provider, "prov");
    EXPECT_EQ(http_error(run(FakeResponse::text(500, " \r\n\t \n"))).body, "");
}

TEST_F(Exchanges, FailedBodyIsCutTo4000Characters) {
    // Two-byte characters: the cut counts characters, not bytes.
    std::string long_body;
    for (int i = 0; i < 10000; ++i) long_body += "é";
    const auto cut = http_error(run(FakeResponse::text(429, long_body))).body;
    // The limit includes the ellipsis: 3999 letters plus "…" make 4000 characters. The ellipsis
    // takes three bytes in UTF-8, hence the 3 removed below.
    EXPECT_EQ(text_char_count(cut), 4000u);
    EXPECT_TRUE(cut.ends_with("é…"));
    EXPECT_EQ(text_char_count(cut.substr(0, cut.size() - 3)), 3999u);

    // A body exactly at the limit stays whole and gets no ellipsis.
    const std::string exact(4000, 'x');
    EXPECT_EQ(http_error(run(FakeResponse::text(429, exact))).body, exact);
}

TEST_F(Exchanges, FailedBodyIsReadInItsCharset) {
    struct Case {
        std::string content_type;
        std::string body;
        std::string text;
    };
    // Bodies with NUL bytes need an explicit length, or the string would end at the first one. In
    // the first byte order mark case, FF FE selects little-endian UTF-16, so 68 00 69 00 reads as
    // "hi" although the label says windows-1252.
    const std::vector<Case> cases = {
        // The web reads ISO-8859-1 as windows-1252: 0x80 is the euro sign.
        {"text/plain; charset=ISO-8859-1", "price \x80 5 \xE9", "price € 5 é"},
        {"text/plain;charset=\"latin1\"", "\x93ok\x94", "“ok”"},
        {"text/plain; charset=windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"text/plain; charset=koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {"text/plain; charset=shift_jis", "\x82\xB1\x82\xF1", "こん"},
        {"text/plain; charset=iso-8859-16", "\xAA\xBA", "Șș"},
        // A byte order mark wins over the label.
        {"text/plain; charset=windows-1252", std::string("\xFF\xFEh\0i\0", 6), "hi"},
        {"application/json", std::string("\xFE\xFF\0o\0k", 6), "ok"},
        {"text/plain; charset=utf-16le", std::string("\xEF\xBB\xBFok"), "ok"},
        // No BOM: the label.
        {"text/plain; charset=utf-16le", std::string("o\0k\0", 4), "ok"},
        // An unknown label, a value outside visible ASCII, no media type: UTF-8.
        {"text/plain; charset=klingon", "caf\xC3\xA9", "café"},
        {"text/plain; charset=latin1; x=\xC3\xA9", "caf\xC3\xA9", "café"},
        {"charset=latin1", "caf\xC3\xA9", "café"},
        // Malformed input becomes U+FFFD.
        {"text/plain", "bad \xC3 end", "bad \xEF\xBF\xBD end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type);
        const auto got = run(FakeResponse::text(400, c.body, c.content_type));
        EXPECT_EQ(http_error(got).body, c.text);
    }
}

TEST(EncodingLabels, WebTable) {
    // Labels are trimmed and matched without regard to case, and the result is the encoding's
    // standard name, which may differ from the label. An unknown label gives nullopt.
    EXPECT_EQ(encoding_for_label(" ISO-8859-1\t"), "windows-1252");
    EXPECT_EQ(encoding_for_label("us-ascii"), "windows-1252");
    EXPECT_EQ(encoding_for_label("UTF8"), "UTF-8");
    EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
    EXPECT_EQ(encoding_for_label("gb2312"), "GBK");
    EXPECT_EQ(encoding_for_label("iso-2022-kr"), "replacement");
    EXPECT_EQ(encoding_for_label("utf-7"), std::nullopt);
    EXPECT_EQ(content_type_charset("text/html;charset=gbk"), "gbk");
    // The spaced form gives no charset, while the next line, without the spaces, does. That line
    // also shows that a semicolon inside quotes doesn't end a parameter.
    EXPECT_EQ(content_type_charset("text/html ; foo=\"a;b\" ; charset = x"), std::nullopt);
    EXPECT_EQ(content_type_charset("text/html; foo=\"a;b\"; charset=\"utf-8\""), "utf-8");
    EXPECT_EQ(content_type_charset("text/html"), std::nullopt);
    EXPECT_EQ(content_type_charset("/html; charset=utf-8"), std::nullopt);
    // The replacement encoding turns a whole non-empty body into a single U+FFFD, however many
    // bytes it has.
    EXPECT_EQ(http_body_text("text/plain; charset=iso-2022-kr", "abc"), "\xEF\xBF\xBD");
    // Bytes from 0x80 up map to U+F780 onwards, so 0x80 becomes U+F780, written EF 9E 80 in UTF-8.
    EXPECT_EQ(http_body_text("text/plain; charset=x-user-defined", "a\x80"), "a\xEF\x9E\x80");
}

TEST_F(Exchanges, EventsSurviveAnySplit) {
    // A CR LF split between two writes, a character split inside its bytes, and a last event
    // without its blank line.
    FakeResponse r =
        FakeResponse::sse({"data: one\r", "\n\r\ndata: d\xC3", "\xA9j\xC3\xA0\n\n", "data: last"});
    // C3 ends one piece and A9 starts the next, so "é" survives only if bytes are joined before
    // decoding. The end of the body completes the last event.
    const auto got = run(std::move(r));
    ASSERT_FALSE(got.error);
    ASSERT_EQ(got.events.size(), 3u);
    EXPECT_EQ(got.events[0].data, "one");
    EXPECT_EQ(got.events[1].data, "déjà");
    EXPECT_EQ(got.events[2].data, "last");
}

TEST_F(Exchanges, HandlerEndsTheStream) {
    // Stop at the first event: the rest, still on its way, is never waited for.
    FakeResponse r = FakeResponse::sse({"data: a\n\n", "data: b\n\n"});
    // The second piece comes after 3 s, so finishing within 2 s proves it wasn't awaited. The 10 s
    // time-out is too long to be what ended the read.
    r.body[1].delay = 3s;
    const auto start = std::chrono::steady_clock::now();
    const auto stopped =
        run(std::move(r), 10s, [](const SseEvent&) { return StreamParseResult::stop(); });
    EXPECT_FALSE(stopped.error);
    EXPECT_EQ(stopped.events.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    const ProviderError failure{ProviderError::ProviderMessage{"prov", "boom"}};
    // Both events arrive in one piece, yet the second is not handed on after the handler fails,
    // and the handler's error comes back unchanged.
    const auto failed = run(FakeResponse::sse({"data: a\n\ndata: b\n\n"}), 5s,
                            [&](const SseEvent&) { return StreamParseResult::failed(failure); });
    EXPECT_EQ(failed.error, failure);
    EXPECT_EQ(failed.events.size(), 1u);
}

TEST_F(Exchanges, TransportFailuresAreNetworkErrors) {
    // Gives the transport error only for a Network error carrying the right provider name, so
    // asserting on the result checks both before it is dereferenced.
    auto network = [](const Exchange& e) -> std::optional<TransportError> {
        if (!e.error) return std::nullopt;
        auto* n = std::get_if<ProviderError::Network>(&e.error->value);
        if (!n || n->provider != "prov") return std::nullopt;
        return n->error;
    };
    // A slow drip past the whole-exchange time-out.
    std::vector<std::string> drip(20, "data: x\n\n");
    // Twenty pieces 100 ms apart need about 2 s. Each gap is well below 500 ms, so only a limit on
    // the total time can fire.
    const auto slow = run(FakeResponse::sse(drip, 100ms), 500ms);
    ASSERT_TRUE(network(slow));
    EXPECT_TRUE(network(slow)->is_timeout());
    EXPECT_GT(slow.events.size(), 0u);

    // A reset in the middle of the stream: the events before it were handed on.
    const auto reset =
        run(FakeResponse::sse({"data: a\n\n", "data: b\n\n", "data: c\n\n"}).reset_after_bytes(24));
    // Each event is 9 bytes, so byte 24 falls inside the third. At least one event is required
    // rather than two, because a reset can discard data that was received but not yet read.
    ASSERT_TRUE(network(reset));
    EXPECT_TRUE(reset.sent);
    EXPECT_GE(reset.events.size(), 1u);

    // Nothing listening.
    const auto closed = run_async(
        exchange(client, post(fmt::format("http://127.0.0.1:{}/x", test::closed_loopback_port()))));
    ASSERT_TRUE(network(closed));
    EXPECT_TRUE(network(closed)->is_connect());

    // A request that cannot be built.
    const auto bad = run_async(exchange(client, post("http://127.0.0.1:1/a b\r\nX: y")));
    // The space and line break make the URL invalid, and that comes back through the same error
    // type as a failed connection.
    ASSERT_TRUE(network(bad));
}

TEST_F(Exchanges, SecretsNeverReachTheErrorText) {
    HttpRequest request = post(server.url() + "/x");
    request.secrets = {"sk-secret-key"};
    server.enqueue(FakeResponse::json(401, R"({"error":"bad key sk-secret-key"})"));
    const auto got = run_async(exchange(client, std::move(request)));
    ASSERT_TRUE(got.error);
    EXPECT_EQ(std::get<ProviderError::Http>(got.error->value).body,
              R"({"error":"bad key [redacted]"})");

    // A key across the 4000-character cut: scrubbed whole before the cut, so no leading
    // part of it is left in the text.
    HttpRequest across = post(server.url() + "/x");
    across.secrets = {"sk-secret-key"};
    // Scrubbing leaves 3995 letters, "[redacted]" and " and more", 4014 characters in all. The cut
    // keeps 3999, ending in "[red", and adds the ellipsis. Cutting first would have left "sk-s",
    // the text searched for below.
    server.enqueue(FakeResponse::text(429, std::string(3995, 'x') + "sk-secret-key and more"));
    const auto cut = run_async(exchange(client, std::move(across)));
    ASSERT_TRUE(cut.error);
    const std::string& body = std::get<ProviderError::Http>(cut.error->value).body;
    EXPECT_EQ(body.find("sk-s"), std::string::npos);
    EXPECT_TRUE(body.starts_with(std::string(3995, 'x') + "[red")) << body.substr(3990);
    EXPECT_EQ(text_char_count(body), 4000u);
}

}  // namespace
}  // namespace quillmar

/*
 * Drives the HTTP client against a fake server on the loopback address and checks both ways of
 * using it: fetching a whole answer, and opening a stream that is read piece by piece. Each test
 * queues the fake answers first, then runs the client's coroutine to its end on the calling
 * thread, then looks at the result and at what the server recorded. Transport failures come back
 * as error values that also tell whether an answer had begun; only a cancelled wait ends in an
 * exception. Queued answers are used up in order, so they must be queued before the request that
 * needs them.
 */
#include "quillmar/core/translate/http.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <thread>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "quillmar/version.hpp"

namespace quillmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeResponse;
using test::run_async;

using Fetched = std::expected<HttpResponse, TransportError>;

// Blocks until the exchange is over, so the tests and the threads in them can use the coroutine
// client like a plain function.
Fetched fetch(HttpClient& client, HttpRequest request) {
    return run_async(client.fetch(std::move(request)));
}

// What a streamed exchange delivered: the head's status, the body pieces, and how it ended.
struct Streamed {
    // Stays 0 when open() itself failed, which tells that case from a body that broke after its
    // head.
    std::uint16_t status = 0;
    std::vector<std::string> pieces;
    std::optional<TransportError> error;  // of open() or of a later chunk
    // Never true together with an error: the loop in stream_all leaves by one of the two ways.
    bool ended = false;                   // the body ended cleanly
};

// The client is taken by value, so the coroutine's own frame keeps it alive across every
// suspension.
asio::awaitable<Streamed> stream_all(std::shared_ptr<HttpClient> client, HttpRequest request) {
    Streamed out;
    auto stream = co_await client->open(std::move(request));
    if (!stream) {
        out.error = stream.error();
        co_return out;
    }
    out.status = stream->status();
    for (;;) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk) {
            out.error = chunk.error();
            break;
        }
        // A chunk has two layers: the outer one holds a transport error, the inner one is empty at
        // the end of the body. Only a chunk that passes both checks holds bytes.
        if (!*chunk) {
            out.ended = true;
            // The end stays the end.
            auto again = co_await stream->next_chunk();
            // EXPECT and not ASSERT, because a failed ASSERT does a plain return, which a
            // coroutine may not contain.
            EXPECT_TRUE(again && !*again);
            break;
        }
        out.pieces.push_back(std::move(**chunk));
    }
    co_return out;
}

// Where one piece ends and the next begins depends on the timing of the network, so tests compare
// the joined bytes.
std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

// GoogleTest builds a new fixture for each test, so connection and request counts start from
// nothing. The client is declared last and so the fixture lets go of it before the server is
// destroyed.
class Http : public ::testing::Test {
  protected:
    FakeHttpServer server;
    std::shared_ptr<HttpClient> client = http_client_new();
};

TEST_F(Http, TransportFailuresAreTold) {
    // Nothing listens: a failed connection, no answer.
    auto refused =
        fetch(*client, {.url = fmt::format("http://127.0.0.1:{}/x", test::closed_loopback_port())});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TransportErrorKind::connect);
    EXPECT_FALSE(refused.error().answer_arrived);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_EQ(provider_error_code(ProviderError::network("cloud", refused.error())),
              "cloud: connect error");

    // Accepted, never answered: the request's time-out.
    server.enqueue(FakeResponse::never());
    // The time-out belongs to this one request. The connection was accepted, so the kind is
    // timeout and not connect, and without a status line no answer has arrived.
    auto silent = fetch(*client, {.url = server.url() + "/slow", .timeout = 300ms});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind, TransportErrorKind::timeout);
    EXPECT_FALSE(silent.error().answer_arrived);
    EXPECT_EQ(provider_error_code(ProviderError::network("cloud", silent.error())),
              "cloud: timeout error");

    // Closed after reading the request: no status line came.
    server.enqueue(FakeResponse::close_at_once());
    auto dropped = fetch(*client, {.url = server.url() + "/drop"});
    ASSERT_FALSE(dropped);
    // The kind is network because the connection itself succeeded and broke only afterwards.
    EXPECT_EQ(dropped.error().kind, TransportErrorKind::network);
    EXPECT_FALSE(dropped.error().answer_arrived);
}

TEST_F(Http, ResetMidBodyKeepsThePiecesAlreadyDelivered) {
    // Each event is 9 bytes ("data: a" and two line feeds), so a reset after 18 bytes falls right
    // behind the second event and the third never gets out. The 30 ms pauses keep the writes
    // apart.
    server.enqueue(FakeResponse::sse({"data: a\n\n", "data: b\n\n", "data: c\n\n"}, 30ms)
                       .reset_after_bytes(18));
    auto got = run_async(stream_all(client, {.url = server.url() + "/events"}));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(joined(got.pieces), "data: a\n\ndata: b\n\n");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, TransportErrorKind::network);
    // The status line had come before the break. This flag is what tells a broken answer from a
    // request that got none.
    EXPECT_TRUE(got.error->answer_arrived);
    EXPECT_FALSE(got.ended);

    // A 200 whose body breaks before its first byte: the answer did arrive.
    server.enqueue(FakeResponse::sse({"data: a\n\n"}).reset_after_bytes(0));
    auto empty = run_async(stream_all(client, {.url = server.url() + "/events"}));
    EXPECT_EQ(empty.status, 200);
    EXPECT_TRUE(empty.pieces.empty());
    ASSERT_TRUE(empty.error);
    EXPECT_TRUE(empty.error->answer_arrived);
}

TEST_F(Http, RequestsHoldingControlCharactersAreNeverSent) {
    // Each entry spoils one part of a request: a header value, a header name, the URL or the
    // method. The NUL case gives its length of 3, since a string built from the bare literal would
    // stop after "a".
    const std::vector<HttpRequest> bad = {
        {.url = server.url() + "/", .headers = {{"X-Test", "a\r\nX-Injected: 1"}}},
        {.url = server.url() + "/", .headers = {{"Authorization", "Bearer t\n"}}},
        {.url = server.url() + "/", .headers = {{"X-Test", std::string("a\0b", 3)}}},
        {.url = server.url() + "/", .headers = {{"Bad Name", "v"}}},
        {.url = server.url() + "/", .headers = {{"", "v"}}},
        {.url = server.url() + "/a\r\nX-Injected: 1"},
        {.url = server.url() + "/\x7f"},
        {.url = ""},
        {.method = "GE T", .url = server.url() + "/"},
    };
    for (const auto& request : bad) {
        auto answer = fetch(*client, request);
        ASSERT_FALSE(answer) << request.url;
        EXPECT_EQ(answer.error().kind, TransportErrorKind::network);
        EXPECT_TRUE(answer.error().message.starts_with("request cannot be built"))
            << answer.error().message;
        // The refusal never repeats the value.
        EXPECT_EQ(answer.error().message.find("Injected"), std::string::npos);
    }
    // Not even a connection was opened, so the check comes before any network work and not while
    // the request is being written.
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Http, SendsTheRequestAndReadsTheAnswer) {
    server.enqueue(FakeResponse::json(201, R"({"ok":true})").with_header("X-Reply", "yes"));
    auto answer = fetch(*client, {.method = "POST",
                                  .url = server.url() + "/v1/thing?q=1",
                                  .headers = {{"X-Quillmar-Version", "0.1.3"}, {"X-Empty", ""}},
                                  .body = R"({"a":1})"});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->head.status, 201);
    // The header is looked up in another letter case than it was sent in; names match without
    // regard to case, and a header that is not there gives nullopt, not an empty string.
    EXPECT_EQ(answer->head.header("x-reply"), "yes");
    EXPECT_EQ(answer->head.header("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(answer->head.header("missing"), std::nullopt);
    EXPECT_EQ(answer->body, R"({"ok":true})");

    // A status outside 2xx is an answer like any other.
    server.enqueue(FakeResponse::json(503, ""));
    auto unavailable = fetch(*client, {.url = server.url() + "/"});
    // Only transport trouble makes the result an error. Callers must look at the status
    // themselves, as with this 503 and its empty body.
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->head.status, 503);
    EXPECT_EQ(unavailable->body, "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/thing?q=1");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("x-quillmar-version"), "0.1.3");
    // A header with an empty value is still sent; it differs from one that is absent, as "expect"
    // is below.
    EXPECT_EQ(requests[0].header("x-empty"), "");
    EXPECT_EQ(requests[0].header("user-agent"), std::string("quillmar/") + kVersion);
    EXPECT_EQ(requests[0].header("expect"), std::nullopt);
    EXPECT_EQ(requests[1].method, "GET");
    // The idle connection was kept and used again.
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(Http, StreamsHeadFirstThenPiecesInOrder) {
    std::vector<std::string> pieces;
    for (int i = 0; i < 6; ++i) pieces.push_back(fmt::format("data: {}\n\n", i));
    server.enqueue(FakeResponse::sse(pieces, 20ms));
    auto got = run_async(stream_all(client, {.url = server.url() + "/events"}));
    EXPECT_EQ(got.status, 200);
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(joined(got.pieces), joined(pieces));
    // Only a lower bound is checked, since several of the six writes may reach the client as one
    // piece.
    EXPECT_GE(got.pieces.size(), 3u);  // the pauses between writes are seen as separate pieces
}

TEST_F(Http, BodiesAreCapped) {
    // One byte over the cap, with the length known from the head. The answer counts as arrived
    // although its body is refused.
    server.enqueue(FakeResponse::text(200, std::string(kHttpMaxBody + 1, 'x')));
    auto declared = fetch(*client, {.url = server.url() + "/big"});
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().message, "answer body too large");
    EXPECT_TRUE(declared.error().answer_arrived);

    // Without a declared length the cap applies while reading.
    auto chunked = FakeResponse::sse(
        {std::string(kHttpMaxBody / 2, 'y'), std::string(kHttpMaxBody / 2 + 10, 'z')});
    // Each half stays under the cap by itself; only the running total of both goes over it, so the
    // reader has to add up the pieces.
    server.enqueue(std::move(chunked));
    auto streamed = fetch(*client, {.url = server.url() + "/big"});
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().message, "answer body too large");

    // A body of exactly the cap is accepted: the limit is inclusive.
    server.enqueue(FakeResponse::text(200, std::string(kHttpMaxBody, 'x')));
    auto exact = fetch(*client, {.url = server.url() + "/big"});
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->body.size(), kHttpMaxBody);
}

TEST_F(Http, DroppingAStreamClosesItsConnection) {
    // Far more events than the one that is read, so the server is still writing when the stream is
    // dropped.
    std::vector<std::string> endless(200, "data: tick\n\n");
    server.enqueue(FakeResponse::sse(endless, 20ms));
    run_async([](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<void> {
        HttpRequest request{.url = url};
        // The stream is a local of this coroutine. It is destroyed when the body ends after one
        // chunk, and that destruction is what has to close the connection.
        auto stream = co_await client->open(std::move(request));
        EXPECT_TRUE(stream);
        auto first = co_await stream->next_chunk();
        EXPECT_TRUE(first && *first);
    }(client, server.url() + "/events"));
    // The server notices the closing on its own time, so the test polls its count for up to five
    // seconds instead of checking once.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.active() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.active(), 0u);
}

TEST_F(Http, CancellingAWaitThrowsAndClosesTheConnection) {
    server.enqueue(FakeResponse::never());
    // The test runs its own io_context because it must bind a cancellation slot to the spawned
    // coroutine.
    asio::io_context io;
    asio::cancellation_signal cancel;
    std::exception_ptr failure;
    // The client and URL are parameters and not captures: parameters are kept in the coroutine
    // frame, while the lambda object is gone at the end of this statement, before io.run() resumes
    // the body.
    asio::co_spawn(
        io,
        [](std::shared_ptr<HttpClient> client, std::string url) -> asio::awaitable<void> {
            HttpRequest request{.url = url};
            auto stream = co_await client->open(std::move(request));
            ADD_FAILURE() << "the wait was not cancelled";
        }(client, server.url() + "/"),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { failure = e; }));
    // 200 ms let the request get as far as waiting for the answer. The timer runs on the same
    // io_context as the coroutine, so the signal is emitted on the thread that runs it.
    asio::steady_timer timer(io, 200ms);
    timer.async_wait([&](auto) { cancel.emit(asio::cancellation_type::terminal); });
    // Returns once both the timer and the coroutine are finished, so the exception has been stored
    // by then.
    io.run();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (server.active() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server.active(), 0u);
}

TEST_F(Http, ErrorTextsHoldNoSecret) {
    // The refused connection gives an error text that would name the host. Listing that host as a
    // secret of the request lets the test see it replaced.
    const auto port = test::closed_loopback_port();
    auto answer = fetch(*client, {.url = fmt::format("http://127.0.0.1:{}/?key=abcd", port),
                                  .secrets = {"127.0.0.1"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message.find("127.0.0.1"), std::string::npos)
        << answer.error().message;
    // Finding the marker shows that the text was redacted and did not merely leave the host out.
    EXPECT_NE(answer.error().message.find(kRedacted), std::string::npos) << answer.error().message;
}

TEST_F(Http, ManyClientsAndRequestsAtOnce) {
    // The answer's body is the requested path, so an answer handed to the wrong caller would show
    // as a mismatch.
    server.set_handler(
        [](const test::FakeRequest& r) { return FakeResponse::text(200, r.target); });
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value, since the loop goes on changing its own copy while the
        // thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string path = fmt::format("/{}/{}", t, i);
                auto answer = fetch(*client, {.url = server.url() + path});
                if (answer && answer->body == path) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Four threads with ten requests each, all through the one shared client.
    EXPECT_EQ(ok, 40);
}

}  // namespace
}  // namespace quillmar

// A real HTTP/1.1 server on 127.0.0.1 (ephemeral port) for tests of everything that talks to
// the translation gateway or a provider. It speaks the wire format byte for byte: status
// line, headers, a Content-Length or chunked body written in the given pieces with the given
// pauses, and the failures a real network shows (a connection dropped before the status
// line, a reset after some body bytes, a server that accepts and never answers).
//
//   FakeHttpServer server;
//   server.enqueue(FakeResponse::json(429, R"({"error":"rate_limited"})")
//                      .with_header("Retry-After", "2"));
//   server.enqueue(FakeResponse::sse({"event: delta\ndata: {\"text\":\"hi\"}\n\n"}));
//   ... point the client at server.url() ...
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer t");
//   EXPECT_LE(server.peak(), 4u);
//
// Queued responses answer requests in arrival order; after the queue the handler answers
// (by default 404). Connections are kept alive between requests unless a response carries
// "Connection: close". Note that libcurl re-sends a request by itself, once, when a
// connection it reused dies before any answer byte: a test that drops connections
// (`close_at_once`) should answer with "Connection: close" so that nothing is reused. The server
// runs on its own thread; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::test {

struct FakeRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

// One piece of a body: written after `delay`, in one write.
struct FakePiece {
    std::string bytes;
    std::chrono::milliseconds delay{0};
    // Called on the server's thread right before the piece's first byte is written (for
    // benchmarks timing what happens from there on).
    std::function<void()> on_write;
};

struct FakeResponse {
    enum class Action {
        answer,        // status line, headers, body
        close,         // read the request, then close without answering
        never_answer,  // read the request, then hold the connection open until the peer leaves
    };
    Action action = Action::answer;
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<FakePiece> body;
    std::chrono::milliseconds head_delay{0};  // before the status line
    bool chunked = false;                     // chunked framing instead of Content-Length
    // Reset the connection (TCP RST) once this many body bytes have been written.
    std::optional<std::size_t> reset_after;

    static FakeResponse json(unsigned status, std::string body);
    static FakeResponse text(unsigned status, std::string body,
                             std::string content_type = "text/plain");
    // An event stream: each piece in its own write, `gap` before each; chunked framing.
    static FakeResponse sse(std::vector<std::string> pieces,
                            std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    static FakeResponse close_at_once();
    static FakeResponse never();

    FakeResponse&& with_header(std::string name, std::string value) &&;
    FakeResponse&& reset_after_bytes(std::size_t n) &&;
};

class FakeHttpServer {
  public:
    using Handler = std::function<FakeResponse(const FakeRequest&)>;

    FakeHttpServer();
    ~FakeHttpServer();  // closes every connection and joins the thread
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    std::uint16_t port() const;
    std::string url() const;  // "http://127.0.0.1:<port>", no trailing slash

    void enqueue(FakeResponse response);
    void set_handler(Handler handler);

    std::vector<FakeRequest> requests() const;  // every request read, in arrival order
    std::size_t request_count() const;
    std::size_t connections() const;  // connections accepted so far
    std::size_t active() const;       // requests being answered right now
    std::size_t peak() const;         // the most requests answered at once
    // Waits until at least `n` requests have been read; false on time-out.
    bool wait_for_requests(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

// A loopback port on which nothing listens (bound, then released).
std::uint16_t closed_loopback_port();

}  // namespace quillmar::test

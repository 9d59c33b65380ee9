// The HTTP client of every outgoing request (gateway, providers, region probe): libcurl
// behind a small coroutine interface.
//
//   auto client = http_client_new();                     // one per owner, or one shared
//   HttpRequest req{.method = "POST", .url = url, .body = json,
//                   .timeout = std::chrono::seconds(30), .secrets = {token}};
//   req.headers.push_back({"Authorization", "Bearer " + token});
//
//   // Whole answer (body capped at kHttpMaxBody):
//   auto answer = co_await client->fetch(req);          // expected<HttpResponse, TransportError>
//
//   // Streamed answer: status and headers first, then the body chunks in order.
//   auto stream = co_await client->open(req);            // expected<HttpStream, TransportError>
//   if (!stream) ...;                                    // no answer (connect, timeout, ...)
//   stream->status();
//   while (auto chunk = co_await stream->next_chunk()) { // expected<optional<string>, ...>
//       if (!*chunk) break;                              // end of body
//       use(**chunk);
//   }                                                    // an error: chunk.error()
//
// Threads: each client runs one curl multi handle (its own connection pool) on its own loop
// thread "quillmar-http" through curl_multi_socket_action and Asio; every curl call happens
// there. The awaiting coroutine is resumed on its own executor, never on the loop thread.
// Any number of coroutines on any threads may use one client at once.
//
// Settings of every request: connection time-out 5 s, idle connections kept 300 s, TCP
// keep-alive probes after 30 s, user agent "quillmar/<version>", no redirects followed, no
// overall time-out unless the request sets `timeout` (which then covers the whole exchange,
// the streamed body included).
//
// Connections are pooled per client. libcurl re-sends a request once by itself when a pooled
// connection turns out to be closed before any byte of the answer (an idle connection the
// server dropped); callers' own retries come on top of that.
//
// Failures are `TransportError`s (provider_error.hpp): `connect` (refused, DNS, proxy, TLS),
// `timeout`, `network` (reset, body ended early, too large, or a request that cannot be
// built). `answer_arrived` says whether the status line had come. Texts never hold the
// request's `secrets`.
//
// GCC 12 destroys a braced temporary inside a co_await expression twice
// (`co_await client->open({.url = u})` corrupts the heap): build the request as a named
// variable and move it in.
//
// Cancellation: a cancelled `open`/`next_chunk`/`fetch` (through the coroutine's
// cancellation slot) throws `boost::system::system_error` (operation_aborted); dropping an
// `HttpStream` before its body ended closes the connection at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/translate/provider_error.hpp"

namespace quillmar {

struct HttpHeader {
    std::string name;
    std::string value;
    bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::string body;  // sent when not empty (and always for POST)
    std::optional<std::chrono::milliseconds> timeout;
    // Keys and tokens this request carries; replaced in every error text.
    std::vector<std::string> secrets;
};

// Status line and headers of an answer.
struct HttpHead {
    std::uint16_t status = 0;
    std::vector<HttpHeader> headers;  // in arrival order, names as sent

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    HttpHead head;
    std::string body;
};

// The largest body `fetch` and `read_body` accept; a larger one is a network error.
inline constexpr std::size_t kHttpMaxBody = std::size_t{8} << 20;

// Whether `method`, `url` and the headers can be sent as they are: no control character
// (below U+0020, or DEL) in any of them, no empty or malformed header name. libcurl would
// send such bytes unchecked, letting a value add headers of its own. The error is a network
// error "request cannot be built: ..." that names the part, never its value.
std::optional<TransportError> http_request_check(const HttpRequest& request);

class HttpClient;
struct HttpTransfer;

// One answer whose status and headers have arrived and whose body is read piece by piece.
class HttpStream {
  public:
    HttpStream(HttpStream&&) noexcept;
    HttpStream& operator=(HttpStream&&) noexcept;
    ~HttpStream();  // closes the connection unless the body was read to its end

    std::uint16_t status() const { return head_.status; }
    const HttpHead& head() const { return head_; }

    // The next piece of the body in arrival order; an empty optional once the body ended
    // (and for every later call). A failure ends the stream.
    boost::asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next_chunk();

    // The rest of the body, at most `limit` bytes (more is a network error).
    boost::asio::awaitable<std::expected<std::string, TransportError>> read_body(
        std::size_t limit = kHttpMaxBody);

  private:
    friend class HttpClient;
    HttpStream(std::shared_ptr<HttpClient> client, std::shared_ptr<HttpTransfer> transfer);
    void abort() noexcept;

    std::shared_ptr<HttpClient> client_;
    std::shared_ptr<HttpTransfer> transfer_;
    HttpHead head_;
    bool ended_ = false;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
  public:
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the status line and headers (of the final answer;
    // interim 1xx answers are skipped).
    boost::asio::awaitable<std::expected<HttpStream, TransportError>> open(HttpRequest request);

    // `open` and then the whole body (at most kHttpMaxBody).
    boost::asio::awaitable<std::expected<HttpResponse, TransportError>> fetch(HttpRequest request);

    struct Loop;

  private:
    friend std::shared_ptr<HttpClient> http_client_new();
    friend class HttpStream;
    HttpClient();
    std::unique_ptr<Loop> loop_;
};

// A client with its own connection pool and loop thread. Building one cannot fail short of
// libcurl itself failing to start, which ends the program ("failed to build HTTP client").
std::shared_ptr<HttpClient> http_client_new();

}  // namespace quillmar

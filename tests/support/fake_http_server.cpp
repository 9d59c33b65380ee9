/*
 * Answers HTTP requests on a loopback port with scripted responses, from one background thread.
 * The constructor binds the port and starts the accept loop; each connection then gets its own
 * coroutine, which reads a request, takes the next queued response, else the handler's, else a
 * 404, records the request and writes the answer piece by piece. Tests call in from another
 * thread, so one mutex guards the queue, the handler, the recorded requests and the counters, and
 * its condition variable wakes waiters. The set of sockets belongs to the server thread, so the
 * destructor posts its cleanup there.
 */
#include "fake_http_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace quillmar::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return std::nullopt;
}

FakeResponse FakeResponse::json(unsigned status, std::string body) {
    return text(status, std::move(body), "application/json");
}

FakeResponse FakeResponse::text(unsigned status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    // An empty body adds no piece, so the answer goes out with Content-Length: 0.
    if (!body.empty()) r.body.push_back({std::move(body)});
    return r;
}

FakeResponse FakeResponse::sse(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
    FakeResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.chunked = true;
    // The gap is waited before each piece, the first one included, so three pieces take three
    // gaps.
    for (auto& p : pieces) r.body.push_back({std::move(p), gap});
    return r;
}

FakeResponse FakeResponse::close_at_once() {
    FakeResponse r;
    r.action = Action::close;
    return r;
}

FakeResponse FakeResponse::never() {
    FakeResponse r;
    r.action = Action::never_answer;
    return r;
}

FakeResponse&& FakeResponse::with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

FakeResponse&& FakeResponse::reset_after_bytes(std::size_t n) && {
    // Counts body bytes only: the head and the chunk frames are written without a budget. With 0
    // the reset comes right after the head.
    reset_after = n;
    return std::move(*this);
}

struct FakeHttpServer::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<FakeResponse> queue;
    Handler handler;
    std::vector<FakeRequest> requests;
    std::size_t connections = 0;
    std::size_t active = 0;
    std::size_t peak = 0;
    std::set<std::shared_ptr<tcp::socket>> sockets;  // server thread only

    // Queued responses win over the handler, and each is used once, in the order requests arrive
    // over all connections.
    FakeResponse next_response(const FakeRequest& request) {
        std::unique_lock lock(mutex);
        if (!queue.empty()) {
            FakeResponse r = std::move(queue.front());
            queue.pop_front();
            return r;
        }
        // The handler is copied and then called without the lock, so it may call the server's own
        // methods, and `set_handler` may replace it meanwhile. It runs on the server thread, so
        // while it blocks, every connection waits.
        Handler h = handler;
        lock.unlock();
        if (h) return h(request);
        return FakeResponse::text(404, "not found");
    }

    void begin(FakeRequest request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
        ++active;
        peak = std::max(peak, active);
        changed.notify_all();
    }

    void end() {
        std::lock_guard lock(mutex);
        --active;
        changed.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(io);
            boost::system::error_code ec;
            co_await acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
            // Closing the acceptor in the destructor ends the loop here.
            if (ec) co_return;
            // Each piece leaves at once, as from a server that flushes every event (without
            // this, the small writes of a chunk wait for the peer's delayed ACK).
            socket->set_option(tcp::no_delay(true), ec);
            {
                std::lock_guard lock(mutex);
                ++connections;
            }
            // Kept here so that the destructor can close connections still open; `serve` takes its
            // socket out again when it ends.
            sockets.insert(socket);
            asio::co_spawn(io, serve(socket), asio::detached);
        }
    }

    static bool closes(const FakeResponse& r) {
        for (const auto& [n, v] : r.headers) {
            if (iequal(n, "connection") && iequal(v, "close")) return true;
        }
        return false;
    }

    // Whether the peer closed or reset the connection (a readable socket with no data).
    static bool peer_left(tcp::socket& socket) {
        char byte;
        // MSG_PEEK leaves the byte in the socket, so the start of a following request is still
        // there for the parser. A result of 0 means the peer has ended its sending side; EAGAIN
        // only means that nothing has arrived yet.
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }

    static void reset(tcp::socket& socket) {
        boost::system::error_code ignored;
        // Linger with a zero timeout makes the close send a RST instead of an orderly FIN, so the
        // client sees a reset connection.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

    // Writes `bytes`, stopping at the reset point; false once the connection is gone.
    static asio::awaitable<bool> write_limited(tcp::socket& socket, std::string_view bytes,
                                               std::optional<std::size_t>& budget) {
        // With a budget of 5 and pieces of 3 and 4 bytes, the first goes out whole and leaves 2,
        // then 2 bytes of the second go out and the connection is reset.
        std::string_view now = bytes;
        if (budget && now.size() > *budget) now = now.substr(0, *budget);
        boost::system::error_code ec;
        if (!now.empty()) {
            co_await asio::async_write(socket, asio::buffer(now.data(), now.size()),
                                       asio::redirect_error(asio::use_awaitable, ec));
        }
        if (ec) co_return false;
        if (budget) {
            *budget -= now.size();
            // The second test catches a piece that ends exactly on the budget: 5 bytes with a
            // budget of 5 are written whole, and the reset still follows.
            if (now.size() < bytes.size() || (*budget == 0 && !bytes.empty())) {
                // Let the written bytes leave before the reset discards the send buffer.
                asio::steady_timer pause(socket.get_executor(), std::chrono::milliseconds(20));
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                reset(socket);
                co_return false;
            }
        }
        co_return true;
    }

    // Answers one request; false when the connection must end.
    static asio::awaitable<bool> answer(tcp::socket& socket, const FakeResponse& r) {
        boost::system::error_code ec;
        // This delay comes before the action is looked at, so it also holds back a plain close.
        if (r.head_delay.count() > 0) {
            asio::steady_timer timer(socket.get_executor(), r.head_delay);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (r.action == FakeResponse::Action::close) {
            socket.close(ec);
            co_return false;
        }
        if (r.action == FakeResponse::Action::never_answer) {
            char byte;
            // Ends when the client gives up or the server stops.
            co_await socket.async_read_some(asio::buffer(&byte, 1),
                                            asio::redirect_error(asio::use_awaitable, ec));
            socket.close(ec);
            co_return false;
        }
        // The full length is announced even when `reset_after` will cut the body short, so the
        // client can tell that bytes are missing.
        std::size_t total = 0;
        for (const auto& p : r.body) total += p.bytes.size();
        std::string head = fmt::format(
            "HTTP/1.1 {} {}\r\n", r.status,
            std::string_view(http::obsolete_reason(static_cast<http::status>(r.status))));
        for (const auto& [n, v] : r.headers) head += fmt::format("{}: {}\r\n", n, v);
        // The framing header is added here to match the body, so a response's own headers should
        // not carry Content-Length or Transfer-Encoding.
        if (r.chunked) {
            head += "Transfer-Encoding: chunked\r\n";
        } else {
            head += fmt::format("Content-Length: {}\r\n", total);
        }
        head += "\r\n";
        std::optional<std::size_t> no_budget;
        if (!co_await write_limited(socket, head, no_budget)) co_return false;

        std::optional<std::size_t> budget = r.reset_after;
        if (budget && *budget == 0) {
            // The budget of 0 trims the "x" to nothing, so no byte is sent; the call is made for
            // its pause and reset.
            co_await write_limited(socket, "x", budget);  // resets at once
            co_return false;
        }
        for (const auto& piece : r.body) {
            if (piece.delay.count() > 0) {
                asio::steady_timer timer(socket.get_executor(), piece.delay);
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            // A chunk of size zero would end a chunked body early, so an empty piece is not
            // written. Its delay has already passed, which makes it a pure pause; its `on_write`
            // is not called.
            if (piece.bytes.empty()) continue;
            if (piece.on_write) piece.on_write();
            if (r.chunked) {
                // The chunk frame counts as written only with its payload.
                std::string frame = fmt::format("{:x}\r\n", piece.bytes.size());
                // The size is in hexadecimal, as chunked coding wants it: a piece of 26 bytes
                // starts with "1a".
                if (!co_await write_limited(socket, frame, no_budget)) co_return false;
                if (!co_await write_limited(socket, piece.bytes, budget)) co_return false;
                if (!co_await write_limited(socket, "\r\n", no_budget)) co_return false;
            } else if (!co_await write_limited(socket, piece.bytes, budget)) {
                co_return false;
            }
        }
        if (r.chunked && !co_await write_limited(socket, "0\r\n\r\n", no_budget)) co_return false;
        co_return true;
    }

    asio::awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
        // Lives as long as the connection, because a read may take in bytes of the next request,
        // which must be kept for the next parser.
        boost::beast::flat_buffer buffer;
        for (;;) {
            // A parser serves for one message only, so each request gets a new one.
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 << 20);
            boost::system::error_code ec;
            co_await http::async_read(*socket, buffer, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
            // Also the normal way out, when the client closes a kept connection between requests.
            if (ec) break;
            const auto& message = parser.get();
            FakeRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()),
                                             std::string(field.value()));
            }
            request.body = message.body();
            FakeResponse response = next_response(request);
            // Recorded after the response is chosen and before any of it is written: a handler
            // does not yet find its own request in `requests()`, and a waiter can wake while the
            // answer is still under way.
            begin(std::move(request));
            // A request ends when its answer is written or, sooner, when the client leaves:
            // the watch ends it at once, so that `active` and `peak` follow the client.
            auto ended = std::make_shared<bool>(false);
            // Both the watch and the code after `answer` call this. The shared flag lets only the
            // first through, since a second `end` would count one request twice and could wrap the
            // unsigned `active`. Both run on the server thread, so a plain bool will do.
            auto finish = [this, ended] {
                if (*ended) return;
                *ended = true;
                end();
            };
            // The other actions need no watch: one closes the socket itself, the other waits in a
            // read of its own that notices the client leaving.
            if (response.action == FakeResponse::Action::answer) {
                socket->async_wait(tcp::socket::wait_read,
                                   [socket, finish](boost::system::error_code ec) mutable {
                                       // The wait fires once and is not renewed: if data has
                                       // arrived instead of a close, the watch is over and
                                       // `finish` is left to the code after `answer`.
                                       if (ec || !peer_left(*socket)) return;
                                       finish();
                                       // Makes the next write of the answer fail, which ends
                                       // `answer` and then the connection. A delay already running
                                       // is not cut short.
                                       socket->close(ec);
                                   });
            }
            const bool keep = co_await answer(*socket, response);
            finish();
            // Ends a watch that is still waiting, so that it does not live on into the next
            // request on this connection. The socket may already be closed by the answer or the
            // watch.
            if (socket->is_open()) socket->cancel(ec);
            if (!keep || !message.keep_alive() || closes(response)) break;
        }
        boost::system::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
        sockets.erase(socket);
    }
};

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
    auto& s = *state_;
    // Port 0 lets the system pick a free port, read back below, so servers in parallel tests do
    // not collide.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns.
    s.acceptor.listen();
    s.port = s.acceptor.local_endpoint().port();
    asio::co_spawn(s.io, s.accept_loop(), asio::detached);
    s.thread = std::thread([&s] { s.io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
    auto& s = *state_;
    // Runs on the server thread, where the sockets may be touched. The join then waits until no
    // code uses the state any more, so a handler that never returns would hang here.
    asio::post(s.io, [&s] {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        for (const auto& socket : s.sockets) socket->close(ignored);
        s.io.stop();
    });
    s.thread.join();
}

std::uint16_t FakeHttpServer::port() const {
    return state_->port;
}

std::string FakeHttpServer::url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

void FakeHttpServer::enqueue(FakeResponse response) {
    std::lock_guard lock(state_->mutex);
    state_->queue.push_back(std::move(response));
}

void FakeHttpServer::set_handler(Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests.size();
}

std::size_t FakeHttpServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

std::size_t FakeHttpServer::active() const {
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

std::size_t FakeHttpServer::peak() const {
    std::lock_guard lock(state_->mutex);
    return state_->peak;
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // `n` counts all requests since the server started, not new ones; if that many are already
    // recorded, this returns at once.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

// Takes a free port from the system and closes the listener again, so a connection to it is
// refused as long as no one else takes the port.
std::uint16_t closed_loopback_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    acceptor.close();
    return port;
}

}  // namespace quillmar::test

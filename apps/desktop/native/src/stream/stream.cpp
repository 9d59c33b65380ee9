#include "quillmar/desktop/stream/stream.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmar/core/support/broadcast_async.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/embedded/stream.hpp"

namespace quillmar::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const std::shared_ptr<spdlog::logger>& stream_log() {
    static const auto log = logger("quillmar_desktop::stream");
    return log;
}

// Time allowed for a request to arrive and for one write to a client to finish; a client that
// stops reading for longer is dropped.
constexpr std::chrono::seconds kIoTimeout{30};

// The pause before accepting again after the process or system ran out of descriptors.
constexpr std::chrono::milliseconds kStreamAcceptPause{100};

// The one-shot stop signal of a running server. Sending it closes the listener; with
// `end_streams` the open /events streams end too.
class StopSignal {
public:
    void send(bool end_streams) {
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(mutex_);
            if (sent_) return;
            sent_ = true;
            end_streams_ = end_streams;
            for (auto& [id, fn] : watchers_) wake.push_back(std::move(fn));
            watchers_.clear();
        }
        for (auto& fn : wake) fn();
    }
    bool sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    bool end_streams() const {
        std::lock_guard lock(mutex_);
        return end_streams_;
    }
    // Runs `fn` once when the signal is sent (at once when it was); the id is for `unwatch`.
    std::uint64_t watch(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            if (!sent_) {
                watchers_.emplace_back(next_id_, std::move(fn));
                return next_id_++;
            }
        }
        fn();
        return 0;
    }
    void unwatch(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
    }

private:
    mutable std::mutex mutex_;
    bool sent_ = false;
    bool end_streams_ = false;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
    std::uint64_t next_id_ = 1;
};

// The stop signal of the running server; a new server starts only after the old one was
// signalled.
struct ServerSlot {
    std::mutex mutex;
    std::shared_ptr<StopSignal> stop;
};
ServerSlot& server_slot() {
    static ServerSlot slot;
    return slot;
}

std::string_view stream_page() {
    static const std::string_view page = [] {
        auto found = embedded::stream().find("overlay.html");
        return found ? *found : std::string_view{};
    }();
    return page;
}

// Whether the request is addressed to this server by one of its loopback names.
bool host_allowed(std::string_view host, std::uint16_t port) {
    const std::string port_text = fmt::format(":{}", port);
    if (!host.ends_with(port_text)) return false;
    const std::string_view name = host.substr(0, host.size() - port_text.size());
    return name == "127.0.0.1" || boost::beast::iequals(name, "localhost");
}

// Removes a watcher from a stop signal however the coroutine that set it ends, also when the
// runtime destroys its frame unfinished.
struct Unwatch {
    StopSignal& stop;
    std::uint64_t id;
    ~Unwatch() { stop.unwatch(id); }
};

// Only the head of a request is ever read: every route answers GET, which carries no body,
// so whatever body a request announces stays unread and its connection ends after the answer.
using Request = http::request<http::empty_body>;

http::response<http::string_body> answer(const Request& req, http::status status,
                                         std::string_view content_type, std::string body) {
    http::response<http::string_body> res{status, req.version()};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

// Connections the server holds, shared by its accept loop and the connections themselves.
struct ConnectionCount {
    std::atomic<std::size_t> open{0};
    std::atomic<bool> refusing{false};  // newest connections are being refused
};

struct Connection {
    std::shared_ptr<AppState> state;
    std::shared_ptr<StopSignal> stop;
    std::uint16_t port = 0;
    std::shared_ptr<ConnectionCount> count;
};

// Gives back a connection's place in the count however its coroutine ends.
struct CountedPlace {
    ConnectionCount& count;
    ~CountedPlace() { count.open.fetch_sub(1); }
};

// The event stream of one client: every stream item pushed from now on, a keep-alive comment
// after each quiet spell, until the client goes, the bus closes or the page is turned off.
asio::awaitable<void> serve_events(beast::tcp_stream& stream, const Request& req,
                                   const Connection& conn) {
    auto rx = conn.state->stream_tx.subscribe();
    http::response<http::empty_body> res{http::status::ok, req.version()};
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-cache");
    http::response_serializer<http::empty_body> head{res};
    stream.expires_after(kIoTimeout);
    co_await http::async_write_header(stream, head, asio::use_awaitable);

    // Small frames go out as they come (no waiting to fill a segment), and a write that the
    // socket cannot take at once is left to the asynchronous path below.
    stream.socket().set_option(tcp::no_delay(true));
    stream.socket().non_blocking(true);

    const auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto stop_id =
        conn.stop->watch([executor, stop = conn.stop, ended, weak = std::weak_ptr(timer)] {
            if (!stop->end_streams()) return;
            ended->store(true);
            asio::post(executor, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
    const Unwatch unwatch{*conn.stop, stop_id};

    // Items that are already waiting go out in one write, so a busy bus costs one wake-up and
    // one write per client for a batch, not per item. The frames are the bus's own, written
    // once per item for every client.
    constexpr std::size_t kBatchBytes = 64 * 1024;
    static constexpr std::string_view kKeepAliveFrame = ":\n\n";
    std::vector<std::shared_ptr<const StreamUpdate>> batch;
    std::vector<asio::const_buffer> buffers;
    std::size_t batch_bytes = 0;
    bool closed = false;
    auto add = [&](auto& got) {
        using Got = std::decay_t<decltype(got)>;
        if constexpr (std::is_same_v<Got, std::shared_ptr<const StreamUpdate>>) {
            batch_bytes += got->frame.size();
            batch.push_back(std::move(got));
        } else if constexpr (std::is_same_v<Got, BroadcastClosed>) {
            closed = true;
        }
        // A client that fell too far behind goes on with the oldest item still held.
    };
    using Clock = std::chrono::steady_clock;
    auto last_write = Clock::now();
    while (!ended->load() && !closed) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
            kStreamKeepAlive - (Clock::now() - last_write));
        auto got = co_await broadcast_async_recv_for<std::shared_ptr<const StreamUpdate>>(
            rx, timer, std::max(quiet, std::chrono::milliseconds(0)));
        if (ended->load()) break;
        batch.clear();
        buffers.clear();
        batch_bytes = 0;
        if (std::holds_alternative<BroadcastTimeout>(got)) {
            // A wake-up that found nothing left is no quiet spell.
            if (Clock::now() - last_write < kStreamKeepAlive) continue;
            buffers.push_back(asio::buffer(kKeepAliveFrame));
        } else {
            std::visit(add, got);
            while (!closed && batch_bytes < kBatchBytes) {
                auto more = rx.try_recv();
                if (!more) break;
                std::visit(add, *more);
            }
            for (const auto& update : batch) buffers.push_back(asio::buffer(update->frame));
        }
        if (buffers.empty()) continue;
        last_write = Clock::now();
        // Mostly the socket takes it all at once: written directly, without the cost of an
        // asynchronous write and its time-out. What it cannot take yet goes the slow way.
        beast::error_code ec;
        const std::size_t sent = stream.socket().write_some(buffers, ec);
        if (ec && ec != asio::error::would_block) throw boost::system::system_error(ec);
        beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
        rest.consume(sent);
        if (beast::buffer_bytes(rest) == 0) continue;
        stream.expires_after(kIoTimeout);
        co_await asio::async_write(stream, rest, asio::use_awaitable);
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, Connection conn) {
    const CountedPlace place{*conn.count};
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            http::request_parser<http::empty_body> parser;
            stream.expires_after(kIoTimeout);
            co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
            // A request that announced a body gets its answer, and then the connection ends
            // without the body being read.
            const bool body_follows = !parser.is_done();
            Request req = parser.release();
            if (body_follows) req.keep_alive(false);

            if (!host_allowed(req[http::field::host], conn.port)) {
                auto res = answer(req, http::status::misdirected_request, "text/plain",
                                  "Misdirected Request");
                res.keep_alive(false);
                co_await http::async_write(stream, res, asio::use_awaitable);
                break;
            }
            const std::string_view path = req.target().substr(0, req.target().find('?'));
            const bool known = path == "/" || path == "/overlay" || path == "/events" ||
                               path == "/api/config" || path == "/api/recent";
            if (known && req.method() != http::verb::get) {
                auto res = answer(req, http::status::method_not_allowed, "", "");
                res.set(http::field::allow, "GET");
                res.keep_alive(false);
                co_await http::async_write(stream, res, asio::use_awaitable);
            } else if (path == "/events") {
                co_await serve_events(stream, req, conn);
                break;
            } else if (path == "/") {
                auto res = answer(req, http::status::temporary_redirect, "", "");
                res.set(http::field::location, "/overlay");
                co_await http::async_write(stream, res, asio::use_awaitable);
            } else if (path == "/overlay") {
                auto res = answer(req, http::status::ok, "text/html; charset=utf-8",
                                  std::string(stream_page()));
                co_await http::async_write(stream, res, asio::use_awaitable);
            } else if (path == "/api/config") {
                auto res = answer(req, http::status::ok, "application/json",
                                  stream_page_config_json(*conn.state));
                co_await http::async_write(stream, res, asio::use_awaitable);
            } else if (path == "/api/recent") {
                auto res = answer(req, http::status::ok, "application/json",
                                  json::to_json(stream_recent_list(*conn.state)));
                co_await http::async_write(stream, res, asio::use_awaitable);
            } else {
                auto res = answer(req, http::status::not_found, "", "");
                co_await http::async_write(stream, res, asio::use_awaitable);
            }
            if (!req.keep_alive()) break;
        }
    } catch (const std::exception&) {
        // The client went away, sent something that is not HTTP, or timed out.
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// Accept failures that last until something gives resources back.
bool accept_out_of_resources(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == beast::error_code(ENFILE, boost::system::system_category());
}

// Binds 127.0.0.1:<port>, retrying for about 2 s; a port of 0 never counts as bound (the page's
// address must be one the player can type).
std::optional<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                           std::uint16_t port) {
    if (port == 0) return std::nullopt;
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    tcp::acceptor acceptor(executor);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::nullopt;
    // Sockets of an earlier server still in TIME_WAIT must not hold the port; a listening
    // socket still refuses a second bind.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::nullopt;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    return acceptor;
}

// Runs on a strand of `runtime`; every connection gets a strand of its own.
asio::awaitable<void> stream_server_task(std::shared_ptr<AppState> state, std::uint16_t port,
                                         std::shared_ptr<StopSignal> stop,
                                         asio::any_io_executor runtime) {
    const auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<tcp::acceptor> acceptor;
    for (int attempt = 0; attempt < kStreamBindAttempts && !acceptor; ++attempt) {
        if (attempt > 0) {
            asio::steady_timer pause(executor, kStreamBindPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        if (auto bound = bind_listener(executor, port))
            acceptor = std::make_shared<tcp::acceptor>(std::move(*bound));
    }
    if (!acceptor) {
        emit_toast(*state, "error",
                   ui_text(*state, "backend.stream_port_busy", {{"port", std::to_string(port)}}));
        co_return;
    }
    stream_log()->info("stream overlay at {}", stream_page_address(port));

    const Unwatch unwatch{*stop, stop->watch([executor, weak = std::weak_ptr(acceptor)] {
                              asio::post(executor, [weak] {
                                  beast::error_code ignored;
                                  if (auto acc = weak.lock()) acc->close(ignored);
                              });
                          })};
    const auto count = std::make_shared<ConnectionCount>();
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(
            asio::make_strand(runtime), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
            if (accept_out_of_resources(ec)) {
                // The waiting connection stays queued, so accepting again at once fails
                // again: wait for descriptors to be given back instead of spinning.
                asio::steady_timer pause(executor, kStreamAcceptPause);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;  // else a connection that failed before it was accepted
        }
        if (count->open.load() >= kStreamMaxConnections) {
            if (!count->refusing.exchange(true))
                stream_log()->warn("stream overlay: {} connections open, refusing new ones",
                                   kStreamMaxConnections);
            socket.close(ec);
            continue;
        }
        count->refusing.store(false);
        count->open.fetch_add(1);
        const auto strand = socket.get_executor();
        asio::co_spawn(strand,
                       serve_connection(std::move(socket), Connection{state, stop, port, count}),
                       asio::detached);
    }
}

}  // namespace

std::string stream_page_address(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}/overlay", port);
}

std::string stream_page_config_json(AppState& state) {
    nlohmann::json config = nlohmann::json::object();
    {
        const auto settings = state.config.read();
        const StreamSettings& s = settings->stream;
        config["brand_text"] = s.brand_text;
        config["fade_secs"] = s.fade_secs;
        config["font_size"] = s.font_size;
        config["max_lines"] = s.max_lines;
        config["show_original"] = s.show_original;
    }
    return json::dump(config);
}

void stream_server_restart(AppState& state) {
    const StreamSettings settings = state.config.read()->stream;
    std::shared_ptr<StopSignal> old;
    {
        std::lock_guard lock(server_slot().mutex);
        old = std::exchange(server_slot().stop, nullptr);
    }
    if (old) old->send(/*end_streams=*/!settings.enabled);
    if (!settings.enabled) return;

    const auto executor = *state.task_executor.lock();
    if (!executor) {
        stream_log()->warn("stream overlay not started: no task runtime");
        return;
    }
    auto stop = std::make_shared<StopSignal>();
    {
        std::lock_guard lock(server_slot().mutex);
        // A restart running at the same time stored its own server meanwhile: stop it too.
        if (auto raced = std::exchange(server_slot().stop, stop)) raced->send(false);
    }
    asio::co_spawn(
        asio::make_strand(*executor),
        [state = state.shared_from_this(), port = settings.port, stop = std::move(stop),
         runtime = *executor]() -> asio::awaitable<void> {
            try {
                co_await stream_server_task(state, port, stop, runtime);
            } catch (const std::exception& e) {
                stream_log()->debug("stream overlay ended: {}", e.what());
            }
        },
        asio::detached);
}

}  // namespace quillmar::desktop

#include "quillmar/desktop/stream/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/embedded/stream.hpp"

namespace quillmar::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

class HeldConnections;

// The stop signal of the running server and what that server does; a new server starts only
// after the old one was signalled.
struct ServerSlot {
    std::mutex mutex;
    std::shared_ptr<StopSignal> stop;
    StreamServerStatus status;
    std::weak_ptr<HeldConnections> connections;  // those of the serving server
};
ServerSlot& server_slot() {
    static ServerSlot slot;
    return slot;
}

// Records and sends what the server of `owner` does now; a server that was replaced meanwhile
// says nothing. Sent under the slot's lock, so the pages see the changes in their order.
void publish_status(AppState& state, const std::shared_ptr<StopSignal>& owner,
                    std::string_view what, std::uint16_t port) {
    ServerSlot& slot = server_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.stop != owner) return;
    slot.status = StreamServerStatus{
        .state = std::string(what), .port = port, .address = stream_page_address(port)};
    emit_event(state, event::StreamStatus{slot.status});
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

// One connection the server holds, as it is judged when room must be made.
struct Held {
    enum class Phase { head, answer, events };
    Phase phase = Phase::head;  // waiting for a request head, answering, or streaming events
    Clock::time_point since = Clock::now();  // when it entered that phase
    bool closing = false;                    // chosen to make room
    asio::any_io_executor strand;            // the connection's own
    // Its stream while it exists; set and read on the connection's strand only.
    beast::tcp_stream* stream = nullptr;
};

enum class Admission { taken, made_room, refused };

// The connections a server holds, shared by its accept loop and the connections themselves.
class HeldConnections {
public:
    // Takes a new connection in. With every place held, one is closed first to make room:
    // the one that has waited longest for its request head, else the oldest event stream.
    // Refused only when none of those is left (every held one is writing an answer).
    Admission admit(const std::shared_ptr<Held>& held) {
        std::lock_guard lock(mutex_);
        Admission admission = Admission::taken;
        if (held_.size() - closing_ >= kStreamMaxConnections) {
            if (!close_one()) return Admission::refused;
            admission = Admission::made_room;
        }
        held_.push_back(held);
        return admission;
    }
    // Closes one connection, as `admit` chooses it, to give its descriptor back; nothing when
    // one is closing already.
    void make_room() {
        std::lock_guard lock(mutex_);
        if (closing_ == 0) close_one();
    }
    void enter(Held& held, Held::Phase phase) {
        std::lock_guard lock(mutex_);
        held.phase = phase;
        held.since = Clock::now();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    void leave(const Held& held) {
        std::lock_guard lock(mutex_);
        const auto at =
            std::ranges::find_if(held_, [&](const auto& h) { return h.get() == &held; });
        if (at == held_.end()) return;
        if ((*at)->closing) --closing_;
        held_.erase(at);
    }

private:
    bool close_one() {
        std::shared_ptr<Held> pick;
        for (const auto& h : held_)
            if (!h->closing && h->phase == Held::Phase::head && (!pick || h->since < pick->since))
                pick = h;
        // Held in the order they were accepted: the first stream found is the oldest.
        if (!pick) {
            const auto stream = std::ranges::find_if(held_, [](const auto& h) {
                return !h->closing && h->phase == Held::Phase::events;
            });
            if (stream == held_.end()) return false;
            pick = *stream;
        }
        pick->closing = true;
        ++closing_;
        // The connection's coroutine was spawned on its strand before this is posted there,
        // so its stream is set by the time this runs, or already gone.
        asio::post(pick->strand, [pick] {
            if (pick->stream) pick->stream->close();
        });
        return true;
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Held>> held_;
    std::size_t closing_ = 0;
};

struct Connection {
    std::shared_ptr<AppState> state;
    std::shared_ptr<StopSignal> stop;
    std::uint16_t port = 0;
    std::shared_ptr<HeldConnections> connections;
    std::shared_ptr<Held> held;
};

// Gives a connection's place back however its coroutine ends, before its stream goes.
struct HeldPlace {
    const Connection& conn;
    ~HeldPlace() {
        conn.held->stream = nullptr;
        conn.connections->leave(*conn.held);
    }
};

// Watches an event stream's socket for the client going: the read completes when the peer
// closes or resets the connection, so its place is given back at once instead of at the next
// write. Whatever a client sends on a stream is read and ignored. Runs on the connection's
// strand.
struct PeerWatch {
    struct Shared {
        bool gone = false;   // the client went
        bool ended = false;  // the stream ended first: its socket may no longer exist
        std::array<char, 512> scratch{};
    };
    std::shared_ptr<Shared> shared;
    tcp::socket* socket;
    std::weak_ptr<asio::steady_timer> wake;

    void start() const { socket->async_read_some(asio::buffer(shared->scratch), *this); }
    void operator()(const beast::error_code& ec, std::size_t) const {
        if (shared->ended) return;
        if (!ec) return start();
        shared->gone = true;
        if (auto timer = wake.lock()) timer->cancel();
        beast::error_code ignored;
        socket->cancel(ignored);  // a write still waiting for a client that went
    }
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
    conn.connections->enter(*conn.held, Held::Phase::events);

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

    const PeerWatch peer{std::make_shared<PeerWatch::Shared>(), &stream.socket(), timer};
    struct EndPeerWatch {
        PeerWatch::Shared& shared;
        ~EndPeerWatch() { shared.ended = true; }
    } const end_peer_watch{*peer.shared};
    peer.start();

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
    while (!ended->load() && !closed && !peer.shared->gone) {
        const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(
            kStreamKeepAlive - (Clock::now() - last_write));
        auto got = co_await broadcast_async_recv_for<std::shared_ptr<const StreamUpdate>>(
            rx, timer, std::max(quiet, std::chrono::milliseconds(0)));
        if (ended->load() || peer.shared->gone) break;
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
    beast::tcp_stream stream(std::move(socket));
    conn.held->stream = &stream;
    const HeldPlace place{conn};
    beast::flat_buffer buffer;
    try {
        for (bool first = true;; first = false) {
            http::request_parser<http::empty_body> parser;
            // A connection kept open waits for its next head from now on.
            if (!first) conn.connections->enter(*conn.held, Held::Phase::head);
            stream.expires_after(kIoTimeout);
            co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
            conn.connections->enter(*conn.held, Held::Phase::answer);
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

// Binds 127.0.0.1:<port> once; a port of 0 never counts as bound (the page's address must be
// one the player can type).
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
    // What the stop signal ends: the wait before the next bind attempt, then the listener.
    struct Listening {
        asio::steady_timer pause;
        std::optional<tcp::acceptor> acceptor;
    };
    const auto listening = std::make_shared<Listening>(Listening{asio::steady_timer(executor), {}});
    const Unwatch unwatch{*stop, stop->watch([executor, weak = std::weak_ptr(listening)] {
                              asio::post(executor, [weak] {
                                  const auto l = weak.lock();
                                  if (!l) return;
                                  l->pause.cancel();
                                  beast::error_code ignored;
                                  if (l->acceptor) l->acceptor->close(ignored);
                              });
                          })};

    // An earlier server on the same port gives it up within a moment, so the first attempts
    // come quickly; a port that another program holds is then tried every few seconds, and
    // the player is told once.
    for (int attempt = 1; !listening->acceptor; ++attempt) {
        if (stop->sent()) co_return;
        if (auto bound = bind_listener(executor, port)) {
            listening->acceptor.emplace(std::move(*bound));
            break;
        }
        if (attempt == kStreamBindAttempts) {
            publish_status(*state, stop, "port_busy", port);
            const Lang lang = state_ui_lang(*state);
            emit_toast(*state, "error",
                       i18n_lookup(lang, "backend.stream_port_busy",
                                   {{"port", std::to_string(port)},
                                    {"where", settings_place_text(lang, "settings.stream")}}));
        }
        listening->pause.expires_after(attempt < kStreamBindAttempts
                                           ? std::chrono::milliseconds(kStreamBindPause)
                                           : std::chrono::milliseconds(kStreamBusyRetry));
        beast::error_code ec;
        co_await listening->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    tcp::acceptor& acceptor = *listening->acceptor;
    publish_status(*state, stop, "serving", port);
    stream_log()->info("stream overlay at {}", stream_page_address(port));

    const auto connections = std::make_shared<HeldConnections>();
    {
        std::lock_guard lock(server_slot().mutex);
        if (server_slot().stop == stop) server_slot().connections = connections;
    }
    bool full = false;  // the cap was reached and not left since: said once
    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(runtime), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            if (accept_out_of_resources(ec)) {
                // The waiting connection stays queued, so accepting again at once fails
                // again: a held connection gives its descriptor back, and the next attempt
                // waits for that instead of spinning.
                connections->make_room();
                asio::steady_timer pause(executor, kStreamAcceptPause);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;  // else a connection that failed before it was accepted
        }
        auto held = std::make_shared<Held>();
        held->strand = socket.get_executor();
        const Admission admission = connections->admit(held);
        if (admission != Admission::taken && !std::exchange(full, true))
            stream_log()->warn("stream overlay: {} connections open, closing the longest waiting",
                               kStreamMaxConnections);
        if (admission == Admission::taken) full = false;
        if (admission == Admission::refused) {
            socket.close(ec);
            continue;
        }
        asio::co_spawn(
            held->strand,
            serve_connection(std::move(socket), Connection{state, stop, port, connections, held}),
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

StreamServerStatus stream_server_status() {
    std::lock_guard lock(server_slot().mutex);
    return server_slot().status;
}

std::size_t stream_server_connections() {
    std::shared_ptr<HeldConnections> connections;
    {
        std::lock_guard lock(server_slot().mutex);
        connections = server_slot().connections.lock();
    }
    return connections ? connections->size() : 0;
}

void stream_server_restart(AppState& state) {
    const StreamSettings settings = state.config.read()->stream;
    std::shared_ptr<StopSignal> old;
    {
        std::lock_guard lock(server_slot().mutex);
        old = std::exchange(server_slot().stop, nullptr);
        server_slot().connections.reset();
    }
    if (old) old->send(/*end_streams=*/!settings.enabled);
    if (!settings.enabled) {
        publish_status(state, nullptr, "off", settings.port);
        return;
    }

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
    publish_status(state, stop, "starting", settings.port);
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

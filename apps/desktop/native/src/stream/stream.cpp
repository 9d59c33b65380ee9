#include "quillmar/desktop/stream/stream.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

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
#include <expected>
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
#include "quillmar/win/open_files.hpp"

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

// Time allowed for a request head to arrive.
constexpr std::chrono::seconds kHeadTimeout{30};

// The most of a request a connection holds: one head (the parser takes at most 8 KiB). What a
// client pipelines behind it stays in the socket until the answers before it are written.
constexpr std::size_t kRequestBufferLimit = 16 * 1024;

// How much written to a connection may wait in the system beyond what its client has room for.
// Unbounded, a socket takes megabytes (hundreds of answers to requests pipelined by a client
// that does not read), each made for nothing; bounded, a write waits once about one answer
// waits, and the next request is read only after that.
constexpr int kUnsentLimit = 16 * 1024;

// The fewest connections a server holds however few descriptors are free.
constexpr std::size_t kMinConnections = 8;

// Once the process ran out of descriptors, how many fewer than it held then a server keeps
// from then on, beside those it may still be closing.
constexpr std::size_t kOutOfDescriptorsMargin = 4;

// How long a write waits on its client before it counts as stalled when room is made. One
// just begun is moving as far as anyone knows: on a busy machine its completion may simply not
// have run yet, and cutting it would close a connection whose client is reading.
constexpr std::chrono::seconds kWriteStalledAfter{1};

// How often, at most, the log says what was done to make room or to stalled answers.
constexpr std::chrono::seconds kRoomLogEvery{5};

// How many connections closed to make room may still hold their descriptors before accepting
// waits for them (they give them back on their own strands).
constexpr std::size_t kClosingAhead = 32;
constexpr std::chrono::milliseconds kClosingPause{2};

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
// says nothing (false). Sent under the slot's lock, so the pages see the changes in their order.
bool publish_status(AppState& state, const std::shared_ptr<StopSignal>& owner,
                    std::string_view what, std::uint16_t port) {
    ServerSlot& slot = server_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.stop != owner) return false;
    slot.status = StreamServerStatus{
        .state = std::string(what), .port = port, .address = stream_page_address(port)};
    emit_event(state, event::StreamStatus{slot.status});
    return true;
}

// Says why the page is not served: the state for the Stream tab, and an error toast naming the
// tab, in the player's language. A server that was replaced meanwhile says nothing.
void publish_trouble(AppState& state, const std::shared_ptr<StopSignal>& owner,
                     std::string_view what, std::string_view toast_key, std::uint16_t port) {
    if (!publish_status(state, owner, what, port)) return;
    const Lang lang = state_ui_lang(state);
    emit_toast(state, "error",
               i18n_lookup(lang, toast_key,
                           {{"port", std::to_string(port)},
                            {"where", settings_place_text(lang, "settings.stream")}}));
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
    // Waiting on the client: for its request head, or for it to take what is being written.
    bool waiting = true;
    Clock::time_point since = Clock::now();  // when it last moved: entered its phase, or wrote
    bool closing = false;                    // chosen to make room
    asio::any_io_executor strand;            // the connection's own
    // Its stream while it exists; set and read on the connection's strand only.
    beast::tcp_stream* stream = nullptr;
};

// What a server did to its connections, as the log tells it.
enum class RoomAction {
    closed_reading,  // to make room: the one that had waited longest for its request head
    closed_writing,  // to make room: the one whose answer had stalled longest
    closed_stream,   // to make room: the oldest event stream
    refused,         // a new connection, every held one being answered
    answer_stalled,  // closed: its client took nothing of its answer for kStreamAnswerStall
    count
};

// Tells the log what was done, one line at most every kRoomLogEvery with the counts since the
// last line: a flood makes a few lines, not one per connection.
class RoomLog {
public:
    // Counts the action, and says it now unless a line was written a moment ago; then returns
    // when the counts are to be said (by `flush`).
    std::optional<Clock::time_point> note(RoomAction action, std::size_t cap) {
        ++counts_[static_cast<std::size_t>(action)];
        const auto now = Clock::now();
        if (now - last_ < kRoomLogEvery) return last_ + kRoomLogEvery;
        flush(cap);
        return std::nullopt;
    }
    void flush(std::size_t cap) {
        last_ = Clock::now();
        const auto take = [&](RoomAction action) {
            return std::exchange(counts_[static_cast<std::size_t>(action)], 0);
        };
        const std::size_t reading = take(RoomAction::closed_reading);
        const std::size_t writing = take(RoomAction::closed_writing);
        const std::size_t streams = take(RoomAction::closed_stream);
        const std::size_t refused = take(RoomAction::refused);
        const std::size_t stalled = take(RoomAction::answer_stalled);
        std::vector<std::string> said;
        if (reading + writing + streams > 0) {
            std::vector<std::string> which;
            if (reading > 0)
                which.push_back(fmt::format("{} waiting longest for a request", reading));
            if (writing > 0)
                which.push_back(fmt::format("{} whose answer had stalled longest", writing));
            if (streams > 0) which.push_back(fmt::format("{} oldest event streams", streams));
            said.push_back(
                fmt::format("at the cap of {} connections, closed {} to take new ones ({})", cap,
                            reading + writing + streams, fmt::join(which, ", ")));
        }
        if (refused > 0)
            said.push_back(fmt::format("at the cap of {} connections, refused {} new ones: every "
                                       "held one was being answered",
                                       cap, refused));
        if (stalled > 0)
            said.push_back(fmt::format("closed {} whose client took nothing of the answer for {} s",
                                       stalled, kStreamAnswerStall.count()));
        if (!said.empty()) stream_log()->warn("stream overlay: {}", fmt::join(said, "; "));
    }

private:
    std::array<std::size_t, static_cast<std::size_t>(RoomAction::count)> counts_{};
    Clock::time_point last_{};
};

// The connections a server holds, shared by its accept loop and the connections themselves.
class HeldConnections : public std::enable_shared_from_this<HeldConnections> {
public:
    HeldConnections(std::size_t cap, asio::any_io_executor executor)
        : cap_(cap), executor_(std::move(executor)) {}
    ~HeldConnections() { log_.flush(cap_); }

    // Takes a new connection in. With every place held, one is closed first to make room: the
    // one that has stalled longest, waiting for its request head or for its client to take its
    // answer (for kWriteStalledAfter at least), else the oldest event stream. Refused (false)
    // only when none of those is left (every held one is being answered and moving).
    bool admit(const std::shared_ptr<Held>& held) {
        std::lock_guard lock(mutex_);
        while (held_.size() - closing_ >= cap_) {
            if (!close_one()) {
                note_locked(RoomAction::refused);
                return false;
            }
        }
        held_.push_back(held);
        return true;
    }
    // The process ran out of descriptors: from now on fewer connections are held, so that
    // those held and those still closing fit in the descriptors the server has now, and one is
    // closed, as `admit` chooses it, to give its descriptor back (nothing when one is closing
    // already).
    void out_of_descriptors() {
        std::lock_guard lock(mutex_);
        const std::size_t fits = held_.size() > kClosingAhead + kOutOfDescriptorsMargin
                                     ? held_.size() - kClosingAhead - kOutOfDescriptorsMargin
                                     : 1;
        if (fits < cap_) {
            stream_log()->warn(
                "stream overlay: out of descriptors with {} connections open; holding at most {} "
                "from now on",
                held_.size(), fits);
            cap_ = fits;
        }
        if (closing_ == 0) close_one();
    }
    void enter(Held& held, Held::Phase phase) {
        std::lock_guard lock(mutex_);
        held.phase = phase;
        held.waiting = phase == Held::Phase::head;
        held.since = Clock::now();
    }
    // A write to the client begins (it counts as stalled from now until it ends) or ended.
    void writing(Held& held, bool waiting) {
        std::lock_guard lock(mutex_);
        held.waiting = waiting;
        held.since = Clock::now();
    }
    void note(RoomAction action) {
        std::lock_guard lock(mutex_);
        note_locked(action);
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Those closed to make room that still hold their descriptors.
    std::size_t closing() {
        std::lock_guard lock(mutex_);
        return closing_;
    }
    std::size_t cap() {
        std::lock_guard lock(mutex_);
        return cap_;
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
        const auto now = Clock::now();
        for (const auto& h : held_) {
            const bool stalled = h->waiting && (h->phase == Held::Phase::head ||
                                                now - h->since >= kWriteStalledAfter);
            if (!h->closing && stalled && (!pick || h->since < pick->since)) pick = h;
        }
        RoomAction action = RoomAction::closed_stream;
        if (pick) {
            action = pick->phase == Held::Phase::head ? RoomAction::closed_reading
                                                      : RoomAction::closed_writing;
        } else {
            // Held in the order they were accepted: the first stream found is the oldest.
            const auto stream = std::ranges::find_if(held_, [](const auto& h) {
                return !h->closing && h->phase == Held::Phase::events;
            });
            if (stream == held_.end()) return false;
            pick = *stream;
        }
        note_locked(action);
        pick->closing = true;
        ++closing_;
        // The connection's coroutine was spawned on its strand before this is posted there,
        // so its stream is set by the time this runs, or already gone.
        asio::post(pick->strand, [pick] {
            if (pick->stream) pick->stream->close();
        });
        return true;
    }

    // Counts the action for the log; what cannot be said now is said once the pause between
    // lines is over, also when nothing happens after it.
    void note_locked(RoomAction action) {
        const auto later = log_.note(action, cap_);
        if (!later || flush_due_) return;
        flush_due_ = true;
        auto timer = std::make_shared<asio::steady_timer>(executor_, *later);
        timer->async_wait([timer, weak = weak_from_this()](const beast::error_code&) {
            const auto self = weak.lock();
            if (!self) return;
            std::lock_guard lock(self->mutex_);
            self->flush_due_ = false;
            self->log_.flush(self->cap_);
        });
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Held>> held_;
    std::size_t closing_ = 0;
    std::size_t cap_;
    asio::any_io_executor executor_;  // of the flush of the log
    RoomLog log_;
    bool flush_due_ = false;
};

// How many connections a server may hold with `free` descriptors: what is free less what the
// rest of the program keeps for itself, at most kStreamMaxConnections; with less than that
// free, a few all the same (at most a quarter of what is free), so that the page still opens.
std::size_t connection_cap(std::size_t free) {
    if (free >= kStreamDescriptorReserve + kMinConnections)
        return std::min(free - kStreamDescriptorReserve, kStreamMaxConnections);
    return std::max<std::size_t>(1, std::min(kMinConnections, free / 4));
}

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

// Writes to the client one write at a time until `done(bytes written)` says all is out. Each
// write has kStreamAnswerStall to move anything: a client that takes nothing for that long is
// dropped. While a write waits, the connection counts as stalled from its last progress.
template <class WriteSome, class Done>
asio::awaitable<void> write_moving(beast::tcp_stream& stream, const Connection& conn,
                                   WriteSome write_some, Done done) {
    for (bool all_out = false; !all_out;) {
        conn.connections->writing(*conn.held, true);
        stream.expires_after(kStreamAnswerStall);
        beast::error_code ec;
        const std::size_t written =
            co_await write_some(asio::redirect_error(asio::use_awaitable, ec));
        if (ec == beast::error::timeout) conn.connections->note(RoomAction::answer_stalled);
        if (ec) throw boost::system::system_error(ec);
        all_out = done(written);
    }
    conn.connections->writing(*conn.held, false);
}

// Writes a whole answer, as `write_moving` does.
template <class Body>
asio::awaitable<void> write_answer(beast::tcp_stream& stream, http::response<Body>& res,
                                   const Connection& conn) {
    http::response_serializer<Body> out{res};
    co_await write_moving(
        stream, conn, [&](auto token) { return http::async_write_some(stream, out, token); },
        [&](std::size_t) { return out.is_done(); });
}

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
    head.split(true);
    co_await write_moving(
        stream, conn, [&](auto token) { return http::async_write_some(stream, head, token); },
        [&](std::size_t) { return head.is_header_done(); });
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
        co_await write_moving(
            stream, conn, [&](auto token) { return stream.async_write_some(rest, token); },
            [&](std::size_t written) {
                rest.consume(written);
                return beast::buffer_bytes(rest) == 0;
            });
    }
}

// The answer to a request that is not one of the page's own.
std::optional<http::response<http::string_body>> refusal(const Request& req, std::uint16_t port) {
    // A second Host header makes the request ambiguous: a proxy may have read the other one.
    if (req.count(http::field::host) > 1) {
        auto res = answer(req, http::status::bad_request, "text/plain", "Bad Request");
        res.keep_alive(false);
        return res;
    }
    if (!host_allowed(req[http::field::host], port)) {
        auto res =
            answer(req, http::status::misdirected_request, "text/plain", "Misdirected Request");
        res.keep_alive(false);
        return res;
    }
    return std::nullopt;
}

// Serves one connection: its requests one after another, the next read only once the answer
// before it is written, so a client that pipelines requests and does not read holds one answer
// in the server, not many.
asio::awaitable<void> serve_connection(tcp::socket socket, Connection conn) {
    beast::tcp_stream stream(std::move(socket));
    conn.held->stream = &stream;
    const HeldPlace place{conn};
    beast::error_code ignored;
    using UnsentLimit = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
    stream.socket().set_option(UnsentLimit(kUnsentLimit), ignored);
    beast::flat_buffer buffer(kRequestBufferLimit);
    try {
        for (bool first = true;; first = false) {
            http::request_parser<http::empty_body> parser;
            // A connection kept open waits for its next head from now on.
            if (!first) conn.connections->enter(*conn.held, Held::Phase::head);
            stream.expires_after(kHeadTimeout);
            co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
            conn.connections->enter(*conn.held, Held::Phase::answer);
            // A request that announced a body gets its answer, and then the connection ends
            // without the body being read.
            const bool body_follows = !parser.is_done();
            Request req = parser.release();
            if (body_follows) req.keep_alive(false);

            if (auto refused = refusal(req, conn.port)) {
                co_await write_answer(stream, *refused, conn);
                break;
            }
            const std::string_view path = req.target().substr(0, req.target().find('?'));
            const bool known = path == "/" || path == "/overlay" || path == "/events" ||
                               path == "/api/config" || path == "/api/recent";
            if (path == "/events" && req.method() == http::verb::get) {
                co_await serve_events(stream, req, conn);
                break;
            }
            http::response<http::string_body> res;
            if (known && req.method() != http::verb::get) {
                res = answer(req, http::status::method_not_allowed, "", "");
                res.set(http::field::allow, "GET");
                res.keep_alive(false);
            } else if (path == "/") {
                res = answer(req, http::status::temporary_redirect, "", "");
                res.set(http::field::location, "/overlay");
            } else if (path == "/overlay") {
                res = answer(req, http::status::ok, "text/html; charset=utf-8",
                             std::string(stream_page()));
            } else if (path == "/api/config") {
                res = answer(req, http::status::ok, "application/json",
                             stream_page_config_json(*conn.state));
            } else if (path == "/api/recent") {
                res = answer(req, http::status::ok, "application/json",
                             json::to_json(stream_recent_list(*conn.state)));
            } else {
                res = answer(req, http::status::not_found, "", "");
            }
            co_await write_answer(stream, res, conn);
            if (!res.keep_alive()) break;
        }
    } catch (const std::exception&) {
        // The client went away, sent something that is not HTTP, timed out, or stalled.
    }
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

std::atomic<std::uint64_t>& accepts_out_of_resources() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

// Accept failures that last until something gives resources back.
bool accept_out_of_resources(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == beast::error_code(ENFILE, boost::system::system_category());
}

// Binds 127.0.0.1:<port> once.
std::expected<tcp::acceptor, beast::error_code> bind_listener(const asio::any_io_executor& executor,
                                                              std::uint16_t port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    tcp::acceptor acceptor(executor);
    beast::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected(ec);
    // Sockets of an earlier server still in TIME_WAIT must not hold the port; a listening
    // socket still refuses a second bind.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(ec);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec);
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

    // Port 0 would give a port of the system's choosing, not one the player can type; it
    // comes only from a settings file edited by hand.
    if (port == 0) {
        stream_log()->warn("stream overlay not started: port 0 cannot be served");
        publish_trouble(*state, stop, "port_invalid", "backend.stream_port_invalid", port);
        co_return;
    }
    // An earlier server on the same port gives it up within a moment, so the first attempts
    // come quickly; a port that another program holds is then tried every few seconds, and
    // the player is told once. Any other failure stays until the player changes something:
    // it is said at once and not tried again.
    for (int attempt = 1; !listening->acceptor; ++attempt) {
        if (stop->sent()) co_return;
        auto bound = bind_listener(executor, port);
        if (bound) {
            listening->acceptor.emplace(std::move(*bound));
            break;
        }
        if (bound.error() != asio::error::address_in_use) {
            stream_log()->warn("stream overlay not started: cannot listen on port {}: {}", port,
                               bound.error().message());
            if (bound.error() == asio::error::access_denied ||
                bound.error() == beast::error_code(EPERM, boost::system::system_category()))
                publish_trouble(*state, stop, "port_denied", "backend.stream_port_denied", port);
            else
                publish_trouble(*state, stop, "failed", "backend.stream_failed", port);
            co_return;
        }
        if (attempt == kStreamBindAttempts)
            publish_trouble(*state, stop, "port_busy", "backend.stream_port_busy", port);
        listening->pause.expires_after(attempt < kStreamBindAttempts
                                           ? std::chrono::milliseconds(kStreamBindPause)
                                           : std::chrono::milliseconds(kStreamBusyRetry));
        beast::error_code ec;
        co_await listening->pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    tcp::acceptor& acceptor = *listening->acceptor;
    const std::size_t free = win::open_files_free();
    const auto connections = std::make_shared<HeldConnections>(connection_cap(free), executor);
    {
        std::lock_guard lock(server_slot().mutex);
        if (server_slot().stop == stop) server_slot().connections = connections;
    }
    publish_status(*state, stop, "serving", port);
    stream_log()->info("stream overlay at {} (at most {} connections, {} descriptors free)",
                       stream_page_address(port), connections->cap(), free);

    for (;;) {
        beast::error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(
            asio::make_strand(runtime), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
            if (accept_out_of_resources(ec)) {
                accepts_out_of_resources().fetch_add(1, std::memory_order_relaxed);
                // The waiting connection stays queued, so accepting again at once fails
                // again: fewer connections are held from now on, one gives its descriptor
                // back, and the next attempt waits for that instead of spinning.
                connections->out_of_descriptors();
                asio::steady_timer pause(executor, kStreamAcceptPause);
                co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            continue;  // else a connection that failed before it was accepted
        }
        auto held = std::make_shared<Held>();
        held->strand = socket.get_executor();
        if (!connections->admit(held)) {
            socket.close(ec);
            continue;
        }
        asio::co_spawn(
            held->strand,
            serve_connection(std::move(socket), Connection{state, stop, port, connections, held}),
            asio::detached);
        // A burst of new connections must not outrun the closing of those that made room for
        // them, or the descriptors they still hold run out.
        while (connections->closing() > kClosingAhead && acceptor.is_open()) {
            asio::steady_timer pause(executor, kClosingPause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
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

namespace {

std::shared_ptr<HeldConnections> serving_connections() {
    std::lock_guard lock(server_slot().mutex);
    return server_slot().connections.lock();
}

}  // namespace

std::size_t stream_server_connections() {
    const auto connections = serving_connections();
    return connections ? connections->size() : 0;
}

std::size_t stream_server_capacity() {
    const auto connections = serving_connections();
    return connections ? connections->cap() : 0;
}

std::uint64_t stream_server_accepts_out_of_resources() {
    return accepts_out_of_resources().load(std::memory_order_relaxed);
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

// A bounded multi-consumer broadcast channel.
//
// Every subscriber receives every value sent after it subscribed, in sending order.
// The channel keeps the newest `capacity` values; a subscriber that falls further
// behind loses the oldest ones, and its next receive reports how many it missed
// before it continues with the oldest value still held. Sending never blocks; a
// value sent while nobody is subscribed is dropped. The channel closes when the last
// `Sender` is destroyed (or on `close()`); receivers then drain what they have not
// read yet and get `Closed`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

namespace quillmar {

struct BroadcastLagged {
    std::uint64_t missed = 0;
};
struct BroadcastClosed {};
struct BroadcastTimeout {};

template <class T>
class Broadcast {
    struct Core {
        explicit Core(std::size_t cap) : ring(cap) {}
        std::mutex mutex;
        std::condition_variable_any ready;  // waits that a stop request can end
        std::vector<std::optional<T>> ring;
        std::uint64_t tail = 0;  // sequence number of the next value sent
        std::size_t receivers = 0;
        std::size_t senders = 0;
        bool closed = false;
        // Callbacks of receivers that wait without a thread (see Receiver::watch).
        std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers;
        std::uint64_t next_watcher = 0;

        void close() {
            {
                std::lock_guard lock(mutex);
                closed = true;
            }
            ready.notify_all();
            wake_watchers();
        }

        // Runs every watcher once, with the lock released so that a watcher may touch the
        // channel; each is removed as it fires (a woken receiver drains all it has, then
        // watches again), so a burst of sends wakes a receiver once, not once per value.
        void wake_watchers() {
            std::vector<std::pair<std::uint64_t, std::function<void()>>> wake;
            {
                std::lock_guard lock(mutex);
                if (watchers.empty()) return;
                wake.swap(watchers);
            }
            for (const auto& w : wake) w.second();
        }
    };

public:
    using RecvResult = std::variant<T, BroadcastLagged, BroadcastClosed>;

    class Receiver {
    public:
        Receiver() = default;
        Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)), next_(o.next_) {}
        Receiver& operator=(Receiver&& o) noexcept {
            if (this != &o) {
                release();
                core_ = std::move(o.core_);
                next_ = o.next_;
            }
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { release(); }

        // Blocks until a value, a lag report or the close of the channel.
        RecvResult recv() {
            std::unique_lock lock(core_->mutex);
            core_->ready.wait(lock, [&] { return next_ < core_->tail || core_->closed; });
            return take(lock);
        }

        // As recv(), but a stop request ends the wait at once with nothing; a stop already
        // requested gives nothing without looking at the channel. A waiting thread thus
        // sleeps until there is something to do, and can still be joined at any time.
        std::optional<RecvResult> recv(std::stop_token stop) {
            std::unique_lock lock(core_->mutex);
            const bool ready =
                core_->ready.wait(lock, stop, [&] { return next_ < core_->tail || core_->closed; });
            if (!ready || stop.stop_requested()) return std::nullopt;
            return take(lock);
        }

        // As recv(), but gives up after `timeout`.
        std::variant<T, BroadcastLagged, BroadcastClosed, BroadcastTimeout> recv_for(
            std::chrono::milliseconds timeout) {
            std::unique_lock lock(core_->mutex);
            if (!core_->ready.wait_for(lock, timeout,
                                       [&] { return next_ < core_->tail || core_->closed; })) {
                return BroadcastTimeout{};
            }
            return std::visit([](auto&& v) -> std::variant<T, BroadcastLagged, BroadcastClosed,
                                                            BroadcastTimeout> { return std::move(v); },
                              take(lock));
        }

        // Never blocks: nothing new gives std::nullopt.
        std::optional<RecvResult> try_recv() {
            std::unique_lock lock(core_->mutex);
            if (next_ >= core_->tail && !core_->closed) return std::nullopt;
            return take(lock);
        }

        bool valid() const { return core_ != nullptr; }

        // Registers `wake`, called once on the sending thread at the next send or the close,
        // unless `unwatch` came first. It must not block: it is how a receiver waits on an
        // event loop instead of a thread (see broadcast_async.hpp). Returns the id for
        // `unwatch`.
        std::uint64_t watch(std::function<void()> wake) {
            std::lock_guard lock(core_->mutex);
            const std::uint64_t id = core_->next_watcher++;
            core_->watchers.emplace_back(id, std::move(wake));
            return id;
        }
        void unwatch(std::uint64_t id) {
            std::lock_guard lock(core_->mutex);
            std::erase_if(core_->watchers, [id](const auto& w) { return w.first == id; });
        }

    private:
        friend class Broadcast;
        Receiver(std::shared_ptr<Core> core, std::uint64_t next)
            : core_(std::move(core)), next_(next) {}

        RecvResult take(std::unique_lock<std::mutex>&) {
            const std::uint64_t cap = core_->ring.size();
            const std::uint64_t oldest = core_->tail > cap ? core_->tail - cap : 0;
            if (next_ < oldest) {
                const std::uint64_t missed = oldest - next_;
                next_ = oldest;
                return BroadcastLagged{missed};
            }
            if (next_ < core_->tail) {
                return T(*core_->ring[next_++ % cap]);
            }
            return BroadcastClosed{};
        }

        void release() {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            --core_->receivers;
        }

        std::shared_ptr<Core> core_;
        std::uint64_t next_ = 0;
    };

    // A handle that sends; the channel closes when the last one goes.
    class Sender {
    public:
        Sender(const Sender& o) : core_(o.core_) { acquire(); }
        Sender& operator=(Sender o) noexcept {
            std::swap(core_, o.core_);
            return *this;
        }
        ~Sender() {
            if (!core_) return;
            bool last;
            {
                std::lock_guard lock(core_->mutex);
                last = --core_->senders == 0;
            }
            if (last) core_->close();
        }

        // Returns false, dropping the value, when nobody is subscribed or the channel closed.
        bool send(T value) const {
            {
                std::lock_guard lock(core_->mutex);
                if (core_->receivers == 0 || core_->closed) return false;
                core_->ring[core_->tail % core_->ring.size()] = std::move(value);
                ++core_->tail;
            }
            core_->ready.notify_all();
            core_->wake_watchers();
            return true;
        }

        Receiver subscribe() const {
            std::lock_guard lock(core_->mutex);
            ++core_->receivers;
            return Receiver(core_, core_->tail);
        }

        std::size_t receiver_count() const {
            std::lock_guard lock(core_->mutex);
            return core_->receivers;
        }

        void close() const { core_->close(); }

    private:
        friend class Broadcast;
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { acquire(); }
        void acquire() {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
        std::shared_ptr<Core> core_;
    };

    static Sender create(std::size_t capacity) {
        return Sender(std::make_shared<Core>(capacity == 0 ? 1 : capacity));
    }
};

}  // namespace quillmar

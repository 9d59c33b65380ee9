// A single-slot hand-over between one producer and one consumer: the newest capture frame
// waiting for the OCR thread.
//
// Sending never blocks. While the slot holds a value, a new one is dropped and the older
// one stays (the consumer gets frames in order, and a slow consumer never makes the
// producer wait or allocate). The consumer takes the value, waiting up to a time-out.
// When the sender is gone the channel is disconnected: a value still held can be taken,
// after that the receiver gets nothing at once. When the receiver is gone sends fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quillmar {

template <class T>
class SlotSender;
template <class T>
class SlotReceiver;

namespace detail {
template <class T>
struct SlotCore {
    std::mutex mutex;
    std::condition_variable filled;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class SlotSender {
  public:
    SlotSender() = default;
    SlotSender(SlotSender&&) noexcept = default;
    SlotSender& operator=(SlotSender&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SlotSender() { release(); }

    // Puts the value into the empty slot: true. False when the slot is full or the receiver
    // is gone; the value is then dropped.
    bool send(T value) {
        if (!core_) return false;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receiver_gone || core_->value) return false;
            core_->value.emplace(std::move(value));
        }
        core_->filled.notify_one();
        return true;
    }

  private:
    friend class SlotReceiver<T>;
    template <class U>
    friend std::pair<SlotSender<U>, SlotReceiver<U>> slot_channel();
    explicit SlotSender(std::shared_ptr<detail::SlotCore<T>> core) : core_(std::move(core)) {}
    void release() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->sender_gone = true;
        }
        core_->filled.notify_all();
        core_.reset();
    }
    std::shared_ptr<detail::SlotCore<T>> core_;
};

template <class T>
class SlotReceiver {
  public:
    SlotReceiver() = default;
    SlotReceiver(SlotReceiver&&) noexcept = default;
    SlotReceiver& operator=(SlotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SlotReceiver() { release(); }

    // The held value, if any.
    std::optional<T> try_recv() {
        if (!core_) return std::nullopt;
        std::lock_guard lock(core_->mutex);
        return std::exchange(core_->value, std::nullopt);
    }

    // The held value, waiting up to `timeout` for one; nothing on time-out or once the
    // sender is gone with the slot empty.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return std::nullopt;
        std::unique_lock lock(core_->mutex);
        core_->filled.wait_for(lock, timeout,
                               [&] { return core_->value.has_value() || core_->sender_gone; });
        return std::exchange(core_->value, std::nullopt);
    }

    // The sender is gone (values held before can still be taken).
    bool disconnected() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return core_->sender_gone;
    }

  private:
    template <class U>
    friend std::pair<SlotSender<U>, SlotReceiver<U>> slot_channel();
    explicit SlotReceiver(std::shared_ptr<detail::SlotCore<T>> core) : core_(std::move(core)) {}
    void release() {
        if (!core_) return;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_gone = true;
            core_->value.reset();
        }
        core_.reset();
    }
    std::shared_ptr<detail::SlotCore<T>> core_;
};

template <class T>
std::pair<SlotSender<T>, SlotReceiver<T>> slot_channel() {
    auto core = std::make_shared<detail::SlotCore<T>>();
    return {SlotSender<T>(core), SlotReceiver<T>(core)};
}

}  // namespace quillmar

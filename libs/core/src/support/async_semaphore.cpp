#include "quillmar/core/support/async_semaphore.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>

#include "support/detail/parked_handler.hpp"

namespace quillmar {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

using Handler = detail::ParkedHandler;

// One coroutine in line. Its handler is taken out (under the state's mutex) exactly once:
// by the release that grants it a permit or by the cancellation that removes it.
struct Waiter {
    Handler handler;
};

}  // namespace

struct AsyncSemaphore::State : std::enable_shared_from_this<AsyncSemaphore::State> {
    mutable std::mutex mutex;
    std::size_t available = 0;
    std::deque<std::shared_ptr<Waiter>> line;

    void release() {
        std::unique_lock lock(mutex);
        if (line.empty()) {
            ++available;
            return;
        }
        auto waiter = std::move(line.front());
        line.pop_front();
        Handler handler = std::move(waiter->handler);
        lock.unlock();
        handler.complete();
    }
};

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<State>()) {
    state_->available = permits;
}

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(state_->mutex);
    return state_->available;
}

std::size_t AsyncSemaphore::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->line.size();
}

asio::awaitable<SemaphorePermit> AsyncSemaphore::acquire() {
    // The initiation captures only trivially destructible values: GCC 12 destroys a closure
    // temporary with non-trivial captures inside a co_await expression twice.
    std::shared_ptr<State> keep = state_;  // the semaphore may go away while we wait
    State* raw = keep.get();
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [raw](auto handler) {
            State* state = raw;
            std::unique_lock lock(state->mutex);
            if (state->available > 0 && state->line.empty()) {
                --state->available;
                lock.unlock();
                Handler(std::move(handler)).complete();
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiter = std::make_shared<Waiter>();
            waiter->handler = Handler(std::move(handler));
            state->line.push_back(waiter);
            if (slot.is_connected()) {
                slot.assign([state = state->shared_from_this(),
                             weak = std::weak_ptr(waiter)](asio::cancellation_type) {
                    auto waiter = weak.lock();
                    if (!waiter) return;
                    std::unique_lock lock(state->mutex);
                    auto it = std::ranges::find(state->line, waiter);
                    if (it == state->line.end()) return;  // already granted
                    state->line.erase(it);
                    Handler handler = std::move(waiter->handler);
                    lock.unlock();
                    handler.complete(asio::error::operation_aborted);
                });
            }
        },
        token);
    // A permit granted just before a cancellation arrived is still ours: the permit below
    // goes back when the cancelled coroutine unwinds at its next suspension.
    if (ec) throw boost::system::system_error(ec);
    co_return SemaphorePermit(std::move(keep));
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void SemaphorePermit::release() noexcept {
    if (auto state = std::move(state_)) state->release();
}

}  // namespace quillmar

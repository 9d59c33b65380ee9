// A counting semaphore for coroutines on any Asio executor: waiters are served strictly in
// arrival order, a waiting coroutine can be cancelled, and a permit is an owned value that
// gives itself back when it goes away.
//
//   AsyncSemaphore permits(4);
//   asio::awaitable<void> task() {
//       SemaphorePermit permit = co_await permits.acquire();   // waits in line
//       co_await do_the_request();
//   }                                                          // permit returned here
//
// `acquire` completes on the awaiting coroutine's executor. A cancelled wait (the
// coroutine's cancellation slot, e.g. through `||` of awaitable operators or a cancelled
// co_spawn) leaves the line and throws `boost::system::system_error` with
// `asio::error::operation_aborted`; if a permit was handed over at the same moment it goes
// on to the next waiter, so no permit is ever lost. Thread-safe: permits may be released on
// any thread. The semaphore may be destroyed while permits are out; they are still counted
// back into its (shared) state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

namespace quillmar {

class SemaphorePermit;

class AsyncSemaphore {
  public:
    explicit AsyncSemaphore(std::size_t permits);
    AsyncSemaphore(const AsyncSemaphore&) = delete;
    AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

    // Waits for a permit behind every earlier waiter.
    boost::asio::awaitable<SemaphorePermit> acquire();

    // Permits free right now (for tests and diagnostics).
    std::size_t available() const;
    // Coroutines waiting in line right now.
    std::size_t waiting() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

class SemaphorePermit {
  public:
    SemaphorePermit() = default;  // holds nothing
    SemaphorePermit(SemaphorePermit&& other) noexcept : state_(std::move(other.state_)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    SemaphorePermit(const SemaphorePermit&) = delete;
    SemaphorePermit& operator=(const SemaphorePermit&) = delete;
    ~SemaphorePermit() { release(); }

    // Gives the permit back now (to the first waiter, if any). Idempotent.
    void release() noexcept;
    explicit operator bool() const { return state_ != nullptr; }

  private:
    friend class AsyncSemaphore;
    explicit SemaphorePermit(std::shared_ptr<AsyncSemaphore::State> state)
        : state_(std::move(state)) {}
    std::shared_ptr<AsyncSemaphore::State> state_;
};

}  // namespace quillmar

// Work handed between the threads of the native side:
// - to the runtime's blocking pool, what a task must not wait on itself (the keyring, a
//   translator rebuild under the settings lock, joining the reading threads, large writes to
//   disk), so that the two task threads, which every translation shares, never wait on it;
// - the waiting work the GTK thread hands over, in the order it was asked for (ordered jobs);
// - to the GTK thread, the toolkit's and the display's part of a task.
// Once the program begins to end (`jobs_close`) none of them starts any more work, but for
// the settings changes the player asked for before: those are still written, in their
// order, while the end waits for them a bounded time (`jobs_settle`).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/ui_thread.hpp"

namespace quillmar::desktop {

// What a task meets when it would hand work to the blocking pool or the GTK thread after
// the program began to end: the work is not run. The job runners log it at DEBUG.
class ProgramClosing : public std::runtime_error {
public:
    ProgramClosing() : std::runtime_error("the program is closing") {}
};

// Logs at DEBUG that `what` was dropped because the program is closing.
void job_dropped(std::string_view what);

namespace detail {

// `await_blocking` refused once `refused` is set.
template <class F, class R>
boost::asio::awaitable<R> await_blocking_unless(AppState& state, const std::atomic<bool>& refused,
                                                F work) {
    // The pool first: the end sets the flag before it clears the pool, so work that finds no
    // pool here always finds the flag set, and never runs in the pool's place once it is.
    const std::optional<boost::asio::any_io_executor> pool = state.blocking_executor.copy();
    if (refused.load()) throw ProgramClosing();
    if (!pool) co_return std::invoke(work);
    co_return co_await boost::asio::co_spawn(
        *pool, [&]() -> boost::asio::awaitable<R> { co_return std::invoke(work); },
        boost::asio::use_awaitable);
}

}  // namespace detail

// Runs `work` on the blocking pool of `state` and resumes the calling task with its result;
// an exception of `work` is thrown again in the task. Without a pool (no runtime: tests,
// start-up) it runs on the caller's thread. Once the program is ending it throws
// `ProgramClosing` and runs nothing, so that no work meant for the pool (a pipeline start)
// runs after the last stop, in the pool's place or on it.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> await_blocking(AppState& state, F work) {
    return detail::await_blocking_unless<F, R>(state, state.closing, std::move(work));
}

// `await_blocking` for the one step of a settings change (an ordered job of kind `settings`)
// that stores the settings and writes the file. It still runs once the program is ending,
// so that a change asked for before the end is written, and throws `ProgramClosing` only
// once the end stops waiting for those changes (`jobs_settle`). The job's later steps (a
// save's key grabs, service restarts and events) go through `await_blocking` and
// `on_ui_thread`, and so are skipped at the end.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> await_blocking_save(AppState& state, F work) {
    return detail::await_blocking_unless<F, R>(state, state.closed, std::move(work));
}

// Hands `work` to the blocking pool without waiting for it (inside the panic guard, named
// by `what`); without a pool it runs now on the caller's thread. Once the program is ending
// it is dropped.
template <class F>
void post_blocking(AppState& state, std::string_view what, F work) {
    if (state.closing.load()) {
        job_dropped(what);
        return;
    }
    const std::optional<boost::asio::any_io_executor> pool = state.blocking_executor.copy();
    if (!pool) {
        guard(what, work);
        return;
    }
    boost::asio::post(
        *pool, [what = std::string(what), work = std::move(work)]() mutable { guard(what, work); });
}

// Runs `job` as a task on `executor` once every job posted before it has ended, so that the
// work the GTK thread hands over because it waits on the disk (a settings save, a pipeline
// start or stop) still happens in the order it was asked for. A job that throws is logged
// ("panic: ...") and the next one runs. `kind` says what the end of the program does with
// a job still waiting then (`jobs_close`): a settings change is still run, in its turn, and
// writes the file through `await_blocking_save`; a pipeline start or stop (the default) is
// dropped. A job posted once the program is ending is dropped whatever its kind; each drop
// is a DEBUG line naming the job by `what`.
void ordered_post(AppState& state, const boost::asio::any_io_executor& executor,
                  std::string_view what, std::function<boost::asio::awaitable<void>()> job,
                  OrderedJobKind kind = OrderedJobKind::pipeline);

// The usual settings change (`state_change_config`) as an ordered job of kind `settings`:
// the change, the save and `config_changed` come on the blocking pool once every job asked
// for before it has ended, so that the GTK thread neither writes the file nor waits for the
// settings lock a save holds through its sync. Without a runtime (tests) it runs now; asked
// for once the program is ending, it is dropped.
void state_change_config_in_order(AppState& state, std::string_view what,
                                  std::function<void(AppConfig&)> change);

// Queues `hop` for the GTK thread in `state.ui_hops` (on_ui_thread's part that needs no
// template).
void ui_hop_post(AppState& state, std::move_only_function<void(bool run)> hop);

// Runs `work` on the GTK thread, where the toolkit's and the display's calls belong, and
// resumes the calling task with its result; an exception of `work` is thrown again in the
// task. The task waits in `state.ui_hops`, so that the end of the program resumes it while
// its runtime still runs (with `ProgramClosing`; `work` is not run), and a GTK thread that
// comes to it later finds nothing left to run or to post to a runtime that is gone. Once the
// program is ending the task is resumed so at once: the GTK thread, busy ending the program,
// is never waited for.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> on_ui_thread(AppState& state, F work) {
    const boost::asio::any_io_executor task = co_await boost::asio::this_coro::executor;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, R)>(
        [&work, &state, task](auto handler) {
            ui_hop_post(state, [&work, task, handler = std::move(handler)](bool run) mutable {
                std::exception_ptr error;
                R result{};
                if (!run) {
                    error = std::make_exception_ptr(ProgramClosing());
                } else {
                    try {
                        result = work();
                    } catch (...) {
                        error = std::current_exception();
                    }
                }
                boost::asio::post(task, [handler = std::move(handler), error,
                                         result = std::move(result)]() mutable {
                    handler(error, std::move(result));
                });
            });
        },
        boost::asio::use_awaitable);
}

// The program begins to end. From here on no ordered job is taken (one asked for later is
// dropped, with a DEBUG line), no pipeline starts, no work but a settings change's write
// (`await_blocking_save`) goes to the blocking pool or runs in its place, and no task waits
// for the GTK thread: those waiting for it are resumed with `ProgramClosing` and their work
// is not run, and a later hop (a save's key grabs) is refused at once. Of the ordered jobs
// still waiting, the pipeline starts and stops are dropped (a DEBUG line each); the settings
// changes stay queued and are run in their order after the job under way, each up to its
// write (`jobs_settle` waits for them). Call it on the GTK thread while the runtime still
// runs, before the last pipeline stop.
void jobs_close(AppState& state);

// After `jobs_close`, on the GTK thread: waits until no settings change is left waiting or
// under way, so that each is written before the runtime goes. Nothing it waits for waits for
// the GTK thread. The wait is bounded: while the jobs end one after another it lasts as long
// as their disk work, and when none has ended for `patience` it gives up with a WARN naming
// the changes left. Then `closed` is set and those still waiting are dropped: none of their
// work begins any more; a write under way is waited for by the runtime's end, which joins
// each pool thread after the job it runs. Answers whether every change was written.
bool jobs_settle(AppState& state, std::chrono::milliseconds patience = std::chrono::seconds(5));

}  // namespace quillmar::desktop

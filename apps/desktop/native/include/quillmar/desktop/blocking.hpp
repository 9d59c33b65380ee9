// Work handed between the threads of the native side:
// - to the runtime's blocking pool, what a task must not wait on itself (the keyring, a
//   translator rebuild under the settings lock, joining the reading threads, large writes to
//   disk), so that the two task threads, which every translation shares, never wait on it;
// - the waiting work the GTK thread hands over, in the order it was asked for (ordered jobs);
// - to the GTK thread, the toolkit's and the display's part of a task.
// Once the program begins to end (`jobs_close`) none of them starts any more work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Runs `work` on the blocking pool of `state` and resumes the calling task with its result;
// an exception of `work` is thrown again in the task. Without a pool (no runtime: tests,
// start-up) it runs on the caller's thread. Once the program is ending it throws
// `ProgramClosing` and runs nothing, so that no work meant for the pool (a pipeline start)
// runs after the last stop, in the pool's place or on it.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> await_blocking(AppState& state, F work) {
    if (state.closing.load()) throw ProgramClosing();
    const std::optional<boost::asio::any_io_executor> pool = state.blocking_executor.copy();
    if (!pool) co_return std::invoke(work);
    co_return co_await boost::asio::co_spawn(
        *pool, [&]() -> boost::asio::awaitable<R> { co_return std::invoke(work); },
        boost::asio::use_awaitable);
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
// ("panic: ...") and the next one runs. Once the program is ending a job is dropped, with a
// DEBUG line naming it by `what`.
void ordered_post(AppState& state, const boost::asio::any_io_executor& executor,
                  std::string_view what, std::function<boost::asio::awaitable<void>()> job);

// The usual settings change (`state_change_config`) as an ordered job: the change, the save
// and `config_changed` come on the blocking pool once every job asked for before it has
// ended, so that the GTK thread neither writes the file nor waits for the settings lock a
// save holds through its sync. Without a runtime (tests) it runs now; once the program is
// ending it is dropped.
void state_change_config_in_order(AppState& state, std::string_view what,
                                  std::function<void(AppConfig&)> change);

// Queues `hop` for the GTK thread in `state.ui_hops` (on_ui_thread's part that needs no
// template).
void ui_hop_post(AppState& state, std::move_only_function<void(bool run)> hop);

// Runs `work` on the GTK thread, where the toolkit's and the display's calls belong, and
// resumes the calling task with its result; an exception of `work` is thrown again in the
// task. The task waits in `state.ui_hops`, so that the end of the program resumes it while
// its runtime still runs (with `ProgramClosing`; `work` is not run), and a GTK thread that
// comes to it later finds nothing left to run or to post to a runtime that is gone.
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

// The program begins to end. From here on no ordered job starts (those waiting are dropped,
// each with a DEBUG line), no pipeline starts, no work goes to the blocking pool or runs in
// its place, and the tasks waiting for the GTK thread are resumed with `ProgramClosing`. Call
// it on the GTK thread while the runtime still runs, before the last pipeline stop.
void jobs_close(AppState& state);

}  // namespace quillmar::desktop

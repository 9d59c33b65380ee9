// Work that may wait (the keyring, a translator rebuild under the settings lock, joining the
// reading threads, large writes to disk) handed from a task to the runtime's blocking pool,
// so that the two task threads, which every translation shares, never wait on it; and the
// waiting work the GTK thread hands over in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

// Runs `work` on the blocking pool of `state` and resumes the calling task with its result;
// an exception of `work` is thrown again in the task. Without a pool (no runtime: tests,
// start-up) it runs on the caller's thread.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> await_blocking(AppState& state, F work) {
    const std::optional<boost::asio::any_io_executor> pool = state.blocking_executor.copy();
    if (!pool) co_return std::invoke(work);
    co_return co_await boost::asio::co_spawn(
        *pool, [&]() -> boost::asio::awaitable<R> { co_return std::invoke(work); },
        boost::asio::use_awaitable);
}

// Hands `work` to the blocking pool without waiting for it (inside the panic guard, named
// by `what`); without a pool it runs now on the caller's thread.
template <class F>
void post_blocking(AppState& state, std::string_view what, F work) {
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
// ("panic: ...") and the next one runs.
void ordered_post(AppState& state, const boost::asio::any_io_executor& executor,
                  std::function<boost::asio::awaitable<void>()> job);

}  // namespace quillmar::desktop

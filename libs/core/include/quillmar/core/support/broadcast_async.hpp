// Receiving from a broadcast channel inside an Asio coroutine, without a thread per receiver.
//
// The coroutine sleeps on a timer; a send (or the close of the channel) wakes it by
// cancelling that timer through the strand the coroutine runs on. The coroutine must run on
// a strand (or on an io_context run by one thread): the wake-up is posted there, so it can
// only run while the coroutine is suspended in its wait and is never lost.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <variant>

#include "quillmar/core/support/broadcast.hpp"

namespace quillmar {

template <class T>
using BroadcastTimedResult = std::variant<T, BroadcastLagged, BroadcastClosed, BroadcastTimeout>;

// The next value, a lag report or the close, as `Receiver::recv_for`; BroadcastTimeout when
// nothing came within `timeout`. The caller owns `timer` (made on the coroutine's strand) and
// may end the wait early from elsewhere by posting `timer->cancel()` to that strand; that
// also gives BroadcastTimeout, so the caller keeps its own note of why it cancelled.
// BroadcastTimeout can also come early without a cancel: a sender wakes the receivers after
// it released the channel, so its wake-up may reach a wait that began after its value was
// already taken. A caller to whom the time matters keeps its own clock.
template <class T>
boost::asio::awaitable<BroadcastTimedResult<T>> broadcast_async_recv_for(
    typename Broadcast<T>::Receiver& rx, const std::shared_ptr<boost::asio::steady_timer>& timer,
    std::chrono::milliseconds timeout) {
    namespace asio = boost::asio;
    auto convert = [](typename Broadcast<T>::RecvResult r) -> BroadcastTimedResult<T> {
        return std::visit([](auto&& v) -> BroadcastTimedResult<T> { return std::move(v); },
                          std::move(r));
    };
    if (auto now = rx.try_recv()) co_return convert(std::move(*now));

    const auto executor = co_await asio::this_coro::executor;
    timer->expires_after(timeout);
    // Unwatched however the coroutine ends, also when its frame is destroyed unfinished.
    struct Watch {
        typename Broadcast<T>::Receiver& rx;
        std::uint64_t id;
        ~Watch() { rx.unwatch(id); }
    } watch{rx, rx.watch([executor, weak = std::weak_ptr(timer)] {
                asio::post(executor, [weak] {
                    if (auto t = weak.lock()) t->cancel();
                });
            })};
    // A send between the first look and the watch would otherwise go unnoticed.
    if (auto now = rx.try_recv()) co_return convert(std::move(*now));
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (auto now = rx.try_recv()) co_return convert(std::move(*now));
    co_return BroadcastTimeout{};
}

}  // namespace quillmar

// A coroutine's completion handler parked by one thread and completed from another.
//
// The handler is always resumed through a post to its own executor, never inline on the
// completing thread, and the executor's outstanding work is held while it is parked, so the
// waiting coroutine's io_context does not run out of work under it.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <type_traits>
#include <utility>

namespace quillmar::detail {

class ParkedHandler {
  public:
    ParkedHandler() = default;

    template <class Handler>
    requires(!std::is_same_v<std::decay_t<Handler>, ParkedHandler>) explicit ParkedHandler(
        Handler&& handler) {
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        resume_ = [handler = std::forward<Handler>(handler),
                   executor = std::move(executor)](boost::system::error_code ec) mutable {
            boost::asio::post(
                executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
        };
    }

    explicit operator bool() const { return static_cast<bool>(resume_); }

    // Resumes the waiter with `ec`; the object is empty afterwards.
    void complete(boost::system::error_code ec = {}) {
        auto resume = std::move(resume_);
        resume_ = nullptr;
        resume(ec);
    }

  private:
    std::move_only_function<void(boost::system::error_code)> resume_;
};

}  // namespace quillmar::detail

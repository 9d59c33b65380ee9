#include "quillmar/desktop/blocking.hpp"

#include <boost/asio/detached.hpp>

namespace quillmar::desktop {
namespace {

// Works through the waiting jobs, oldest first, and ends when none is left.
boost::asio::awaitable<void> ordered_jobs_run(std::shared_ptr<AppState> state) {
    for (;;) {
        std::function<boost::asio::awaitable<void>()> job;
        {
            auto jobs = state->ordered_jobs.lock();
            if (jobs->waiting.empty()) {
                jobs->running = false;
                co_return;
            }
            job = std::move(jobs->waiting.front());
            jobs->waiting.pop_front();
        }
        try {
            co_await job();
        } catch (...) {
            log_current_panic("ordered job");
        }
    }
}

}  // namespace

void ordered_post(AppState& state, const boost::asio::any_io_executor& executor,
                  std::function<boost::asio::awaitable<void>()> job) {
    bool start = false;
    {
        auto jobs = state.ordered_jobs.lock();
        jobs->waiting.push_back(std::move(job));
        start = !std::exchange(jobs->running, true);
    }
    if (start)
        boost::asio::co_spawn(executor, ordered_jobs_run(state.shared_from_this()),
                              boost::asio::detached);
}

}  // namespace quillmar::desktop

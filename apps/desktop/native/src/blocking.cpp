#include "quillmar/desktop/blocking.hpp"

#include <boost/asio/detached.hpp>

#include "quillmar/core/support/log.hpp"

namespace quillmar::desktop {
namespace {

const auto& jobs_log() {
    static const auto log = logger("quillmar_desktop::jobs");
    return log;
}

// Works through the waiting jobs, oldest first, and ends when none is left.
boost::asio::awaitable<void> ordered_jobs_run(std::shared_ptr<AppState> state) {
    for (;;) {
        OrderedJob job;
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
            co_await job.run();
        } catch (const ProgramClosing&) {
            job_dropped(job.what);
        } catch (...) {
            log_current_panic("ordered job " + job.what);
        }
    }
}

}  // namespace

void job_dropped(std::string_view what) {
    jobs_log()->debug("{} dropped: the program is closing", what);
}

void ordered_post(AppState& state, const boost::asio::any_io_executor& executor,
                  std::string_view what, std::function<boost::asio::awaitable<void>()> job) {
    bool taken = false, start = false;
    {
        auto jobs = state.ordered_jobs.lock();
        if (!state.closing.load()) {
            jobs->waiting.push_back({std::string(what), std::move(job)});
            taken = true;
            start = !std::exchange(jobs->running, true);
        }
    }
    if (!taken) {
        job_dropped(what);
        return;
    }
    if (start)
        boost::asio::co_spawn(executor, ordered_jobs_run(state.shared_from_this()),
                              boost::asio::detached);
}

void state_change_config_in_order(AppState& state, std::string_view what,
                                  std::function<void(AppConfig&)> change) {
    const std::optional<boost::asio::any_io_executor> tasks = state.task_executor.copy();
    if (!tasks) {
        if (state.closing.load())
            job_dropped(what);
        else
            state_change_config(state, change);
        return;
    }
    ordered_post(state, *tasks, what,
                 [state = state.shared_from_this(),
                  change = std::move(change)]() -> boost::asio::awaitable<void> {
                     co_await await_blocking(*state, [&] { state_change_config(*state, change); });
                 });
}

void ui_hop_post(AppState& state, std::move_only_function<void(bool run)> hop) {
    std::uint64_t id = 0;
    {
        auto hops = state.ui_hops.lock();
        if (!state.closing.load()) {
            id = ++hops->next;
            hops->waiting.emplace(id, std::move(hop));
        }
    }
    if (id == 0) {  // the program is closing; this runs on the task's own runtime
        hop(false);
        return;
    }
    ui_post([weak = state.weak_from_this(), id] {
        const std::shared_ptr<AppState> held = weak.lock();
        if (!held) return;
        std::move_only_function<void(bool run)> taken;
        {
            auto hops = held->ui_hops.lock();
            auto node = hops->waiting.extract(id);
            if (!node) return;  // let go by jobs_close
            taken = std::move(node.mapped());
        }
        taken(true);
    });
}

void jobs_close(AppState& state) {
    // Set before either list is emptied under its lock, which those who queue check it
    // under: a job or hop queued meanwhile is either emptied out here or refused there.
    state.closing.store(true);
    const std::deque<OrderedJob> dropped = std::exchange(state.ordered_jobs.lock()->waiting, {});
    auto hops = std::exchange(state.ui_hops.lock()->waiting, {});
    for (const OrderedJob& job : dropped) job_dropped(job.what);
    for (auto& [id, hop] : hops) hop(false);
}

}  // namespace quillmar::desktop

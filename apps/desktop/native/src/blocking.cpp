/*
 * Runs jobs one at a time in the order they were queued, hands single calls over to the UI thread,
 * and winds both down when the program ends. A posted job joins a list in the shared state, and
 * one coroutine works through that list for as long as it has entries. UI hops wait in a second
 * list under an id until the UI loop fetches them. Shutdown calls jobs_close first, which refuses
 * new work and keeps the queued settings changes, then jobs_settle, which waits for those changes
 * within a limit.
 */
#include "quillmar/desktop/blocking.hpp"

#include <future>
#include <string_view>
#include <vector>

#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillmar/core/support/log.hpp"

namespace quillmar::desktop {
namespace {

const auto& jobs_log() {
    static const auto log = logger("quillmar_desktop::jobs");
    return log;
}

// Counts `job` as ended, and tells the end of the program if it waits for the jobs.
void ordered_job_ended(AppState& state, const OrderedJob& job) {
    // The settings count covers a job from queueing to its end, so it is lowered here and not when
    // the job leaves the list. The promise serves one wait: it is reset once fulfilled, and
    // jobs_settle makes a new one for its next round.
    auto jobs = state.ordered_jobs.lock();
    if (job.kind == OrderedJobKind::settings) --jobs->settings;
    if (jobs->job_ended) {
        jobs->job_ended->set_value();
        jobs->job_ended.reset();
    }
}

// Works through the waiting jobs, oldest first, and ends when none is left.
boost::asio::awaitable<void> ordered_jobs_run(std::shared_ptr<AppState> state) {
    for (;;) {
        // Lives in the coroutine's frame until the job has ended, because a coroutine lambda reads
        // its captures from the closure stored in it.
        OrderedJob job;
        {
            auto jobs = state->ordered_jobs.lock();
            if (jobs->waiting.empty()) {
                // Cleared under the lock that saw the list empty: a later post finds false and
                // starts a new loop, so no job is stranded.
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
        ordered_job_ended(*state, job);
    }
}

}  // namespace

void job_dropped(std::string_view what) {
    jobs_log()->debug("{} dropped: the program is closing", what);
}

void ordered_post(AppState& state, const boost::asio::any_io_executor& executor,
                  std::string_view what, std::function<boost::asio::awaitable<void>()> job,
                  OrderedJobKind kind) {
    bool taken = false, start = false;
    {
        auto jobs = state.ordered_jobs.lock();
        if (!state.closing.load()) {
            jobs->waiting.push_back({std::string(what), std::move(job), kind});
            if (kind == OrderedJobKind::settings) ++jobs->settings;
            taken = true;
            // The exchange yields the old value: the first post finds false and starts the loop, a
            // second one finds true and just leaves its job in the list.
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
    // Without an executor nothing can be queued, so the change is made directly on the caller's
    // thread unless the program is closing.
    if (!tasks) {
        if (state.closing.load())
            job_dropped(what);
        else
            state_change_config(state, change);
        return;
    }
    ordered_post(
        state, *tasks, what,
        [state = state.shared_from_this(),
         change = std::move(change)]() -> boost::asio::awaitable<void> {
            co_await await_blocking_save(*state, [&] { state_change_config(*state, change); });
        },
        OrderedJobKind::settings);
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
    // Posts just the id, so the hop stays in the list where jobs_close can still take it. Whoever
    // removes the entry calls it, so it runs once, with true or false.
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
    // Set before either list is sorted or emptied under its lock, which those who queue check
    // it under: a job or hop queued meanwhile is either handled here or refused there.
    state.closing.store(true);
    std::deque<OrderedJob> dropped;
    {
        auto jobs = state.ordered_jobs.lock();
        std::deque<OrderedJob> kept;
        for (OrderedJob& job : jobs->waiting)
            (job.kind == OrderedJobKind::settings ? kept : dropped).push_back(std::move(job));
        jobs->waiting = std::move(kept);
    }
    auto hops = std::exchange(state.ui_hops.lock()->waiting, {});
    for (const OrderedJob& job : dropped) job_dropped(job.what);
    for (auto& [id, hop] : hops) hop(false);
}

// The patience applies to each wait, not to the sum: with 500 ms and three jobs of 400 ms each,
// this waits about 1200 ms and returns true.
bool jobs_settle(AppState& state, std::chrono::milliseconds patience) {
    for (;;) {
        std::future<void> ended;
        {
            auto jobs = state.ordered_jobs.lock();
            if (jobs->settings == 0) return true;
            ended = jobs->job_ended.emplace().get_future();
        }
        if (ended.wait_for(patience) == std::future_status::timeout) break;
    }
    // Set before the queue is emptied under its lock: a change taken from it meanwhile finds
    // it set before its write begins (`await_blocking_save`).
    state.closed.store(true);
    std::deque<OrderedJob> dropped;
    std::size_t under_way = 0;
    {
        auto jobs = state.ordered_jobs.lock();
        dropped = std::exchange(jobs->waiting, {});
        // Relies on jobs_close having left only settings jobs waiting. With a count of 3 and two
        // still queued, 1 remains under way.
        jobs->settings -= dropped.size();
        under_way = jobs->settings;
        jobs->job_ended.reset();
    }
    std::vector<std::string_view> names;
    for (const OrderedJob& job : dropped) names.push_back(job.what);
    jobs_log()->warn(
        "the end of the program stopped waiting for the settings changes after {} ms without "
        "one ending; not written: [{}]; still under way: {}",
        patience.count(), fmt::join(names, ", "), under_way);
    return false;
}

}  // namespace quillmar::desktop

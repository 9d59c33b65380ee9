/*
 * Starts coroutines on the executor held in the app state and logs exceptions that escape them.
 * The two incoming tasks finish at once without translating.
 */
#include "quillmar/desktop/incoming.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "quillmar/core/log.hpp"
#include "quillmar/core/thread.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

boost::asio::awaitable<void> incoming_translate_task(std::shared_ptr<AppState>, IncomingJob job) {
    logger("quillmar_desktop::pipeline")
        ->debug("line {}: no translation flow in this build", job.id);
    co_return;
}

boost::asio::awaitable<void> incoming_route_prime_task(std::shared_ptr<Translator>,
                                                       std::shared_ptr<AppState>,
                                                       std::shared_ptr<std::atomic<bool>>, Lang,
                                                       GameId) {
    co_return;
}

// Returns false, without calling `make`, when no executor is set. True means only that the task
// was handed over, not that it has finished. `make` is moved into co_spawn, which keeps its
// captures alive while the coroutine runs.
bool state_spawn_task(AppState& state, std::function<boost::asio::awaitable<void>()> make) {
    const auto executor = *state.task_executor.lock();
    if (!executor) return false;
    boost::asio::co_spawn(*executor, std::move(make), [](const std::exception_ptr& error) {
        if (error) log_panic("task: " + exception_text(error));
    });
    return true;
}

}  // namespace quillmar::desktop

/*
 * Stops the chat pipeline and reports its status; the handle in state.pipeline is the shared mark
 * of whether one is running.
 */
#include "quillmar/desktop/pipeline.hpp"

#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

std::string pipeline_status_to_json(const PipelineStatus& status) { return json::to_json(status); }

nlohmann::json pipeline_status_to_value(const PipelineStatus& status) {
    return json::to_value(status);
}

std::expected<void, std::string> pipeline_start(AppState&, GameId) {
    return std::unexpected("the chat pipeline is not available yet");
}

void pipeline_stop(AppState& state) {
    // The handle is moved out and the lock released before the join below, so a thread that needs
    // state.pipeline while ending does not block it. A second stop finds the slot empty and
    // returns.
    std::optional<PipelineHandle> running = std::exchange(*state.pipeline.lock(), std::nullopt);
    if (!running) return;
    running.reset();  // sets the stop flag, then joins the threads
    emit_event(state, event::Status{PipelineStatus{}});
    *state.session_log.lock() = SessionLogFile{};
}

PipelineStatus pipeline_status_snapshot(AppState& state) {
    const auto slot = state.pipeline.lock();
    return *slot ? slot->value().status->copy() : PipelineStatus{};
}

}  // namespace quillmar::desktop

// The game's window while the chat comes from its console log alone ("quillmar-window"):
// nothing captures that window then, yet the overlay must belong to it to show above it
// when the game is full-screen and holds the focus. THREADS.md says where the thread runs.
#pragma once

#include <chrono>
#include <memory>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

// How often the thread looks for the game's window.
inline constexpr std::chrono::seconds kGameWindowLookEvery{2};

// The body of "quillmar-window": looks for the window of `game` (the window finder's first
// match) every 2 s, and hands each change of the window followed to
// `overlay_keep_above_game`: another window found, or none once the followed one has closed
// (a minimised one is kept). Returns soon after a stop is requested on `stop`.
void pipeline_window_thread_main(std::shared_ptr<AppState> state, GameId game, PipelineStop stop);

}  // namespace quillmar::desktop

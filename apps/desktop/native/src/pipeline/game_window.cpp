#include "quillmar/desktop/pipeline/game_window.hpp"

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/win/window.hpp"

namespace quillmar::desktop {

void pipeline_window_thread_main(std::shared_ptr<AppState> state, GameId game, PipelineStop stop) {
    static const auto log = logger("quillmar_desktop::pipeline");
    win::WindowHandle followed = 0;
    while (!stop.stop_requested()) {
        // A window that is only minimised is kept: window managers minimise the overlay with
        // it and bring the two back together. One that closed is let go of, so that a game
        // started again is followed even where its new window gets the old one's number.
        const auto window = win::find_game_window(game);
        win::WindowHandle found = window ? window->hwnd : 0;
        if (found == 0 && followed != 0 && win::window_exists(followed)) found = followed;
        if (found != followed) {
            log->info("game window {:#x} for the overlay (console log only)", found);
            followed = found;
            overlay_keep_above_game(*state, static_cast<std::uint64_t>(found));
        }
        sleep_unless_stopped(stop, kGameWindowLookEvery);
    }
}

}  // namespace quillmar::desktop

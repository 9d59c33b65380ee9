#include "quillmar/desktop/controls/main_window.hpp"

#include "quillmar/desktop/environment.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

bool app_in_use(AppState& state) {
    const auto settings = state.config.read();  // held until the answer is known
    if (!settings->consent) return false;
    return !translation_through_gateway() || session_token().has_value();
}

void main_window_show(Shell& shell) {
    shell.unminimize("main");
    shell.show("main");
    shell.focus("main");
}

void main_window_close(Shell& shell, const std::shared_ptr<AppState>& state, std::string_view label,
                       bool tray_icon) {
    // The overlay goes through its own switch so that `overlay_shown` (the tray's item and
    // the toggle hotkey) follows it.
    if (label == "overlay" && state) {
        overlay_set_visible(*state, false);
        return;
    }
    if (label != "main") {
        shell.hide(label);
        return;
    }
    if (!state) {
        shell.quit(0);
        return;
    }
    // A hidden window comes back only through the tray icon; without one (no tray host on
    // this desktop) the program could then only be killed, so closing ends it.
    if (tray_icon && app_in_use(*state)) {
        shell.hide("main");  // the tray and every service stay
        return;
    }
    // The pipeline stops as the application ends (~ShellApp), once the loop has ended: a
    // start under way may hold its lifecycle lock through a long scan of the console log.
    shell.quit(0);
}

}  // namespace quillmar::desktop

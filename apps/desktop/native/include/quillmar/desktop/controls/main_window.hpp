// The main window as the tray, the second start and closing a window treat it: bringing it
// to the front, and whether closing it hides it into the tray or ends the program. UI
// thread, except `app_in_use`.
#pragma once

#include <memory>
#include <string_view>

#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

struct AppState;

// Whether the application is in use for this player, which makes closing the main window
// hide it rather than quit: consent recorded, and either direct providers (no
// `translation_through_gateway`) or a sign-in token. Holds the settings read lock
// throughout.
bool app_in_use(AppState& state);

// Brings the main window to the front: unminimizes, shows and focuses it. The second
// start of the program, the tray icon and the tray menu call it.
void main_window_show(Shell& shell);

// What closing a window does. For `main`: with no state, the program ends (exit code 0);
// in use with a tray icon, the window is only hidden (the icon brings it back); otherwise,
// and always without a tray icon, the program ends with exit code 0 (the pipeline stops as
// the application ends, after the loop: `~ShellApp`). The overlay is hidden as
// `overlay_set_visible` hides it; any other window is hidden.
void main_window_close(Shell& shell, const std::shared_ptr<AppState>& state, std::string_view label,
                       bool tray_icon);

}  // namespace quillmar::desktop

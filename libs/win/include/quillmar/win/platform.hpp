// Process-wide set-up of the window system, done once by the program's entry and start-up.
#pragma once

namespace quillmar::win {

// Makes the window-system library safe for threads that each use a connection of their
// own. Must run before any other call into that library, first thing in `main`.
void platform_threads_init();

// Installs the one process-wide handler of window-system errors. Errors of the platform
// layer's own connections are recorded per connection (a window that vanished mid-call
// is an ordinary outcome there, never the end of the process); errors of the UI toolkit's
// connection `toolkit_display` go to the handler the toolkit installed, so its own error
// traps keep working. Call right after the toolkit opened its display; calling again
// only updates the toolkit's connection. The platform layer installs the handler by
// itself (with no toolkit connection) when it opens its first connection before this.
void platform_errors_install(void* toolkit_display);

}  // namespace quillmar::win

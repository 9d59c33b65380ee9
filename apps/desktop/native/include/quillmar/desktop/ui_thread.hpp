// The UI thread (the GTK thread) as every part of the native side reaches it. The shell's
// toolkit backend implements these: the thread that creates the shell is the UI thread.
#pragma once

#include <chrono>
#include <functional>

namespace quillmar::desktop {

// Runs `task` on the UI thread: at once when called there (or before any shell was
// created), else queued to the UI loop.
void ui_post(std::function<void()> task);

// Runs `task` on the UI thread once `delay` has passed. UI thread. Nothing runs while the UI
// loop does not.
void ui_post_after(std::chrono::milliseconds delay, std::function<void()> task);

// Whether the calling thread is the UI thread (the one that creates the shell).
bool ui_thread_is_current();

}  // namespace quillmar::desktop

// Window requests beyond the shell's own show/hide/focus, for the overlay and the tray
// window, and the geometry of other programs' windows and of the monitors. Positions and
// sizes are physical pixels. UI thread only. A request on a window the shell does not
// have, or one the toolkit refuses, does nothing and answers false or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmar/desktop/shell/shell.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

// The shell that is the state's application handle; none where the state has no shell.
inline Shell* app_shell(AppState& state) {
    return dynamic_cast<Shell*>(state.app.get());
}

// Runs `work` with the state and its shell on the UI thread: in place when called there,
// else posted, holding the state only weakly. Nothing happens without a shell.
template <class F>
void on_ui(AppState& state, F work) {
    if (!app_shell(state)) return;
    ui_post([weak = state.weak_from_this(), work = std::move(work)]() mutable {
        if (auto held = weak.lock())
            if (Shell* shell = app_shell(*held)) work(*held, *shell);
    });
}

bool native_window_set_position(Shell& shell, std::string_view label, PhysicalPoint at);
bool native_window_set_size(Shell& shell, std::string_view label, std::uint32_t width,
                            std::uint32_t height);
// The window's outer rectangle; nothing before the window was first shown.
std::optional<PhysicalRect> native_window_outer_rect(const Shell& shell, std::string_view label);
// Centres the window in the work area of the monitor it is on (else the primary one).
bool native_window_center(Shell& shell, std::string_view label);
// Raises the window and gives it the keyboard focus, asking with `event_time`, the server
// time of the input that asked for it (0: now).
bool native_window_present(Shell& shell, std::string_view label, std::uint32_t event_time);
// Lets every mouse event through to the windows below (an empty input shape), or not.
bool native_window_set_click_through(Shell& shell, std::string_view label, bool through);
// Never takes the keyboard focus, neither when shown nor when clicked.
bool native_window_set_no_activate(Shell& shell, std::string_view label);
// Puts the window above every other one and asks the window manager to keep it there.
bool native_window_assert_topmost(Shell& shell, std::string_view label);
// Makes the window one that belongs to the top-level window `owner` of another program (a
// native handle): window managers keep such a window above its owner, also when the owner
// is full-screen and holds the focus, where they stack it above every window kept on top.
// 0 lets the owner go. The window takes no focus from its owner by this.
bool native_window_set_owner(Shell& shell, std::string_view label, std::uint64_t owner);
// Screen capture cannot be told to leave a window out on X11: the request does nothing.
inline void native_window_set_capture_excluded(Shell&, std::string_view, bool) {}
// Rounded corners and a coloured border need the window manager's cooperation on X11,
// which no protocol offers: the request does nothing.
inline void native_window_apply_frame_style(Shell&, std::string_view) {}

// Cuts the window to `rects` (its bounding region; the input region, which X bounds by it,
// follows), an empty list leaving nothing of it on screen, or gives it its whole rectangle
// back with nothing.
bool native_window_set_shape(Shell& shell, std::string_view label,
                             std::optional<std::span<const PageRect>> rects);

// Whether a compositing manager runs on the default screen, which it tells by owning the
// screen's `_NET_WM_CM_S<n>` selection.
bool native_compositing();
// Calls `changed` on the UI loop whenever a compositing manager starts or stops. One
// listener for the process; a later call replaces it.
void native_on_compositing_change(void (*changed)());

// Runs `on_focus_lost` whenever the window loses the keyboard focus.
void native_window_on_focus_lost(Shell& shell, std::string_view label,
                                 std::function<void()> on_focus_lost);

// The monitors; nothing when they cannot be listed.
std::optional<std::vector<MonitorInfo>> native_monitors();

// The rectangle of any top-level window by its native handle; nothing when there is no
// such window.
std::optional<PhysicalRect> native_foreign_window_rect(std::uint64_t handle);

// Calls `restacked` on the UI loop, once for a burst of changes, after a top-level window
// was mapped or restacked (menus and tooltips, which go away by themselves, do not count).
// One watch at a time: a new call replaces it, an empty function ends it. Between changes
// it costs nothing: no timer, no wake-up.
void native_window_watch_stacking(std::function<void()> restacked);

// The stacking of the shown top-level windows (not menus or tooltips) as it concerns one of
// them: whether one stacked above it overlaps its rectangle, the order of them all, bottom
// to top, as one number (the same order gives the same number), and whether the window
// itself was mapped, moved or restacked since the last look, as far as the stacking watch
// saw (`native_window_watch_stacking`).
struct StackingLook {
    bool covered = false;
    std::uint64_t order = 0;
    bool moved = false;
};
// Nothing when the window is not shown.
std::optional<StackingLook> native_window_stacking(Shell& shell, std::string_view label);

}  // namespace quillmar::desktop

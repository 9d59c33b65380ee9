// The overlay window: the translated chat drawn above the game.
//
// Outside edit mode it never takes the focus and lets every mouse event through to the
// window below (an empty input shape); in edit mode the player moves and resizes it and
// leaving edit mode stores its geometry. It belongs to the game window the pipeline reads,
// which keeps it above that window also when the game is full-screen and holds the focus;
// without one it is kept above the other windows. While it is shown a window that goes
// above it and overlaps it makes it go back on top, without fighting the window manager or
// another program over the place. Until the player has placed it, it follows the game's
// chat region.
//
// Positions and sizes are physical pixels: root-window pixels, the toolkit's logical
// pixels times the monitor scale.
//
// Threads: every operation may be called from any thread; the window work is posted to
// the UI thread (run in place when called there). The settings lock is held only to copy
// values or for a short update, never across a window request. Missing windows and
// refused window requests are ignored.
//
// Without a compositing manager the window is cut to the lines and the notice its page shows,
// and to nothing while it shows none; in edit mode it keeps its whole rectangle for the frame
// and the handles (see window_shape.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/settings.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

struct AppState;

// ---- geometry rules (pure) ----

// The smallest size the overlay starts with.
inline constexpr std::uint32_t kOverlayMinWidth = 200;
inline constexpr std::uint32_t kOverlayMinHeight = 80;
// Gap between the chat region and an overlay placed to its right.
inline constexpr std::int32_t kOverlayGap = 12;
// Width assumed when the overlay's own width cannot be read.
inline constexpr std::int32_t kOverlayAssumedWidth = 560;
// How long the hotkey notice stays.
inline constexpr std::uint64_t kOverlayKeysNoticeMs = 8000;

// Whether a stored overlay rectangle is still visible enough to be used: some monitor
// (its whole area) shows at least 80 pixels of it across and 40 down.
bool overlay_rect_on_screen(std::int32_t x, std::int32_t y, std::uint32_t width,
                            std::uint32_t height, std::span<const PhysicalRect> monitors);

// Where the overlay goes beside the chat region of a game window (`game` is the window's
// rectangle): right of the region with a 12-pixel gap when it fits inside the game
// window, else on the region's left edge; level with the region's top.
PhysicalPoint overlay_follow_position(const PhysicalRect& game, const RoiFrac& region,
                                      std::int32_t overlay_width);

// When the keep-on-top watch raises the overlay. Asked at each look at the stacking of the
// shown windows (`covered`: whether one that overlaps the overlay is above it; `order`:
// their order as one number; `moved`: whether the overlay itself was restacked or moved
// since the last look; `now_ms`: a monotonic clock), it answers whether to raise it:
// - only while it is covered;
// - not from an order a raise was asked from when neither another order nor a move of the
//   overlay was seen since: that raise did not change the stacking (a window manager that
//   keeps a dock or a focused full-screen window above), and it is not repeated until
//   something else changes it;
// - a raise undone (the order went back to the one raised from) is repeated once; undone
//   again within 2 s of that, another program keeps its window on top, and the overlay
//   gives way until the stacking changes otherwise, so that the two never take turns.
class OverlayRaiseGate {
  public:
    bool should_raise(bool covered, std::uint64_t order, bool moved, std::uint64_t now_ms);

  private:
    std::optional<std::uint64_t> from_;  // the order the last raise was asked from
    bool changed_since_ = false;         // another order was seen since that raise
    std::uint64_t raised_at_ = 0;
    bool repeated_ = false;  // the last raise answered an undone one within 2 s
};
inline constexpr std::uint64_t kOverlayGiveWayMs = 2000;

// The display form of a hotkey combo: each "+"-separated part trimmed and its first
// character upper-cased ("ctrl + shift+f1" -> "Ctrl+Shift+F1").
std::string hotkey_display_form(std::string_view combo);

// ---- operations ----

// Start-up: makes the hidden overlay click-through and non-activating, sizes it, places it
// at the stored position when that is still on screen (else forgets the position in
// memory) and starts the keep-on-top timer. Does nothing without the window.
void overlay_setup(const std::shared_ptr<AppState>& state);

// Shows or hides the overlay and records it in `overlay_shown`.
void overlay_set_visible(AppState& state, bool visible);

// Called on the UI thread whenever `overlay_shown` changed, after the window was shown or
// hidden: the tray's menu follows it (the tray sets it when its icon is made). One listener
// for the process, as there is one tray icon; none at first.
using OverlayShownListener = void (*)(AppState& state);
void overlay_on_shown_change(OverlayShownListener listener);

// Shows a hidden overlay or hides a shown one, with an info toast; when shown, also the
// notice of the two overlay hotkeys.
void overlay_toggle(AppState& state);

// The notice naming the edit and toggle hotkeys, for 8 s.
void overlay_keys_notice(AppState& state);

// Switches edit mode. On: shows the overlay and lets it take the mouse. Off: click-through
// again, and its outer position and size are stored in the settings, saved and announced
// with config_changed, as an ordered job (`state_change_config_in_order`) after the saves
// asked for before. Either way then sends overlay_edit.
void overlay_set_editing(AppState& state, bool editing);

// After the settings were saved: capture exclusion, and hides the overlay when disabled.
void overlay_apply_config(AppState& state);

// The overlay's page went with its web process, or has loaded again (the shell's
// `PageChange`). While it is away the window is hidden and cut to nothing: it would go on
// showing lines that no longer fade, over the game. Back, it shows again if it is meant to
// be shown (`overlay_shown` is left as it is meanwhile), and in edit mode if it is in it.
void overlay_page_lost(AppState& state);
void overlay_page_back(AppState& state);

// Places the overlay beside the chat region of the game window `game_window` (a native
// window handle), unless the player has placed it, and keeps it above that window as
// `overlay_keep_above_game` does. A window that is gone changes nothing. Nothing is saved.
void overlay_follow_game(AppState& state, std::uint64_t game_window, const RoiFrac& region);

// Makes the overlay belong to the game window `game_window` the pipeline reads (a native
// window handle): it then shows above that window also while the game is full-screen and
// holds the focus, where window managers stack the game above every window kept on top.
// 0 (no game window known, a stopped pipeline): it is kept above the others. Moves nothing.
void overlay_keep_above_game(AppState& state, std::uint64_t game_window);

}  // namespace quillmar::desktop

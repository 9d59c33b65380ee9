// The game window finder: the visible top-level windows with title, class, process and
// rectangle, and which of the three games each one is.
//
// On X11 the list comes from the window manager's stacking list when there is one, else
// from the root window's children (no window manager), in both cases topmost first. The
// rectangle is the client area in root coordinates, without the window manager's frame:
// the captured pixels and the overlay placement use the same rectangle. Each call opens a
// connection of its own, so any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/support/record.hpp"

namespace quillmar::win {

// A native top-level window (an X window id); 0 is no window.
using WindowHandle = std::int64_t;

struct WindowRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;
    bool operator==(const WindowRect&) const = default;
};

struct WindowInfo {
    WindowHandle hwnd = 0;
    std::string title;       // as read, not trimmed; ill-formed UTF-8 reads as U+FFFD
    std::string class_name;  // "class" in JSON
    std::uint32_t pid = 0;   // 0 when the owning process cannot be told
    WindowRect rect;
    std::optional<GameId> game;
    bool operator==(const WindowInfo&) const = default;
};

std::string window_info_to_json(const WindowInfo& info);

// The visible, not minimised top-level windows with a title that is not blank and a size
// of at least 50 × 50, topmost first, each with the game it is recognised as. Windows
// whose attributes cannot be read (gone meanwhile) are left out; no display gives an
// empty list. Never fails.
std::vector<WindowInfo> enumerate_windows();

// The first window of `enumerate_windows` recognised as `game`, or none.
std::optional<WindowInfo> find_game_window(GameId game);
// The first window of `enumerate_windows` recognised as any game, or none.
std::optional<WindowInfo> find_any_game_window();

// Whether a window of this title and class belongs to the game: the trimmed title equals
// one of the game's titles (ASCII case ignored), or the class is one of the game's classes
// (ASCII case ignored) and the trimmed title, with ASCII letters lower-cased, contains the
// game's keyword.
bool game_window_matches(const GameInfo& game, std::string_view title, std::string_view class_name);

// ---- the window in front ----
// On X11 "in front" means holding the keyboard focus: pasted keys go there.

// The window the player types into: the window manager's active window when the root
// window carries `_NET_ACTIVE_WINDOW`, else the top-level window that holds the input
// focus. 0 when there is none (or no display).
WindowHandle foreground_window();

// Whether `window` still names a window on the display.
bool window_exists(WindowHandle window);

// Asks for `window` to come to the front with the keyboard focus: a `_NET_ACTIVE_WINDOW`
// request carrying `event_time` (the server time of the player's input that asked for it,
// 0 when unknown) when a window manager keeps that property, else raising the window and
// giving it the focus directly. False when the window is gone or the request failed; a
// window manager may still refuse, which only `foreground_window` tells.
bool window_activate(WindowHandle window, std::uint32_t event_time);

}  // namespace quillmar::win

namespace quillmar::json {

template <>
struct RecordInfo<win::WindowRect> {
    static constexpr std::string_view name = "WindowRect";
    static constexpr auto fields = std::tuple{
        field("x", &win::WindowRect::x),
        field("y", &win::WindowRect::y),
        field("w", &win::WindowRect::w),
        field("h", &win::WindowRect::h),
    };
};

template <>
struct RecordInfo<win::WindowInfo> {
    static constexpr std::string_view name = "WindowInfo";
    static constexpr auto fields = std::tuple{
        field("hwnd", &win::WindowInfo::hwnd),        field("title", &win::WindowInfo::title),
        field("class", &win::WindowInfo::class_name), field("pid", &win::WindowInfo::pid),
        field("rect", &win::WindowInfo::rect),        field("game", &win::WindowInfo::game),
    };
};

}  // namespace quillmar::json

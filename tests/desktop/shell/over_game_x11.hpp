// The scene of the tests of what the overlay and the composer leave on the screen over a game:
// a window of one colour standing for the game, the application over it, and what the screen
// shows of them.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// clang-format off
// Before the X11 headers, whose macros (Status, None) would break these.
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "test_window.hpp"
#include "window_x11_support.hpp"
#include "compositor_x11.hpp"
#include "window_manager_x11.hpp"
// clang-format on

#include <X11/Xutil.h>  // after the headers above, whose names its macros would break

namespace quillmar::desktop::testing {

using namespace std::chrono_literals;

// The game's colour: nothing of ours is drawn where the root window shows it.
inline constexpr std::uint32_t kGame = 0x2e8b57;

// The screen's pixels inside `area` (root coordinates) that differ from the game's colour,
// and among them those not near any of `kept` (rectangles relative to `area`).
struct Drawn {
    int total = -1;
    int outside = -1;
};

inline Drawn drawn_over_game(const Box& area, const std::vector<Box>& kept = {}) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return {};
    Drawn drawn;
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y,
                                  area.width, area.height, AllPlanes, ZPixmap)) {
        drawn = {0, 0};
        for (int y = 0; y < area.height; ++y)
            for (int x = 0; x < area.width; ++x) {
                if ((XGetPixel(image, x, y) & 0xffffff) == kGame) continue;
                ++drawn.total;
                if (std::ranges::none_of(kept, [&](const Box& b) { return b.near(x, y); }))
                    ++drawn.outside;
            }
        XDestroyImage(image);
    }
    XCloseDisplay(display);
    return drawn;
}

inline FeedItem line_item(std::uint64_t id, std::string text) {
    return {.id = id,
            .source = "ocr",
            .game = GameId::dota2,
            .channel = ChatChannel::all,
            .speaker = "Vovan",
            .text = std::move(text),
            .lang = Lang::ru,
            .overlay = true,
            .ts = 1765944000000};
}

inline void show_line(AppState& state, std::uint64_t id, std::string original, std::string text) {
    emit_event(state, event::Line{line_item(id, std::move(original))});
    emit_event(state, event::Translated{id, std::move(text), "mock", 10, 20, {}, {}, {}, false});
}

// The game under everything, the application on top with its overlay shown at 60,400
// (560 x 300, its first place).
struct OverGame {
    explicit OverGame(const std::string& overlay_json)
        : app(fmt::format(R"({{"version":6,"ui_lang":"en","user_lang":"en","overlay":{}}})",
                          overlay_json)) {}
    void show_overlay() {
        overlay_setup(app.state_handle());
        overlay_set_visible(app.state(), true);
        ASSERT_TRUE(pump_until([&] { return x_viewable(overlay()); }, 10s));
    }
    std::uint64_t overlay() { return app.shell().native_handle("overlay"); }
    Box overlay_area() {
        const WindowGeometry g = x_window_geometry(overlay());
        return {g.x, g.y, g.width, g.height};
    }

    quillmar::test::TestWindow game{{.width = 1920, .height = 1080, .color = kGame}};
    RunningApp app;
};

}  // namespace quillmar::desktop::testing

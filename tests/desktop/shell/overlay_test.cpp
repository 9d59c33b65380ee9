// The overlay's geometry rules and the display form of hotkey combos.
#include "quillmar/desktop/shell/overlay.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillmar::desktop {
namespace {

TEST(OverlayGeometry, StoredRectangleMustKeepEnoughOnAMonitor) {
    const std::vector<PhysicalRect> one{{0, 0, 1920, 1080}};
    const std::vector<PhysicalRect> two{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
    struct Case {
        std::int32_t x, y;
        std::uint32_t w, h;
        const std::vector<PhysicalRect>* monitors;
        bool on_screen;
    };
    const Case cases[] = {
        {1840, 400, 560, 300, &one, true},   // 80 pixels across still show
        {1870, 400, 560, 300, &one, false},  // 50 pixels are too few
        {-480, 400, 560, 300, &one, true},   // 80 pixels on the left edge
        {-481, 400, 560, 300, &one, false},
        {100, 1040, 560, 300, &one, true},  // 40 pixels down
        {100, 1041, 560, 300, &one, false},
        {100, -260, 560, 300, &one, true},
        {100, -261, 560, 300, &one, false},
        {2500, -100, 560, 300, &two, true},    // on the second monitor only
        {3300, 400, 560, 300, &two, false},    // right of both
        {100, 100, 560, 300, nullptr, false},  // no monitor at all
    };
    for (const Case& c : cases) {
        const std::span<const PhysicalRect> monitors =
            c.monitors ? std::span<const PhysicalRect>(*c.monitors)
                       : std::span<const PhysicalRect>();
        EXPECT_EQ(overlay_rect_on_screen(c.x, c.y, c.w, c.h, monitors), c.on_screen)
            << c.x << "," << c.y << " " << c.w << "x" << c.h;
    }
}

TEST(OverlayGeometry, FollowsTheChatRegion) {
    struct Case {
        PhysicalRect game;
        RoiFrac region;
        std::int32_t overlay_width;
        PhysicalPoint expected;
    };
    const Case cases[] = {
        // Right of the region: 1344 + 12 + 560 = 1916 fits in 1920.
        {{0, 0, 1920, 1080}, {0.28f, 0.42f, 0.42f, 0.3f}, 560, {1356, 453}},
        // 600 wide does not fit: on the region's left edge.
        {{0, 0, 1920, 1080}, {0.28f, 0.42f, 0.42f, 0.3f}, 600, {537, 453}},
        // Exactly fitting: 1344 + 12 + 564 = 1920.
        {{0, 0, 1920, 1080}, {0.28f, 0.42f, 0.42f, 0.3f}, 564, {1356, 453}},
        // A game window elsewhere on the desktop.
        {{100, 50, 1280, 720}, {0.0f, 0.5f, 0.25f, 0.3f}, 560, {432, 410}},
        // A region above the window's top edge stays level with the window.
        {{0, 100, 1920, 1080}, {0.1f, -0.2f, 0.2f, 0.3f}, 560, {588, 100}},
        // Not-a-number fractions count as 0.
        {{0, 0, 1920, 1080}, {std::nanf(""), std::nanf(""), 0.2f, 0.3f}, 560, {12, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(overlay_follow_position(c.game, c.region, c.overlay_width), c.expected)
            << c.game.x << "," << c.game.y << " width " << c.overlay_width;
}

TEST(OverlayGeometry, HotkeyDisplayForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"ctrl+alt+e", "Ctrl+Alt+E"},
        {"ctrl + shift+f1", "Ctrl+Shift+F1"},
        {"", ""},
        {"ctrl++e", "Ctrl++E"},
        {" alt +", "Alt+"},
        {"ß+ärger", "SS+Ärger"},  // full upper-casing may give several characters
        {"Ctrl+ALT+x", "Ctrl+ALT+X"},
    };
    for (const auto& [combo, shown] : cases) EXPECT_EQ(hotkey_display_form(combo), shown) << combo;
}

// The keep-on-top watch's answers to a run of looks at the stacking, each a covered flag,
// an order, whether the overlay itself moved since the last look, and a time: what a window
// manager or another program does in between shows only in the next look.
TEST(OverlayRaiseGate, RaisesOnlyWhatChangesTheStackingAndNeverTakesTurns) {
    struct Look {
        bool covered;
        std::uint64_t order;
        bool moved;
        std::uint64_t at_ms;
        bool raise;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    // A, B, C: three orders; the overlay is on top in B.
    constexpr std::uint64_t A = 1, B = 2, C = 3;
    const Case cases[] = {
        {"a window over it is answered, and again whenever it comes back later",
         {{true, A, false, 0, true},
          {false, B, true, 50, false},
          {true, A, false, 5000, true},
          {false, B, true, 5050, false},
          {true, C, false, 9000, true}}},
        {"nothing that only lies above it without overlapping it",
         {{false, A, false, 0, false}, {false, C, false, 100, false}}},
        {"a raise the window manager did not carry out (a dock, a focused full-screen game) is "
         "not repeated while the order stays",
         {{true, A, false, 0, true},
          {true, A, false, 50, false},
          {true, A, false, 100, false},
          {true, A, false, 9000, false},
          {true, C, false, 9050, true},
          {true, C, false, 9100, false}}},
        {"a raise undone at once is repeated once; undone again, it gives way to the other "
         "program",
         {{true, A, false, 0, true},
          {false, B, true, 50, false},
          {true, A, false, 100, true},
          {false, B, true, 150, false},
          {true, A, false, 200, false},
          {true, A, false, 1000, false},
          {true, A, false, 60000, true}}},
        {"undone before the watch looked, the raise shows as the overlay's move",
         {{true, A, false, 0, true},
          {true, A, true, 50, true},
          {true, A, true, 100, false},
          {true, A, true, 3000, true}}},
        {"undone only now and then, each time is answered",
         {{true, A, false, 0, true},
          {false, B, true, 50, false},
          {true, A, false, 3000, true},
          {false, B, true, 3050, false},
          {true, A, false, 6000, true}}},
        {"a raise that moved it up but not past everything is followed by one more",
         {{true, A, false, 0, true}, {true, C, true, 50, true}, {true, C, false, 100, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverlayRaiseGate gate;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            const Look& look = c.looks[i];
            EXPECT_EQ(gate.should_raise(look.covered, look.order, look.moved, look.at_ms),
                      look.raise)
                << "look " << i;
        }
    }
}

}  // namespace
}  // namespace quillmar::desktop

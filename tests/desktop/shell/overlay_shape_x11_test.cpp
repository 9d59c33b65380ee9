// What the overlay and the composer leave on the screen over a game, under no compositing
// manager, xcompmgr and picom, with the real pages in the application's web views. Without
// a compositing manager a see-through window cannot be see-through: the overlay is then cut
// to the line cards its page shows (the X Shape extension's bounding region) and shows
// nothing while it has none; a compositing manager that starts or stops while the program
// runs switches it between the two; a closed composer leaves the game as it was.
//
// The screen is read as the player sees it, from the root window over a window of one colour
// that stands for the game. Where a compositing manager runs, that is the picture it paints;
// where none runs, this X server leaves its 32-bit windows out of the root's picture, and the
// window's shape, within which the server shows it, stands for what it covers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillmar/desktop/reply/reply.hpp"
#include "over_game_x11.hpp"  // after the application's headers: it brings Xlib

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateServers);

std::vector<Box> whole(std::uint64_t xid) {
    const WindowGeometry g = x_window_geometry(xid);
    return {Box{0, 0, g.width, g.height}};
}

class UnderEachCompositor : public ::testing::TestWithParam<std::string> {};

// Cut to its cards without a compositing manager, whole and see-through with one: either way
// nothing of it covers the game but the lines it shows, and nothing at all once they are gone.
// Without a compositing manager the X server shows a window exactly within its bounding
// region, which the test reads; with one, the test reads the picture the manager paints.
TEST_P(UnderEachCompositor, TheOverlayCoversTheGameOnlyWithItsLines) {
    const Compositor compositor(GetParam());
    ASSERT_TRUE(compositor.ready()) << compositor.output();
    const bool cut = GetParam().empty();
    OverGame over(R"({"fade_secs":3})");
    ASSERT_TRUE(over.app.app);
    over.show_overlay();
    const std::uint64_t overlay = over.overlay();
    const Box area = over.overlay_area();
    ASSERT_EQ(area, (Box{60, 400, 560, 300}));
    // Nothing of the window shows: an empty shape, or, composited, the game alone.
    const auto shows_nothing = [&] {
        return cut ? pump_until([&] { return shape_of(overlay, ShapeBounding).empty(); }, 30s)
                   : screen_until([&] { return drawn_over_game(area).total == 0; }, 30s);
    };

    EXPECT_TRUE(shows_nothing()) << "an overlay without lines covers the game";
    // The program may hear of a compositing manager that has just started a moment later.
    if (!cut) {
        EXPECT_TRUE(pump_until([&] { return shape_of(overlay, ShapeBounding) == whole(overlay); }, 30s))
            << "a composited overlay keeps its whole rectangle";
    }

    // Two lines: two cards near the bottom, each a box of its own, and nothing else.
    show_line(over.app.state(), 1, "мид не ходи", "Don't go mid");
    show_line(over.app.state(), 2, "там трое", "There are three of them");
    if (cut) {
        std::vector<Box> cards;
        ASSERT_TRUE(pump_until(
            [&] { return (cards = shape_of(overlay, ShapeBounding)).size() >= 2; }, 30s));
        for (const Box& card : cards) {
            SCOPED_TRACE(::testing::PrintToString(card));
            EXPECT_GE(card.x, 0);
            EXPECT_LE(card.x + card.width, area.width);
            EXPECT_GT(card.y, area.height / 2);
            EXPECT_LE(card.y + card.height, area.height);
            EXPECT_LT(card.height, 60);
        }
        // Click-through as ever: the input region is empty.
        EXPECT_THAT(shape_of(overlay, ShapeInput), ::testing::IsEmpty());
    } else {
        EXPECT_TRUE(screen_until([&] { return drawn_over_game(area).total > 500; }, 30s))
            << "the lines are not on the screen";
        EXPECT_EQ(shape_of(overlay, ShapeBounding), whole(overlay));
    }

    // The lines fade: nothing stays over the game.
    EXPECT_TRUE(shows_nothing()) << "the faded lines stay over the game: "
                                 << ::testing::PrintToString(shape_of(overlay, ShapeBounding));

    // Edit mode shows the whole window, its frame and handles; leaving it cuts it again.
    overlay_set_editing(over.app.state(), true);
    EXPECT_TRUE(pump_until([&] { return shape_of(overlay, ShapeBounding) == whole(overlay); }, 20s));
    if (!cut) {
        EXPECT_TRUE(screen_until([&] { return drawn_over_game(area).total > area.width * 2; }, 20s))
            << "the edit frame is not on the screen";
    }
    overlay_set_editing(over.app.state(), false);
    EXPECT_TRUE(shows_nothing()) << "the edit frame stays over the game: "
                                 << ::testing::PrintToString(shape_of(overlay, ShapeBounding));
}

// The composer closes (as a sent reply or Escape closes it) and the game shows again where
// it was: no box stays behind.
TEST_P(UnderEachCompositor, TheComposerLeavesNothingBehindWhenItCloses) {
    const Compositor compositor(GetParam());
    ASSERT_TRUE(compositor.ready()) << compositor.output();
    OverGame over("{}");
    ASSERT_TRUE(over.app.app);
    Shell& shell = over.app.shell();
    // The main window, shown at start, stands where the composer opens.
    shell.hide("main");
    ASSERT_TRUE(pump_until([&] { return !x_viewable(shell.native_handle("main")); }, 20s));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        composer_show(over.app.state_handle(), 0);
        const std::uint64_t composer = shell.native_handle("composer");
        ASSERT_TRUE(pump_until([&] { return x_viewable(composer); }, 20s));
        const WindowGeometry g = x_window_geometry(composer);
        const Box area{g.x, g.y, g.width, g.height};
        if (!GetParam().empty()) {
            ASSERT_TRUE(screen_until([&] { return drawn_over_game(area).total > 20000; }, 60s))
                << "the composer is not on the screen";
        }
        composer_hide(over.app.state(), false);
        EXPECT_TRUE(pump_until([&] { return !x_viewable(composer); }, 20s));
        EXPECT_TRUE(screen_until([&] { return drawn_over_game(area).total == 0; }, 20s))
            << "the closed composer stays over the game: " << drawn_over_game(area).total;
    }
}

INSTANTIATE_TEST_SUITE_P(Compositors, UnderEachCompositor,
                         ::testing::Values("", "xcompmgr", "picom"), program_or_none);

// A compositing manager that starts while the overlay shows its lines makes the window whole
// and see-through; when it stops, the window is cut to its lines again.
TEST(OverlayShape, FollowsACompositorStartingAndStopping) {
    OverGame over(R"({"fade_secs":0})");
    ASSERT_TRUE(over.app.app);
    over.show_overlay();
    const std::uint64_t overlay = over.overlay();
    const Box area = over.overlay_area();
    show_line(over.app.state(), 1, "мид не ходи", "Don't go mid");
    std::vector<Box> cards;
    ASSERT_TRUE(pump_until(
        [&] {
            cards = shape_of(overlay, ShapeBounding);
            return !cards.empty() && cards != whole(overlay);
        },
        30s));

    Compositor compositor("xcompmgr");
    ASSERT_TRUE(compositor.ready()) << compositor.output();
    EXPECT_TRUE(pump_until([&] { return shape_of(overlay, ShapeBounding) == whole(overlay); }, 20s))
        << "a compositing manager started and the overlay stays cut";
    EXPECT_TRUE(screen_until([&] { return drawn_over_game(area).total > 500; }, 20s));
    EXPECT_EQ(drawn_over_game(area, cards).outside, 0) << "composited, the overlay covers the game";

    ASSERT_TRUE(compositor.stop());
    EXPECT_TRUE(pump_until([&] { return shape_of(overlay, ShapeBounding) == cards; }, 20s))
        << "the compositing manager stopped and the overlay is not cut to its line";
}

}  // namespace
}  // namespace quillmar::desktop

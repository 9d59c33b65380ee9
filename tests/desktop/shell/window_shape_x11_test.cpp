// What the player sees of the composer and of the overlay's lines when nothing composites
// the screen (under no window manager and under openbox), and of the composer under
// xcompmgr, with the real pages in the application's web views over a window of one colour
// that stands for the game.
//
// Without a compositing manager the X server shows a see-through window as it is painted,
// alpha left out, within its shape: a pixel the page left see-through shows black, a pixel
// it painted half see-through shows darkened. Each pixel the window's shape holds must then
// be painted opaque in the window's own picture, at every moment the test looks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmar/desktop/reply/reply.hpp"
#include "over_game_x11.hpp"  // after the application's headers: it brings Xlib

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// The child of the root window that holds `xid`: the window itself, or the window manager's
// frame round it.
std::uint64_t top_level_of(std::uint64_t xid) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    for (int depth = 0; depth < 8; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, xid, &root, &parent, &children, &count)) return xid;
        if (children) XFree(children);
        if (parent == root || parent == 0) return xid;
        xid = parent;
    }
    return xid;
}

// What the window's shape holds and how much of it its picture leaves see-through, read while
// the UI loop stands still. Read from its top-level window, the picture the X server shows:
// under a window manager, the frame, cut as the window is.
struct ShapeSeen {
    int held = 0;     // pixels of the window the shape holds
    int unpainted = 0;  // among them, those not painted opaque
    std::vector<Box> shape;
};

ShapeSeen shape_seen(std::uint64_t window) {
    ShapeSeen seen;
    const std::uint64_t xid = top_level_of(window);
    seen.shape = shape_of(xid, ShapeBounding);
    GdkPixbuf* pixels = x_window_pixels(xid);
    if (!pixels) return seen;
    const int width = gdk_pixbuf_get_width(pixels), height = gdk_pixbuf_get_height(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const bool alpha = gdk_pixbuf_get_n_channels(pixels) == 4;
    EXPECT_TRUE(alpha) << "the window has no alpha channel to read";
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    // The shape's rectangles are disjoint, as the server gives them.
    for (const Box& b : seen.shape)
        for (int y = std::max(0, b.y); y < std::min(height, b.y + b.height); ++y)
            for (int x = std::max(0, b.x); x < std::min(width, b.x + b.width); ++x) {
                ++seen.held;
                if (alpha && data[y * stride + x * 4 + 3] < 250) ++seen.unpainted;
            }
    g_object_unref(pixels);
    return seen;
}

// Looks at the window every 40 ms until `enough` holds of what was seen (or `timeout`
// passes): the most pixels the shape ever held that were not painted opaque, and the last
// look.
struct Watched {
    int worst_unpainted = 0;
    ShapeSeen worst;  // the look with the most of them
    std::chrono::milliseconds longest_dark{0};  // the longest spell of looks with any of them
    ShapeSeen last;
    bool ended = false;
};

Watched watch_shape(std::uint64_t xid, const std::function<bool(const ShapeSeen&)>& enough,
                    std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    Watched watched;
    auto next = Clock::now();
    std::optional<Clock::time_point> dark_since;
    const auto spell_ends = [&] {
        if (dark_since)
            watched.longest_dark = std::max(watched.longest_dark,
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *dark_since));
        dark_since.reset();
    };
    watched.ended = pump_until(
        [&] {
            if (Clock::now() < next) return false;
            next = Clock::now() + 40ms;
            gdk_display_sync(gdk_display_get_default());
            watched.last = shape_seen(xid);
            if (watched.last.unpainted > watched.worst_unpainted) {
                watched.worst_unpainted = watched.last.unpainted;
                watched.worst = watched.last;
            }
            if (watched.last.unpainted == 0)
                spell_ends();
            else if (!dark_since)
                dark_since = Clock::now();
            return enough(watched.last);
        },
        timeout);
    spell_ends();
    return watched;
}

// The composer over the game, the main window (shown at start where the composer opens)
// out of the way.
struct ComposerOverGame : OverGame {
    ComposerOverGame() : OverGame("{}") {}
    std::uint64_t open() {
        Shell& shell = app.shell();
        shell.hide("main");
        EXPECT_TRUE(pump_until([&] { return !x_viewable(shell.native_handle("main")); }, 10s));
        composer_show(app.state_handle(), 0);
        const std::uint64_t composer = shell.native_handle("composer");
        EXPECT_TRUE(pump_until([&] { return x_viewable(composer); }, 20s));
        return composer;
    }
};

// Under no window manager and under openbox, which frames the window and keeps of it only
// what lies within its shape.
class UnderEachWindowManager : public ::testing::TestWithParam<std::string> {};

// Without a compositing manager the composer is cut to its card, round corners and all: no
// black frame round it, no black corners, from the moment it shows, and again when it opens
// a second time.
TEST_P(UnderEachWindowManager, WithoutACompositorOnlyTheComposersPaintedCardShows) {
    const WindowManager manager(GetParam());
    ASSERT_TRUE(manager.ready()) << manager.output();
    ComposerOverGame over;
    ASSERT_TRUE(over.app.app);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t composer = over.open();
        const WindowGeometry g = x_window_geometry(composer);
        // The card: the window less the 8 px the page leaves round it.
        const int card = (g.width - 16) * (g.height - 16);
        const Watched watched = watch_shape(
            composer,
            [&](const ShapeSeen& seen) { return seen.held > card * 95 / 100 && seen.held <= card; },
            60s);
        EXPECT_TRUE(watched.ended) << "the card is not shown whole: " << watched.last.held << " of "
                                   << card << " pixels, shape "
                                   << ::testing::PrintToString(watched.last.shape);
        EXPECT_EQ(watched.worst_unpainted, 0)
            << "pixels shown black or darkened round the card, shape "
            << ::testing::PrintToString(watched.worst.shape);
        // It stays so while it is open.
        EXPECT_EQ(watch_shape(composer, [](const ShapeSeen&) { return false; }, 1s).worst_unpainted, 0);
        composer_hide(over.app.state(), false);
        ASSERT_TRUE(pump_until([&] { return !x_viewable(composer); }, 10s));
    }
}

// Without a compositing manager a line that fades, and the notice when its time is up, leave
// at once: the overlay never shows a darkened or black box where they were, and is cut to
// nothing once they are gone. The cards are painted opaque here (opacity 1), so that each
// pixel of the shape can be held to it. A card that comes shows once painted; framed by a
// window manager, the window keeps nothing drawn outside its shape, so a card the shape has
// just taken in may show dark until the page's next frame, and no longer.
TEST_P(UnderEachWindowManager, WithoutACompositorLinesAndTheNoticeLeaveAtOnce) {
    const WindowManager manager(GetParam());
    ASSERT_TRUE(manager.ready()) << manager.output();
    OverGame over(R"({"fade_secs":1,"opacity":1.0})");
    ASSERT_TRUE(over.app.app);
    over.show_overlay();
    const std::uint64_t overlay = over.overlay();
    // The notice first: once it shows, the page has loaded and read its settings.
    // It stays long enough to be seen whole on a busy machine, whose screen reads are slow.
    emit_event(over.app.state(), event::Notice{.text = "Ctrl+Alt+E moves the overlay", .ms = 4000});
    const Watched noticed =
        watch_shape(overlay, [](const ShapeSeen& seen) { return seen.held > 0 && seen.unpainted == 0; },
                    60s);
    ASSERT_TRUE(noticed.ended) << "the notice did not show";
    show_line(over.app.state(), 1, "мид не ходи", "Don't go mid");
    show_line(over.app.state(), 2, "там трое", "There are three of them");
    const Watched shown = watch_shape(
        overlay,
        [&](const ShapeSeen& seen) {
            return seen.held > noticed.last.held * 3 && seen.unpainted == 0;
        },
        30s);
    EXPECT_TRUE(shown.ended) << "the lines did not show: "
                             << ::testing::PrintToString(shown.last.shape);
    const Watched gone =
        watch_shape(overlay, [](const ShapeSeen& seen) { return seen.shape.empty(); }, 30s);
    EXPECT_TRUE(gone.ended) << "the lines stay: " << ::testing::PrintToString(gone.last.shape);
    if (GetParam().empty()) {
        EXPECT_EQ(std::max(noticed.worst_unpainted, shown.worst_unpainted), 0)
            << "a coming line or notice showed as a dark box, shape "
            << ::testing::PrintToString(shown.worst.shape);
    } else {
        EXPECT_LT(std::max(noticed.longest_dark, shown.longest_dark), 250ms)
            << "a coming line or notice stays a dark box, shape "
            << ::testing::PrintToString(shown.worst.shape);
    }
    EXPECT_EQ(gone.worst_unpainted, 0) << "a fading line or the leaving notice showed as a dark box, "
                                       << "shape " << ::testing::PrintToString(gone.worst.shape);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, UnderEachWindowManager,
                         ::testing::Values("", "openbox"), program_or_none);

// What the screen shows of a box (root coordinates) and what the window there painted of it
// (its own picture, alpha and all), read together while the UI loop stands still.
struct CardSeen {
    std::vector<std::uint32_t> screen;  // 0xRRGGBB
    std::vector<std::uint32_t> own;     // 0xAARRGGBB
    bool operator==(const CardSeen&) const = default;
};

CardSeen card_seen(std::uint64_t xid, const Box& box) {
    CardSeen seen;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    if (XImage* image = XGetImage(display, DefaultRootWindow(display), box.x, box.y, box.width,
                                  box.height, AllPlanes, ZPixmap)) {
        for (int y = 0; y < box.height; ++y)
            for (int x = 0; x < box.width; ++x) seen.screen.push_back(XGetPixel(image, x, y) & 0xffffff);
        XDestroyImage(image);
    }
    const WindowGeometry g = x_window_geometry(xid);
    if (GdkPixbuf* pixels = x_window_pixels(xid)) {
        const int stride = gdk_pixbuf_get_rowstride(pixels);
        const int channels = gdk_pixbuf_get_n_channels(pixels);
        const guchar* data = gdk_pixbuf_read_pixels(pixels);
        const int width = gdk_pixbuf_get_width(pixels), height = gdk_pixbuf_get_height(pixels);
        for (int y = box.y - g.y; y < box.y - g.y + box.height; ++y)
            for (int x = box.x - g.x; x < box.x - g.x + box.width; ++x) {
                if (x < 0 || y < 0 || x >= width || y >= height) {
                    seen.own.push_back(0);  // outside the window
                    continue;
                }
                const guchar* p = data + y * stride + x * channels;
                const std::uint32_t a = channels == 4 ? p[3] : 0;
                seen.own.push_back(a << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
            }
        g_object_unref(pixels);
    }
    return seen;
}

// Under xcompmgr the composer's card, its header and its input among it, is opaque: what the
// player types reads the same over a bright game and over a dark one, nothing of either
// showing through.
TEST(ComposerShape, UnderXcompmgrTheCardHidesWhatIsBehindIt) {
    const Compositor compositor("xcompmgr");
    ASSERT_TRUE(compositor.ready()) << compositor.output();
    ComposerOverGame over;
    ASSERT_TRUE(over.app.app);
    constexpr std::uint32_t kBright = 0xf4f4f4, kDark = 0x101010;
    over.game.fill(kBright);
    const std::uint64_t composer = over.open();
    const WindowGeometry g = x_window_geometry(composer);
    // The card inside its edge, rounded corners and border: header, input, preview and foot.
    const Box inside{g.x + 16, g.y + 16, g.width - 32, g.height - 32};
    // The composer painted and on the screen, read twice the same (the compositing manager
    // has caught up with the caret's blinking), over the bright game, then over the dark one.
    const auto settled = [&](CardSeen& seen, std::uint32_t game) {
        CardSeen last;
        return screen_until(
            [&] {
                seen = card_seen(composer, inside);
                const bool same = seen == last && !seen.screen.empty() &&
                                  std::ranges::count(seen.screen, game) == 0 &&
                                  std::ranges::count(seen.own, 0u) < std::ssize(seen.own) / 2;
                last = seen;
                return same;
            },
            60s);
    };
    CardSeen bright, dark;
    ASSERT_TRUE(settled(bright, kBright));
    over.game.fill(kDark);
    x_raise(composer);
    ASSERT_TRUE(screen_until(
        [&] { return card_seen(composer, {g.x - 20, g.y + 20, 1, 1}).screen == std::vector{kDark}; },
        20s));
    ASSERT_TRUE(settled(dark, kDark));
    ASSERT_EQ(dark.screen.size(), bright.screen.size());
    ASSERT_EQ(dark.own.size(), dark.screen.size());

    // The page paints the card opaque: the compositing manager has nothing to blend. And where
    // the page painted the same (not the caret, say), the screen shows the same.
    const auto see_through = std::ranges::count_if(dark.own, [](std::uint32_t p) { return p >> 24 != 0xff; });
    EXPECT_EQ(see_through, 0) << "pixels of the card the page left see-through";
    int through = 0;
    for (std::size_t i = 0; i < dark.screen.size(); ++i) {
        if (dark.own[i] != bright.own[i]) continue;
        int most = 0;
        for (int shift : {0, 8, 16})
            most = std::max(most, std::abs(static_cast<int>((bright.screen[i] >> shift) & 0xff) -
                                           static_cast<int>((dark.screen[i] >> shift) & 0xff)));
        if (most > 2) ++through;
    }
    EXPECT_EQ(through, 0) << "the game shows through the composer's card";
}

}  // namespace
}  // namespace quillmar::desktop

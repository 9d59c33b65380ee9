// The overlay and the composer over a game window as games make it on Linux, a 1920 x 1080
// window titled "Dota 2" in full-screen state holding the focus, under the window managers
// players run (KWin, openbox, icewm, xfwm4, Mutter) and under none. Several of them stack a
// focused full-screen window above every window kept on top, so the overlay belongs to the
// game window (the pipeline finds it, here from the console log alone): its line must show
// over the game, the game must keep the focus and the clicks, and a stopped pipeline must
// leave nothing over the game. The keep-on-top watch must not fight a dock or another
// program that keeps its window on top.
//
// What shows is read from the screen, as the player sees it, over the game's one colour.
// A window manager that is not installed is skipped (scripts/setup.sh installs them all).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/win/window.hpp"
#include "test_window.hpp"
#include "window_x11_support.hpp"

// After the headers above, whose names the macros of the X11 headers would break.
#include "window_manager_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;

// The settings, caches and data of what the test starts (window managers, the settings
// daemon the bus starts for xfwm4) go into a folder of the test's own, set before the bus
// starts so that what the bus starts finds it too.
class PrivateHome : public ::testing::Environment {
  public:
    void SetUp() override {
        const std::string home = folder_.path().string();
        for (const auto& [name, sub] : {std::pair{"XDG_CONFIG_HOME", "config"},
                                        std::pair{"XDG_CACHE_HOME", "cache"},
                                        std::pair{"XDG_DATA_HOME", "data"}}) {
            fs::create_directories(folder_.path() / sub);
            ::setenv(name, (folder_.path() / sub).c_str(), 1);
        }
    }

  private:
    quillmar::test::TempDir folder_{"quillmar-home"};
};

const auto* const kHome = ::testing::AddGlobalTestEnvironment(new PrivateHome);
const auto* const kServers = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// The game's colour: nothing of ours is drawn where the screen shows it.
constexpr std::uint32_t kGame = 0x2e8b57;

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
};

// The screen's pixels inside `area` (root coordinates) that are not the game's colour, and
// among them the dark ones of a line's card (its notice is light), with the middle of the
// box around those.
struct Drawn {
    int count = 0;
    int card = 0;
    int card_x = 0, card_y = 0;
};

// Enough of a line's card: some 18000 pixels with a line of text.
constexpr int kCardPixels = 6000;

Drawn drawn_over_game(const Box& area) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Drawn drawn;
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, area.width,
                              area.height, AllPlanes, ZPixmap);
    if (!image) return drawn;
    int left = area.width, right = -1, top = area.height, bottom = -1;
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
            if (pixel == kGame) continue;
            ++drawn.count;
            if ((pixel & 0xc0c0c0) != 0) continue;  // a channel at 64 or more
            ++drawn.card;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    XDestroyImage(image);
    drawn.card_x = area.x + (left + right) / 2;
    drawn.card_y = area.y + (top + bottom) / 2;
    return drawn;
}

// The screen as the player sees it, into build/test-artifacts/.
void save_screen(const std::string& name) {
    GdkPixbuf* pixels = x_window_pixels(GDK_ROOT_WINDOW());
    if (!pixels) return;
    const fs::path folder = fs::path(QUILLMAR_SOURCE_DIR) / "build" / "test-artifacts";
    fs::create_directories(folder);
    gdk_pixbuf_save(pixels, (folder / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixels);
}

// The window a window's WM_TRANSIENT_FOR names (the one it belongs to), or 0.
std::uint64_t x_owner_of(std::uint64_t xid) {
    Window owner = 0;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    return XGetTransientForHint(display, xid, &owner) ? owner : 0;
}

// A drag with the left button through XTest, from a point by `dx`, `dy`, until `moved` says
// the window follows. The program under the pointer starts the move only once its page has
// heard of the press, which takes its time on a busy machine: the button is held and the
// pointer moved to the end point again and again meanwhile. A press that came before the
// window took the mouse starts nothing: after 10 s the drag begins again, three times at
// most.
bool x_drag(int x, int y, int dx, int dy, const std::function<bool()>& moved) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    for (int attempt = 0; attempt < 3; ++attempt) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XSync(display, False);
        pump_for(100ms);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XSync(display, False);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool done = false;
        for (int step = 1; !done && std::chrono::steady_clock::now() < deadline; ++step) {
            // Toward the end point in ten steps, then a pixel to and fro on it.
            const int k = std::min(step, 10);
            XTestFakeMotionEvent(display, -1, x + dx * k / 10 + (step > 10 ? step % 2 : 0),
                                 y + dy * k / 10, CurrentTime);
            XSync(display, False);
            done = pump_until(moved, 100ms) && step >= 10;
        }
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        if (done) return true;
    }
    return false;
}

std::uint64_t xid(const quillmar::test::TestWindow& window) {
    return static_cast<std::uint64_t>(window.handle());
}

// The application reading Dota 2's chat from its console log alone, translated by the mock
// provider, its main window out of the way; the overlay stays where it starts (60,400,
// 560 x 300), its line near its bottom.
struct Player {
    Player()
        : app(nlohmann::json{
                  {"version", 6},
                  {"ui_lang", "en"},
                  {"user_lang", "en"},
                  {"consent", {{"version", 3}, {"accepted_at", "2026-01-01T00:00:00Z"}}},
                  {"translation", {{"incoming", "mock"}}},
                  {"overlay", {{"fade_secs", 600}}},
                  {"games",
                   {{"dota2", {{"source", "log"}, {"console_log", console_log().string()}}}}},
              }
                  .dump()) {
        std::ofstream(console_log()) << "Host_NewGame on map\n";
        if (!app.app) return;
        app.shell().hide("main");
        pump_until([&] { return !x_viewable(app.shell().native_handle("main")); }, 20s);
        overlay_setup(app.state_handle());
    }
    fs::path console_log() const { return folder.path() / "console.log"; }
    void say(std::string_view line) { std::ofstream(console_log(), std::ios::app) << line << "\n"; }
    std::uint64_t overlay() { return app.shell().native_handle("overlay"); }
    Box overlay_area() {
        const WindowGeometry g = x_window_geometry(overlay());
        return {g.x, g.y, g.width, g.height};
    }

    quillmar::test::TempDir folder{"quillmar-fullscreen"};
    RunningApp app;
};

// A game window: full-screen, holding the focus once the window manager made it so.
struct FullScreenGame {
    FullScreenGame()
        : window({.title = "Dota 2", .width = 1920, .height = 1080, .color = kGame,
                  .fullscreen = true}) {}
    // Asks for the focus and waits until the game fills the screen and holds it.
    bool focused() {
        window.activate();
        return pump_until(
            [&] {
                const WindowGeometry g = x_window_geometry(xid(window));
                return g.x == 0 && g.y == 0 && g.width == 1920 && g.height == 1080 &&
                       static_cast<std::uint64_t>(win::foreground_window()) == xid(window);
            },
            20s);
    }
    quillmar::test::TestWindow window;
};

class UnderEachWindowManager : public ::testing::TestWithParam<std::string> {};

// The player starts translating, then the game, which goes full-screen with the focus; a
// line is said in its chat. The overlay's line shows over the game, the game keeps the focus
// and gets the click on the line; the composer opens over the game and gives the focus back
// when it closes; in edit mode the overlay is dragged; the stop leaves nothing over the
// game.
TEST_P(UnderEachWindowManager, TheLineAndTheComposerShowOverAFocusedFullScreenGame) {
    WindowManager manager(GetParam());
    if (!manager.installed()) GTEST_SKIP() << GetParam() << " is not installed";
    ASSERT_TRUE(manager.ready()) << manager.output();
    Player player;
    ASSERT_TRUE(player.app.app);
    ASSERT_TRUE(app_call(player.app, "start_pipeline", R"({"game":"dota2"})").ok);
    ASSERT_TRUE(pump_until([&] { return x_viewable(player.overlay()); }, 20s));

    FullScreenGame game;
    ASSERT_TRUE(game.focused()) << "the game did not get the screen and the focus";
    EXPECT_TRUE(pump_until([&] { return x_owner_of(player.overlay()) == xid(game.window); }, 20s))
        << "the overlay does not belong to the game window";
    const Box area = player.overlay_area();
    player.say("12/17 07:00:01 [All] Mia: hola a todos y buena suerte");
    Drawn line;
    EXPECT_TRUE(screen_until([&] { return (line = drawn_over_game(area)).card > kCardPixels; }, 30s))
        << "the line does not show over the game";

    // The overlay took nothing from the game: neither the focus nor the click on the line.
    EXPECT_EQ(static_cast<std::uint64_t>(win::foreground_window()), xid(game.window));
    if (line.card > kCardPixels) {
        game.window.button_presses();
        x_click_at(line.card_x, line.card_y);
        EXPECT_TRUE(pump_until([&] { return game.window.button_presses() == 1; }, 20s))
            << "the click on the line did not reach the game";
    }

    // The composer opens over the game with the focus, and gives it back when it closes.
    Shell& shell = player.app.shell();
    // As its hotkey opens it, with the time of the key press (the server's time now, read
    // through a window of the toolkit's, which hears of its own property changes).
    const std::uint32_t now = gdk_x11_get_server_time(
        gdk_x11_window_lookup_for_display(gdk_display_get_default(), player.overlay()));
    composer_show(player.app.state_handle(), now);
    const std::uint64_t composer = shell.native_handle("composer");
    ASSERT_TRUE(pump_until([&] { return x_viewable(composer); }, 20s));
    // Read where the window manager has put it by then.
    EXPECT_TRUE(screen_until(
        [&] {
            const WindowGeometry c = x_window_geometry(composer);
            return drawn_over_game({c.x, c.y, c.width, c.height}).card > 20000;
        },
        60s))
        << "the composer does not show over the game";
    save_screen("overlay-fullscreen-" + program_or_none({GetParam(), 0}));
    EXPECT_TRUE(pump_until(
        [&] { return static_cast<std::uint64_t>(win::foreground_window()) == composer; }, 20s))
        << "the composer did not get the focus";
    composer_hide(player.app.state(), true);
    EXPECT_TRUE(pump_until(
        [&] {
            return static_cast<std::uint64_t>(win::foreground_window()) == xid(game.window);
        },
        20s))
        << "the game did not get the focus back";

    // In edit mode the overlay takes the mouse: the player drags it by its bar.
    overlay_set_editing(player.app.state(), true);
    const WindowGeometry placed = x_window_geometry(player.overlay());
    const Box grip{placed.x + 30, placed.y + 12, 20, 10};
    EXPECT_TRUE(screen_until([&] { return drawn_over_game(grip).card > 100; }, 20s))
        << "the edit bar does not show";
    EXPECT_TRUE(x_drag(grip.x + 10, grip.y + 5, 200, 100, [&] {
        const WindowGeometry g = x_window_geometry(player.overlay());
        return g.x > placed.x + 150 && g.y > placed.y + 50;
    })) << "the overlay did not move with the drag";
    overlay_set_editing(player.app.state(), false);

    // Stopped: nothing of ours stays over the game, and the overlay belongs to it no more.
    ASSERT_TRUE(app_call(player.app, "stop_pipeline").ok);
    EXPECT_TRUE(screen_until([&] { return drawn_over_game(area).count == 0; }, 20s))
        << "the stopped pipeline's overlay stays over the game";
    EXPECT_TRUE(pump_until([&] { return x_owner_of(player.overlay()) == 0; }, 20s));
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, UnderEachWindowManager,
                         ::testing::Values("", "kwin_x11", "openbox", "icewm", "xfwm4", "mutter"),
                         program_or_none);

// The game closes and starts again, with a new window: the overlay follows it and shows over
// the new one. Under openbox, which stacks the focused full-screen game above every window
// kept on top, and reads whom a window belongs to only among the windows it manages.
TEST(OverAFullScreenGame, TheOverlayFollowsTheGameWhenItRestarts) {
    WindowManager manager("openbox");
    if (!manager.installed()) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(manager.ready()) << manager.output();
    Player player;
    ASSERT_TRUE(player.app.app);
    auto game = std::make_unique<FullScreenGame>();
    ASSERT_TRUE(game->focused());
    ASSERT_TRUE(app_call(player.app, "start_pipeline", R"({"game":"dota2"})").ok);
    ASSERT_TRUE(pump_until([&] { return x_viewable(player.overlay()); }, 20s));
    const Box area = player.overlay_area();
    player.say("12/17 07:00:01 [All] Mia: hola a todos y buena suerte");
    EXPECT_TRUE(screen_until([&] { return drawn_over_game(area).card > kCardPixels; }, 30s))
        << "the line does not show over the first game window";

    // Closed: the overlay belongs to no window until the game is back, with a new window
    // (which may get the number the last one had).
    game.reset();
    EXPECT_TRUE(pump_until([&] { return x_owner_of(player.overlay()) == 0; }, 20s))
        << "the overlay still belongs to the closed game window";
    game = std::make_unique<FullScreenGame>();
    ASSERT_TRUE(game->focused());
    EXPECT_TRUE(pump_until([&] { return x_owner_of(player.overlay()) == xid(game->window); }, 20s))
        << "the overlay does not belong to the new game window";
    EXPECT_TRUE(screen_until([&] { return drawn_over_game(area).card > kCardPixels; }, 30s))
        << "the line does not show over the new game window";
    EXPECT_EQ(static_cast<std::uint64_t>(win::foreground_window()), xid(game->window));
}

// Another program's window kept on top, which puts itself back on top whenever a window
// that overlaps it goes above it, 50 ms after the change as the overlay does; it counts how
// often it did. It runs on a thread and an X connection of its own.
class RivalOnTop {
  public:
    explicit RivalOnTop(const Box& box)
        : thread_([this, box](std::stop_token stop) { run(box, stop); }) {}
    int raises() const { return raises_.load(); }
    bool shown() const { return shown_.load(); }

  private:
    void run(const Box& box, const std::stop_token& stop) {
        Display* display = quillmar::test::test_display_open();
        if (!display) return;
        const Window root = DefaultRootWindow(display);
        XSetWindowAttributes attrs{};
        attrs.background_pixel = 0xaa3355;
        const Window own = XCreateWindow(display, root, box.x, box.y, box.width, box.height, 0,
                                         CopyFromParent, InputOutput, CopyFromParent, CWBackPixel,
                                         &attrs);
        XStoreName(display, own, "Rival on top");
        const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(display, own, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&above), 1);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        XSetWMNormalHints(display, own, &hints);
        XSelectInput(display, root, SubstructureNotifyMask);
        XMapWindow(display, own);
        XSync(display, False);
        std::optional<std::chrono::steady_clock::time_point> due;
        while (!stop.stop_requested()) {
            pollfd ready{ConnectionNumber(display), POLLIN, 0};
            ::poll(&ready, 1, 10);
            while (XPending(display)) {
                XEvent event;
                XNextEvent(display, &event);
                if ((event.type == ConfigureNotify || event.type == MapNotify) && !due)
                    due = std::chrono::steady_clock::now() + 50ms;
            }
            if (!due || std::chrono::steady_clock::now() < *due) continue;
            due.reset();
            if (covered(display, own)) {
                XRaiseWindow(display, own);
                XSync(display, False);
                ++raises_;
            }
        }
        XDestroyWindow(display, own);
        XCloseDisplay(display);
    }

    // Whether a shown window that overlaps it is above its frame (sets `shown_` as well).
    bool covered(Display* display, Window own) {
        Window root = 0, parent = 0, frame = own;
        Window* children = nullptr;
        unsigned count = 0;
        while (XQueryTree(display, frame, &root, &parent, &children, &count)) {
            if (children) XFree(children);
            if (parent == root) break;
            frame = parent;
        }
        XWindowAttributes mine{};
        XGetWindowAttributes(display, frame, &mine);
        shown_ = mine.map_state == IsViewable;
        bool above = false, covered = false;
        if (!XQueryTree(display, root, &root, &parent, &children, &count)) return false;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes other{};
            if (children[i] == frame) {
                above = true;
            } else if (above && XGetWindowAttributes(display, children[i], &other) &&
                       other.map_state == IsViewable && other.c_class == InputOutput &&
                       !other.override_redirect && other.x < mine.x + mine.width &&
                       mine.x < other.x + other.width && other.y < mine.y + mine.height &&
                       mine.y < other.y + other.height) {
                covered = true;
            }
        }
        if (children) XFree(children);
        return covered;
    }

    std::atomic<int> raises_{0};
    std::atomic<bool> shown_{false};
    std::jthread thread_;
};

// The CPU time the calling thread has used.
std::chrono::duration<double> thread_cpu() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::duration<double>(now.tv_sec + now.tv_nsec / 1e9);
}

// Runs the UI loop for `time` with nothing of the test's own waking it up.
void run_loop_for(std::chrono::milliseconds time) {
    bool over = false;
    g_timeout_add(
        static_cast<guint>(time.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) g_main_context_iteration(nullptr, TRUE);
}

// The panel of Xfce along the top of the screen, a dock its window manager keeps above the
// windows kept on top; ready once the window manager leaves its strip out of the work area.
class TopPanel {
  public:
    TopPanel() {
        const fs::path settings = fs::path(std::getenv("XDG_CONFIG_HOME")) / "xfce4" / "xfconf" /
                                  "xfce-perchannel-xml";
        fs::create_directories(settings);
        std::ofstream(settings / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator"/>
  </property>
</channel>
)";
        process_ = std::make_unique<quillmar::test::ChildProcess>(
            std::vector<std::string>{"xfce4-panel"}, quillmar::test::EnvChanges{},
            folder_.path() / "panel");
        ready_ = process_->started() && pump_until([] { return work_area_top() > 0; }, 60s);
    }
    ~TopPanel() { process_->terminate(); }
    bool ready() const { return ready_; }
    std::string output() const { return process_->error_output(); }

    // Where the work area the window manager announces begins, from the top of the screen.
    static long work_area_top() {
        // The toolkit may not have opened its connection yet.
        static Display* const display = XOpenDisplay(nullptr);
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        long top = 0;
        if (XGetWindowProperty(display, DefaultRootWindow(display),
                               XInternAtom(display, "_NET_WORKAREA", False), 0, 4, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            count == 4)
            top = reinterpret_cast<long*>(data)[1];
        if (data) XFree(data);
        return top;
    }

  private:
    quillmar::test::TempDir folder_{"quillmar-panel"};
    std::unique_ptr<quillmar::test::ChildProcess> process_;
    bool ready_ = false;
};

// The overlay, placed across the panel, shares its place with a dock the window manager
// keeps above it and with another program's window that keeps itself on top. Over 20 s the
// overlay asks to be raised a few times at most, and its thread stays near idle.
TEST(KeepOnTop, NeverFightsADockOrAnotherWindowKeptOnTop) {
    WindowManager manager("xfwm4");
    if (!manager.installed() || !program_installed("xfce4-panel"))
        GTEST_SKIP() << "xfwm4 or xfce4-panel is not installed";
    ASSERT_TRUE(manager.ready()) << manager.output();
    TopPanel panel;
    ASSERT_TRUE(panel.ready()) << panel.output();
    RunningApp app(R"({"version":6,"overlay":{"x":60,"y":0,"width":560,"height":300}})");
    ASSERT_TRUE(app.app);
    app.shell().hide("main");
    overlay_setup(app.state_handle());
    overlay_set_visible(app.state(), true);
    ASSERT_TRUE(pump_until([&] { return x_viewable(app.shell().native_handle("overlay")); }, 20s));
    RivalOnTop rival({300, 100, 400, 300});
    ASSERT_TRUE(pump_until([&] { return rival.shown(); }, 20s));
    pump_for(1s);  // the first answers to the rival's arrival

    const int raised_before = rival.raises();
    const auto cpu_before = thread_cpu();
    const auto wall_before = std::chrono::steady_clock::now();
    run_loop_for(20s);
    const double cpu = (thread_cpu() - cpu_before).count();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    const int rival_raised = rival.raises() - raised_before;
    std::cout << fmt::format("over {:.1f} s: the rival raised itself {} times, the UI thread used "
                             "{:.3f} s of CPU\n",
                             wall, rival_raised, cpu);
    EXPECT_LE(rival_raised, 2) << "the overlay and the rival take turns on top";
    // Fighting, the thread used some 5 % of a core here, and some 0.8 % without.
    EXPECT_LT(cpu, 0.025 * wall) << "the UI thread is busy with the stacking";
}

}  // namespace
}  // namespace quillmar::desktop

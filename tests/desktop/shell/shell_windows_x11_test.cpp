// The shell with the real context and the embedded pages under Xvfb: the four windows,
// what is shown, where, which pages load at start, and a screenshot of the main window.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "quillmar/desktop/app/shell_app.hpp"
#include "quillmar/desktop/shell/context.hpp"
#include "quillmar/desktop/shell/shell.hpp"
#include "shell_x11_support.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;

TEST(ShellWindows, AllFourWindowsExistAndOnlyMainIsShown) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    quillmar::test::TempDir data("quillmar-shell");
    const AppContext context = app_context_build(embedded_front_end());
    auto started = ShellApp::start(context, data.path());
    ASSERT_TRUE(started) << started.error();
    ShellApp& app = **started;
    Shell& shell = app.shell();

    // Every page asks for the settings as it starts: the main page, the hidden overlay and the
    // hidden composer at once, the tray page only once it is first needed.
    std::set<std::string> asked;
    shell.set_command_handler([&](CommandCall& call) {
        if (call.name == "get_config") asked.insert(call.window);
        return app.dispatcher().invoke(call);
    });

    for (const char* label : {"main", "overlay", "composer", "tray"})
        EXPECT_TRUE(shell.has_window(label)) << label;
    EXPECT_FALSE(shell.has_window("settings"));
    EXPECT_TRUE(shell.is_visible("main"));
    EXPECT_FALSE(shell.is_visible("overlay"));
    EXPECT_FALSE(shell.is_visible("composer"));
    EXPECT_FALSE(shell.is_visible("tray"));
    EXPECT_EQ(shell.current_url("overlay"), "quillmar://app/overlay.html");

    ASSERT_TRUE(pump_until(
        [&] {
            return asked == std::set<std::string>{"main", "overlay", "composer"};
        },
        30s))
        << "pages that asked for the settings: " << asked.size();

    // The main window: 430 x 760, centred on the 1920 x 1080 screen of the test server.
    const std::uint64_t xid = shell.native_handle("main");
    ASSERT_NE(xid, 0u);
    const WindowGeometry g = x_window_geometry(xid);
    EXPECT_EQ(g.width, 430);
    EXPECT_EQ(g.height, 760);
    const WindowGeometry root = x_window_geometry(gdk_x11_get_default_root_xwindow());
    EXPECT_NEAR(g.x, (root.width - 430) / 2, 1);
    EXPECT_NEAR(g.y, (root.height - 760) / 2, 1);

    // The page has painted once the window shows its background colour and stays still.
    GdkPixbuf* pixels = x_window_settled_pixels(xid, 0x121b2d, 0.5, 20s);
    ASSERT_NE(pixels, nullptr);
    const auto artifacts = std::filesystem::path(QUILLMAR_SOURCE_DIR) / "build" / "test-artifacts";
    std::filesystem::create_directories(artifacts);
    const auto shot = artifacts / "shell-main-window.png";
    EXPECT_TRUE(gdk_pixbuf_save(pixels, shot.c_str(), "png", nullptr, nullptr));
    std::cout << "screenshot of the main window: " << shot.string() << std::endl;
    // The page's background with its text drawn on it.
    const double background = colour_share(pixels, 0x12, 0x1b, 0x2d);
    EXPECT_GT(background, 0.5) << "the main page did not paint; see " << shot;
    EXPECT_LT(background, 0.999);
    g_object_unref(pixels);

    // An event for every window passes the waiting tray page by; an event sent to the tray
    // window alone loads its page.
    shell.emit_all("quillmar:event", R"({"type":"toast","level":"info","message":"hi"})");
    pump_for(2s);
    EXPECT_EQ(asked, (std::set<std::string>{"main", "overlay", "composer"}));
    EXPECT_EQ(shell.current_url("tray"), "");
    shell.emit("tray", "test:nothing", "null");
    EXPECT_TRUE(pump_until([&] { return asked.size() == 4; }, 30s))
        << "pages that asked for the settings: " << asked.size();
    EXPECT_EQ(shell.current_url("composer"), "quillmar://app/composer.html");
    EXPECT_EQ(shell.current_url("tray"), "quillmar://app/tray.html");
}

// With a web process per page, as the memory benchmark measures the program before the
// sharing, every page loads at start.
TEST(ShellWindows, WithSeparateWebProcessesEveryPageLoadsAtStart) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    quillmar::test::TempDir data("quillmar-shell");
    const AppContext context = app_context_build(embedded_front_end());
    auto started = ShellApp::start(context, data.path(), {.separate_web_processes = true});
    ASSERT_TRUE(started) << started.error();
    ShellApp& app = **started;
    std::set<std::string> asked;
    app.shell().set_command_handler([&](CommandCall& call) {
        if (call.name == "get_config") asked.insert(call.window);
        return app.dispatcher().invoke(call);
    });
    EXPECT_TRUE(pump_until([&] { return asked.size() == 4; }, 60s))
        << "pages that asked for the settings: " << asked.size();
}

// Without a compositing manager a window that lies over the main window for a while (the
// overlay's lines, cut out, come and go over its feed) leaves it as it was when it goes: the
// X server puts the covered pixels back itself, and the main window, with its page, is not
// asked to paint them again.
TEST(ShellWindows, TheMainWindowIsNotPaintedAgainWhereAWindowOverItGoesAway) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    quillmar::test::TempDir data("quillmar-shell");
    const AppContext context = app_context_build(embedded_front_end());
    auto started = ShellApp::start(context, data.path());
    ASSERT_TRUE(started) << started.error();
    const std::uint64_t main = (*started)->shell().native_handle("main");
    ASSERT_NE(main, 0u);
    GdkPixbuf* painted = x_window_settled_pixels(main, 0x121b2d, 0.5, 20s);
    ASSERT_NE(painted, nullptr) << "the main page did not paint";
    g_object_unref(painted);

    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XSelectInput(x, main, ExposureMask);
    const WindowGeometry g = x_window_geometry(main);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window cover =
        XCreateWindow(x, DefaultRootWindow(x), g.x + 20, g.y + 300, 300, 200, 0, CopyFromParent,
                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    int exposed = 0;
    for (int round = 0; round < 3; ++round) {
        XMapRaised(x, cover);
        XSync(x, False);
        pump_for(300ms);
        XUnmapWindow(x, cover);
        XSync(x, False);
        pump_for(300ms);
        for (XEvent event; XCheckTypedWindowEvent(x, main, Expose, &event);) ++exposed;
    }
    EXPECT_EQ(exposed, 0) << "the main window was asked to paint again what a window uncovered";
    XDestroyWindow(x, cover);
    XCloseDisplay(x);
}

TEST(ShellWindows, WindowRequestsFromOtherThreadsRunOnTheUiThread) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    quillmar::test::TempDir data("quillmar-shell");
    const AppContext context = app_context_build(embedded_front_end());
    auto started = ShellApp::start(context, data.path());
    ASSERT_TRUE(started) << started.error();
    Shell& shell = (*started)->shell();

    std::thread([&] { shell.show("composer"); }).join();
    // Only the UI loop shows it: nothing was done on the thread that asked.
    EXPECT_FALSE(shell.is_visible("composer"));
    EXPECT_TRUE(pump_until([&] { return shell.is_visible("composer"); }, 5s));

    std::thread([&] { shell.hide("composer"); }).join();
    EXPECT_TRUE(shell.is_visible("composer"));
    EXPECT_TRUE(pump_until([&] { return !shell.is_visible("composer"); }, 5s));
    // On the UI thread a request takes effect at once.
    shell.show("composer");
    EXPECT_TRUE(shell.is_visible("composer"));
}

}  // namespace
}  // namespace quillmar::desktop

// The process-wide X error handler beside the toolkit: the toolkit's error traps on its own
// connection keep working, errors on the platform layer's connections end nothing, and an
// error outside any trap on another connection is not fatal either.
#include <gtest/gtest.h>


#include "quillmar/win/capture.hpp"
#include "quillmar/win/platform.hpp"
#include "quillmar/win/window.hpp"
#include "servers_environment.hpp"
#include "test_window.hpp"

// After the other headers: the X11 macros (None, Status, Bool) would break them.
// clang-format off
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// clang-format on

namespace quillmar::win {
namespace {

using namespace std::chrono_literals;

const auto* const kServer =
    ::testing::AddGlobalTestEnvironment(new test::ServersEnvironment(test::Servers::x));

constexpr Window kNoSuchWindow = 0x7ffff01;

TEST(X11Errors, ToolkitTrapsKeepWorkingBesideTheHandler) {
    platform_threads_init();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GdkDisplay* gdk = gdk_display_get_default();
    Display* toolkit = GDK_DISPLAY_XDISPLAY(gdk);
    platform_errors_install(toolkit);
    platform_errors_install(toolkit);  // again: still the toolkit's handler behind it

    gdk_x11_display_error_trap_push(gdk);
    XMapWindow(toolkit, kNoSuchWindow);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow);

    // The platform layer's own connections, on other threads too, while the toolkit works.
    test::TestWindow window({.title = "Dota 2", .width = 200, .height = 200});
    EXPECT_EQ(find_game_window(GameId::dota2)->hwnd, window.handle());
    auto image = capture_frame_once(window.handle(), 2s);
    EXPECT_TRUE(image) << image.error();
    EXPECT_FALSE(capture_frame_once(static_cast<WindowHandle>(kNoSuchWindow), 1s));

    gdk_x11_display_error_trap_push(gdk);
    XUnmapWindow(toolkit, kNoSuchWindow);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow);

    // Another connection without a trap: logged, not the end of the process.
    Display* other = test::test_display_open();
    ASSERT_NE(other, nullptr);
    XMapWindow(other, kNoSuchWindow);
    XSync(other, False);
    XCloseDisplay(other);
    SUCCEED();
}

}  // namespace
}  // namespace quillmar::win

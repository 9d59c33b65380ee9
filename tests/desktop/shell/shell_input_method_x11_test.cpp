// The main window under the X Input Method, as GTK picks it on a Chinese, Japanese, Korean
// or Thai desktop: after a text field takes the focus and is typed in, after its context
// menu opens and closes, after the view changes and after the window is hidden and shown
// again, the window still shows what the page paints (a square the test paints in a new
// colour after each step). Xlib's own input method serves the X Input Method here, with
// no input-method server running.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "scoped_env.hpp"
#include "web_view_probe.hpp"

#include <X11/keysym.h>  // after the headers above, whose names its macros would break

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// The test's square, in the page's (and the window's) pixels.
constexpr int kMarkX = 40, kMarkY = 220, kMarkSize = 40;

void paint_mark(WebKitWebView* web, guint32 rgb) {
    page_value(web, fmt::format(
                        "(() => {{ let m = document.getElementById('test-mark');"
                        " if (!m) {{ m = document.createElement('div'); m.id = 'test-mark';"
                        " Object.assign(m.style, {{ position: 'fixed', left: '{}px', top: '{}px',"
                        " width: '{}px', height: '{}px', zIndex: '2147483647' }});"
                        " document.body.append(m); }}"
                        " m.style.background = '#{:06x}'; return true; }})()",
                        kMarkX, kMarkY, kMarkSize, kMarkSize, rgb));
}

// Whether the window comes to show the square in `rgb`, as read back from the X server.
// Read ten times a second: reading back on every turn of the loop would keep the loop's
// drawing, which runs when nothing else is due, from ever running.
bool window_shows_mark(std::uint64_t xid, guint32 rgb) {
    auto next = std::chrono::steady_clock::now();
    return pump_until(
        [&] {
            if (std::chrono::steady_clock::now() < next) return false;
            next += 100ms;
            x_raise(xid);
            GdkPixbuf* pixels = x_window_pixels(xid);
            if (!pixels) return false;
            GdkPixbuf* mark = gdk_pixbuf_new_subpixbuf(pixels, kMarkX + 5, kMarkY + 5,
                                                       kMarkSize - 10, kMarkSize - 10);
            const double share = colour_share(mark, rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff, 2);
            g_object_unref(mark);
            g_object_unref(pixels);
            return share == 1.0;
        },
        15s);
}

// A desktop locale GTK picks the X Input Method for, where the machine has one.
std::optional<std::string> chinese_locale() {
    for (const char* name : {"zh_CN.UTF-8", "zh_CN.utf8"}) {
        if (locale_t l = newlocale(LC_ALL_MASK, name, nullptr)) {
            freelocale(l);
            return name;
        }
    }
    return std::nullopt;
}

// Whether the tests run under continuous integration, which sets CI.
bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && *ci && std::string_view(ci) != "0" && std::string_view(ci) != "false";
}

TEST(ShellInputMethod, TheMainWindowKeepsPaintingUnderTheXInputMethod) {
    // Without the locale the window would run under the X Input Method of the C locale,
    // which is not the case that froze.
    const std::optional<std::string> chinese = chinese_locale();
    if (!chinese) {
        constexpr const char* kWhy =
            "the zh_CN.UTF-8 locale is missing (scripts/setup.sh generates it)";
        if (under_ci()) FAIL() << kWhy;
        GTEST_SKIP() << kWhy;
    }
    // Read when the toolkit starts and when it makes an input method, both below.
    quillmar::test::ScopedEnv xim("GTK_IM_MODULE", "xim");
    quillmar::test::ScopedEnv locale("LC_ALL", chinese);
    HomeWindow home("zh");
    ASSERT_TRUE(home.ready);
    WebKitWebView* web = home.web;
    const std::uint64_t xid = home.xid;
    Shell& shell = home.app.shell();
    paint_mark(web, 0x00ff00);
    ASSERT_TRUE(window_shows_mark(xid, 0x00ff00)) << "the page never painted";

    // The reply box takes the focus, and what is typed goes through the input method.
    ASSERT_TRUE(click_element(web, xid, "#input-text"));
    ASSERT_TRUE(page_until(web, "document.activeElement.id === 'input-text'"));
    for (KeySym key : {XK_n, XK_i, XK_h, XK_a, XK_o}) press_combo({key});
    EXPECT_TRUE(page_until(web, "document.querySelector('#input-text').value === 'nihao'"))
        << page_value(web, "document.querySelector('#input-text').value");
    paint_mark(web, 0x0000ff);
    EXPECT_TRUE(window_shows_mark(xid, 0x0000ff)) << "no painting once a text field had the focus";

    // Its context menu opens and closes.
    ASSERT_TRUE(click_element(web, xid, "#input-text", 3));
    ASSERT_TRUE(pump_until([] { return shown_menu() != nullptr; }, 15s));
    press_combo({XK_Escape});
    ASSERT_TRUE(pump_until([] { return shown_menu() == nullptr; }, 15s));
    paint_mark(web, 0xff00ff);
    EXPECT_TRUE(window_shows_mark(xid, 0xff00ff)) << "no painting after the context menu";

    // The settings gear switches the view.
    ASSERT_TRUE(click_element(web, xid, "#tb-settings"));
    ASSERT_TRUE(page_until(web, "!document.querySelector('#view-settings').hidden"));
    paint_mark(web, 0xffff00);
    EXPECT_TRUE(window_shows_mark(xid, 0xffff00)) << "no painting after the view changed";

    // Hidden and shown again, as the tray's Open does: the page is drawn anew, not left blank.
    shell.hide("main");
    ASSERT_TRUE(pump_until([&] { return !x_viewable(xid); }, 15s));
    shell.show("main");
    shell.focus("main");
    ASSERT_TRUE(pump_until([&] { return x_viewable(xid); }, 15s));
    EXPECT_TRUE(window_shows_mark(xid, 0xffff00)) << "a blank window after it was shown again";
    GdkPixbuf* pixels = x_window_settled_pixels(xid, 0x121b2d, 0.3, 15s);
    ASSERT_NE(pixels, nullptr);
    EXPECT_GT(colour_share(pixels, 0x12, 0x1b, 0x2d), 0.3) << "the page's background is not shown";
    g_object_unref(pixels);
}

}  // namespace
}  // namespace quillmar::desktop

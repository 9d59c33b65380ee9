// The window finder on a private X server without a window manager, with windows of
// another client: what is listed, in which order, with which title, class, process and
// rectangle, and which game; the window manager's stacking list when the root has one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "quillmar/win/window.hpp"
#include "servers_environment.hpp"
#include "test_window.hpp"

// After the other headers: the X11 macros (None, Status, Bool) would break them.
// clang-format off
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace quillmar::win {
namespace {

using test::TestWindow;

const auto* const kServer =
    ::testing::AddGlobalTestEnvironment(new test::ServersEnvironment(test::Servers::x));

// A connection of the test's own for setting properties the helper does not offer.
struct Conn {
    Display* d = test::test_display_open();
    ~Conn() { XCloseDisplay(d); }
    Atom atom(const char* name) const { return XInternAtom(d, name, False); }
    void set_bytes(std::int64_t w, const char* name, Atom type, std::string_view bytes) const {
        XChangeProperty(d, static_cast<Window>(w), atom(name), type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
        XSync(d, False);
    }
    void set_longs(Window w, const char* name, Atom type, std::vector<long> items) const {
        XChangeProperty(d, w, atom(name), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
        XSync(d, False);
    }
};

std::vector<std::int64_t> handles(const std::vector<WindowInfo>& list) {
    std::vector<std::int64_t> out;
    for (const WindowInfo& w : list) out.push_back(w.hwnd);
    return out;
}

const WindowInfo* listed(const std::vector<WindowInfo>& list, std::int64_t handle) {
    auto it = std::ranges::find(list, handle, &WindowInfo::hwnd);
    return it == list.end() ? nullptr : &*it;
}

TEST(WindowFinderX11, GameWindowsFoundHigherFirstSmallAndUnmappedNever) {
    TestWindow lower({.title = "Dota 2",
                      .class_name = "SDL_app",
                      .x = 10,
                      .y = 20,
                      .width = 640,
                      .height = 480});
    TestWindow upper({.title = " Dota 2 ",
                      .class_name = "SDL_app",
                      .x = 30,
                      .y = 40,
                      .width = 400,
                      .height = 300});
    TestWindow cs2({.title = "Counter-Strike 2",
                    .class_name = "SDL_app",
                    .x = 700,
                    .width = 300,
                    .height = 200});
    TestWindow lol({.title = "LEAGUE OF LEGENDS",
                    .class_name = "RiotWindowClass",
                    .x = 1100,
                    .width = 300,
                    .height = 200});
    TestWindow small({.title = "Dota 2", .x = 5, .y = 5, .width = 49, .height = 50});
    TestWindow hidden({.title = "Dota 2", .width = 500, .height = 500, .mapped = false});
    TestWindow edge({.title = "Just big enough", .x = 1500, .width = 50, .height = 50});
    TestWindow blank({.title = " \t ", .x = 1600, .width = 100, .height = 100});
    lower.raise();  // now above `upper`, which was created later

    const auto list = enumerate_windows();
    const auto order = handles(list);
    // Topmost first: the last raised, then the others from the latest created down.
    EXPECT_EQ(order, (std::vector<std::int64_t>{lower.handle(), edge.handle(), lol.handle(),
                                                cs2.handle(), upper.handle()}));

    const WindowInfo* top = listed(list, lower.handle());
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->title, "Dota 2");
    EXPECT_EQ(top->class_name, "SDL_app");
    EXPECT_EQ(top->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(top->rect, (WindowRect{10, 20, 640, 480}));
    EXPECT_EQ(top->game, GameId::dota2);
    EXPECT_EQ(listed(list, upper.handle())->title, " Dota 2 ");  // as read, not trimmed
    EXPECT_EQ(listed(list, cs2.handle())->game, GameId::cs2);
    EXPECT_EQ(listed(list, lol.handle())->game, GameId::lol);
    EXPECT_EQ(listed(list, edge.handle())->game, std::nullopt);

    EXPECT_EQ(find_game_window(GameId::dota2)->hwnd, lower.handle());
    EXPECT_EQ(find_game_window(GameId::cs2)->hwnd, cs2.handle());
    EXPECT_EQ(find_any_game_window()->hwnd, lower.handle());
    upper.raise();
    EXPECT_EQ(find_game_window(GameId::dota2)->hwnd, upper.handle());
    EXPECT_EQ(find_any_game_window()->hwnd, upper.handle());

    lower.destroy();
    upper.unmap();
    EXPECT_EQ(find_game_window(GameId::dota2), std::nullopt);
    EXPECT_EQ(find_any_game_window()->hwnd, lol.handle());
}

TEST(WindowFinderX11, MinimisedWindowsAreNotListed) {
    Conn conn;
    TestWindow hidden_state({.title = "Dota 2", .width = 300, .height = 300});
    TestWindow iconic({.title = "Dota 2", .width = 300, .height = 300});
    TestWindow shown({.title = "Dota 2", .width = 300, .height = 300});
    conn.set_longs(static_cast<Window>(hidden_state.handle()), "_NET_WM_STATE", XA_ATOM,
                   {static_cast<long>(conn.atom("_NET_WM_STATE_ABOVE")),
                    static_cast<long>(conn.atom("_NET_WM_STATE_HIDDEN"))});
    conn.set_longs(static_cast<Window>(iconic.handle()), "WM_STATE", conn.atom("WM_STATE"),
                   {IconicState, 0});
    EXPECT_EQ(handles(enumerate_windows()), std::vector<std::int64_t>{shown.handle()});
}

TEST(WindowFinderX11, TitlesDecodedClassAndProcessFallbacks) {
    Conn conn;
    TestWindow bad_utf8({.title = "x", .x = 0, .width = 100, .height = 100});
    conn.set_bytes(bad_utf8.handle(), "_NET_WM_NAME", conn.atom("UTF8_STRING"), "Dota\xff 2");
    // Only the old-style name, in Latin-1; no class; the process through X-Resource.
    TestWindow latin1({.class_name = "", .x = 200, .width = 100, .height = 100, .set_pid = false});
    conn.set_bytes(latin1.handle(), "WM_NAME", XA_STRING, "Caf\xe9");

    const auto list = enumerate_windows();
    ASSERT_NE(listed(list, bad_utf8.handle()), nullptr);
    EXPECT_EQ(listed(list, bad_utf8.handle())->title, "Dota\xEF\xBF\xBD 2");
    const WindowInfo* old_style = listed(list, latin1.handle());
    ASSERT_NE(old_style, nullptr);
    EXPECT_EQ(old_style->title, "Caf\xC3\xA9");
    EXPECT_EQ(old_style->class_name, "");
    EXPECT_EQ(old_style->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(WindowFinderX11, TheStackingListOfAWindowManagerWinsAndGoneWindowsAreSkipped) {
    Conn conn;
    TestWindow a({.title = "Dota 2", .width = 300, .height = 300});
    TestWindow b({.title = "Dota 2", .x = 400, .width = 300, .height = 300});
    TestWindow not_listed({.title = "Not managed", .x = 800, .width = 300, .height = 300});
    // Bottom to top, as a window manager lists them: b under a, and a window that is gone.
    const Window gone = 0x7ffff01;
    conn.set_longs(
        DefaultRootWindow(conn.d), "_NET_CLIENT_LIST_STACKING", XA_WINDOW,
        {static_cast<long>(b.handle()), static_cast<long>(gone), static_cast<long>(a.handle())});
    EXPECT_EQ(handles(enumerate_windows()), (std::vector<std::int64_t>{a.handle(), b.handle()}));
    EXPECT_EQ(find_game_window(GameId::dota2)->hwnd, a.handle());
    XDeleteProperty(conn.d, DefaultRootWindow(conn.d), conn.atom("_NET_CLIENT_LIST_STACKING"));
    XSync(conn.d, False);
}

// Without a window manager the window in front is the top level holding the focus, and
// bringing a window forward focuses it directly; with one (the root's _NET_ACTIVE_WINDOW)
// the manager's word counts and the request goes to it with the event time.
TEST(ForegroundX11, FocusWithoutAWindowManagerAndTheManagersWordWithOne) {
    TestWindow game({.title = "Counter-Strike 2", .x = 10, .y = 10});
    TestWindow notes({.title = "Notes", .x = 400, .y = 10});
    notes.focus();
    EXPECT_EQ(foreground_window(), notes.handle());
    ASSERT_TRUE(window_activate(game.handle(), 1234));
    EXPECT_EQ(foreground_window(), game.handle());

    const std::int64_t gone = [] {
        TestWindow closed({.title = "Closed"});
        return closed.handle();
    }();
    EXPECT_TRUE(window_exists(game.handle()));
    EXPECT_FALSE(window_exists(gone));
    EXPECT_FALSE(window_exists(0));
    EXPECT_FALSE(window_activate(gone, 0));

    // A stand-in window manager: it keeps the property and takes the requests on the root.
    Conn manager;
    const Window root = DefaultRootWindow(manager.d);
    manager.set_longs(root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {static_cast<long>(notes.handle())});
    XSelectInput(manager.d, root, SubstructureRedirectMask);
    XSync(manager.d, False);
    EXPECT_EQ(foreground_window(), notes.handle());  // though the game holds the focus
    ASSERT_TRUE(window_activate(game.handle(), 4321));
    XEvent event{};
    bool asked = false;
    for (int i = 0; i < 100 && !asked; ++i) {
        while (XPending(manager.d) && !asked) {
            XNextEvent(manager.d, &event);
            asked = event.type == ClientMessage &&
                    event.xclient.message_type == manager.atom("_NET_ACTIVE_WINDOW");
        }
        if (!asked) usleep(10000);
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(event.xclient.window, static_cast<Window>(game.handle()));
    EXPECT_EQ(event.xclient.data.l[0], 2);
    EXPECT_EQ(event.xclient.data.l[1], 4321);
    XDeleteProperty(manager.d, root, manager.atom("_NET_ACTIVE_WINDOW"));
    XSync(manager.d, False);
}

}  // namespace
}  // namespace quillmar::win

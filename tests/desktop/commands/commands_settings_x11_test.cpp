// Commands that reach the X server, on a private one: the window listing and the game
// detection, and saved settings re-registering the hotkeys and applying the overlay's.
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_commands.hpp"
#include "quillmar/desktop/controls/hotkeys.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/win/window.hpp"
#include "test_window.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs commands of a started application against real windows and key grabs on an X display. A
// test calls a command by name or saves changed settings through AppCommands, then checks the
// effect from outside: the window functions, the event log, a simulated key press or the overlay's
// state in the X server. Window and key effects arrive asynchronously, so conditions are polled
// while events are pumped. The environment registered here is set up before the first test runs,
// and GoogleTest owns and deletes it.
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateServers);

TEST(WindowCommands, ListWindowsAndDetectTheGame) {
    RunningApp app;
    ASSERT_TRUE(app.app);
    AppCommands commands(app);
    const quillmar::test::TestWindow notes({.title = "Notes", .x = 40, .y = 40});
    // A new window is not listed at once. Waiting here lets the command and the direct enumeration
    // below see the same set of windows.
    ASSERT_TRUE(pump_until([&] { return !win::enumerate_windows().empty(); }, 5s));

    EXPECT_EQ(commands.call("detect_game").text, "null");
    const auto listed = commands.call("list_windows");
    EXPECT_TRUE(listed.ok);
    EXPECT_EQ(listed.text, json::to_json(win::enumerate_windows()));
    EXPECT_THAT(listed.text, HasSubstr(R"("title":"Notes")"));

    const quillmar::test::TestWindow game({.title = "Dota 2", .x = 100, .y = 50});
    // The wait also guards the dereference further down: if no game window is ever found, the test
    // ends here instead of reading an empty optional.
    ASSERT_TRUE(pump_until([&] { return win::find_any_game_window().has_value(); }, 5s));
    const auto found = commands.call("detect_game");
    EXPECT_TRUE(found.ok);
    EXPECT_EQ(found.text, win::window_info_to_json(*win::find_any_game_window()));
    EXPECT_THAT(found.text, HasSubstr(R"("title":"Dota 2")"));
    EXPECT_THAT(found.text, HasSubstr(R"("game":"dota2")"));
}

constexpr const char* kEnglish = R"({"version":6,"ui_lang":"en","user_lang":"en"})";

TEST(SaveConfig, AHotkeyHeldByAnotherProgramGivesOneToast) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    AppCommands commands(app);
    hotkeys_register(app.state_handle(), app.state().config.copy().hotkeys);

    // A second connection stands for the other program. The X server grants a key combination to
    // one client at a time, so this grab makes the application's own attempt at ctrl+alt+k fail.
    Display* other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other),
             False, GrabModeAsync, GrabModeAsync);
    // Xlib buffers requests. Without this round trip the grab could still be waiting in the client
    // when the application asks for the same combo, and the application would get it.
    XSync(other, False);

    EventLog events(app.state());
    // The save succeeds although the combo cannot be registered: the failure is reported by the
    // toast and by hotkey_status, not by refusing the settings.
    ASSERT_TRUE(commands.save([](AppConfig& c) { c.hotkeys.composer = "ctrl+alt+k"; }).ok);
    const std::string failure = "ctrl+alt+k (used by another program)";
    EXPECT_THAT(
        events.texts(),
        ElementsAre(fmt::format(R"({{"type":"toast","level":"error","message":"Couldn't )"
                                R"(register hotkeys: {}"}})",
                                failure),
                    R"({"type":"config_changed"})"));
    EXPECT_EQ(commands.call("hotkey_status").text, json::to_json(std::vector{failure}));

    // Saving other settings does not register the hotkeys again.
    ASSERT_TRUE(commands.save([](AppConfig& c) { c.overlay.font_size = 20; }).ok);
    // Two events came from the first save and one config_changed from this one. Registering again
    // would fail again and add a second toast, making four.
    EXPECT_EQ(events.texts().size(), 3u);

    XCloseDisplay(other);
    hotkeys_register(app.state_handle(), HotkeySettings{"", "", "", "", ""});
}

TEST(SaveConfig, ANewToggleComboTogglesTheOverlayAndTheOldOneNoLonger) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    AppCommands commands(app);
    overlay_setup(app.state_handle());
    const HotkeySettings before = app.state().config.copy().hotkeys;
    ASSERT_EQ(before.toggle_overlay, "ctrl+alt+o");
    EXPECT_THAT(hotkeys_register(app.state_handle(), before), IsEmpty());

    ASSERT_TRUE(commands.save([](AppConfig& c) { c.hotkeys.toggle_overlay = "ctrl+alt+k"; }).ok);
    EXPECT_THAT(commands.call("hotkey_status").text, "[]");
    // The old combo is pressed first, while the overlay is hidden, so a grab left over from before
    // the save would show it.
    press_combo({XK_Control_L, XK_Alt_L, XK_o});
    EXPECT_FALSE(app.state().overlay_shown.load());
    press_combo({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_TRUE(app.state().overlay_shown.load());
    press_combo({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_FALSE(app.state().overlay_shown.load());
    hotkeys_register(app.state_handle(), HotkeySettings{"", "", "", "", ""});
}

// Giving the reply box the overlay toggle's combo is refused, naming the toggle, and the
// toggle keeps working: nothing is registered again.
TEST(SaveConfig, AnotherActionsComboIsRefusedAndThatActionKeepsIt) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    AppCommands commands(app);
    overlay_setup(app.state_handle());
    ASSERT_THAT(hotkeys_register(app.state_handle(), app.state().config.copy().hotkeys), IsEmpty());

    const auto refused = commands.save([](AppConfig& c) { c.hotkeys.composer = "ctrl+alt+o"; });
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "\u2063ctrl+alt+o (already used for “Show / hide translation box”)");
    EXPECT_EQ(app.state().config.read()->hotkeys.composer, "ctrl+alt+c");
    EXPECT_EQ(commands.call("hotkey_status").text, "[]");
    press_combo({XK_Control_L, XK_Alt_L, XK_o});
    EXPECT_TRUE(app.state().overlay_shown.load());
    hotkeys_register(app.state_handle(), HotkeySettings{"", "", "", "", ""});
}

TEST(SaveConfig, DisablingTheOverlayHidesItAtOnce) {
    RunningApp app;
    ASSERT_TRUE(app.app);
    AppCommands commands(app);
    overlay_setup(app.state_handle());
    overlay_set_visible(app.state(), true);
    const auto overlay = [&] { return app.shell().native_handle("overlay"); };
    ASSERT_TRUE(pump_until([&] { return x_viewable(overlay()); }, 20s));

    ASSERT_TRUE(commands.save([](AppConfig& c) { c.overlay.opacity = 0.8f; }).ok);
    // Gives a hide that was queued by mistake time to take effect. Checking at once could pass
    // before the window thread had its turn.
    pump_for(100ms);
    EXPECT_TRUE(x_viewable(overlay()));  // still enabled: stays

    ASSERT_TRUE(commands.save([](AppConfig& c) { c.overlay.enabled = false; }).ok);
    // Hidden on the window thread's next turn, without waiting for anything else.
    EXPECT_TRUE(pump_until([&] { return !app.state().overlay_shown.load(); }, 20s));
    // The flag and the window are checked separately, because the flag can change before the X
    // server has unmapped the window.
    EXPECT_TRUE(pump_until([&] { return !x_viewable(overlay()); }, 20s));
}

}  // namespace
}  // namespace quillmar::desktop

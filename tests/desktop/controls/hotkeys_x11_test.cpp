// Global hotkeys as key grabs on a private X server, pressed through XTest: one action per
// press, lock keys ignored, combos held by another client, by an earlier action or
// unreadable reported in the player's language, and a new registration replacing the old one.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmar/desktop/controls/hotkeys.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/state.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateServers);

int toasts(EventLog& events) {
    return static_cast<int>(std::ranges::count_if(
        events.texts(), [](const std::string& t) { return t.starts_with(R"({"type":"toast")"); }));
}

constexpr const char* kEnglish = R"({"version":6,"ui_lang":"en","user_lang":"en"})";

TEST(GlobalHotkeys, EachPressRunsItsActionOnce) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    const auto state = app.state_handle();
    EXPECT_THAT(hotkeys_register(state, HotkeySettings{}), IsEmpty());
    EventLog events(app.state());

    press_combo({XK_Control_L, XK_Alt_L, XK_o});
    EXPECT_TRUE(app.state().overlay_shown.load());
    EXPECT_EQ(toasts(events), 1);

    // Held down past the server's repeat delay, the key repeating: still one toggle.
    x_key(XK_Control_L, true);
    x_key(XK_Alt_L, true);
    x_key(XK_o, true);
    pump_for(1500ms);
    x_key(XK_o, false);
    x_key(XK_Alt_L, false);
    x_key(XK_Control_L, false);
    pump_for(150ms);
    EXPECT_FALSE(app.state().overlay_shown.load());
    EXPECT_EQ(toasts(events), 2);

    // Num Lock and Caps Lock on do not hide the combo.
    press_combo({XK_Num_Lock});
    press_combo({XK_Caps_Lock});
    press_combo({XK_Control_L, XK_Alt_L, XK_o});
    EXPECT_TRUE(app.state().overlay_shown.load());
    press_combo({XK_Caps_Lock});
    press_combo({XK_Num_Lock});

    // Other modifiers make another combo; the key alone is not taken.
    press_combo({XK_Control_L, XK_Shift_L, XK_Alt_L, XK_o});
    press_combo({XK_o});
    EXPECT_EQ(toasts(events), 3);

    // The edit hotkey switches edit mode on and then off.
    press_combo({XK_Control_L, XK_Alt_L, XK_e});
    EXPECT_TRUE(app.state().overlay_editing.load());
    press_combo({XK_Control_L, XK_Alt_L, XK_e});
    EXPECT_FALSE(app.state().overlay_editing.load());

    // The mark hotkey without a recording says so, as a notice and as a toast.
    EventLog marks(app.state());
    press_combo({XK_Control_L, XK_Alt_L, XK_m});
    EXPECT_THAT(
        marks.texts(),
        ElementsAre(R"({"type":"notice","text":"Test recording is off","ms":2500})",
                    R"({"type":"toast","level":"info","message":"Test recording is off"})"));
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

TEST(GlobalHotkeys, TheMarkHotkeyMarksTheRunningRecordingAndShowsItsNumber) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    const auto state = app.state_handle();
    ASSERT_THAT(hotkeys_register(state, HotkeySettings{}), IsEmpty());
    recorder_start(*state, GameId::dota2, {{"game", "dota2"}});
    const std::shared_ptr<Recorder> recorder = *state->recorder.lock();
    ASSERT_TRUE(recorder);
    EventLog marks(app.state());

    press_combo({XK_Control_L, XK_Alt_L, XK_m});
    press_combo({XK_Control_L, XK_Alt_L, XK_m});
    EXPECT_THAT(marks.texts(),
                ElementsAre(R"({"type":"notice","text":"📍 Marked #1","ms":2500})",
                            R"({"type":"toast","level":"info","message":"📍 Marked #1"})",
                            R"({"type":"notice","text":"📍 Marked #2","ms":2500})",
                            R"({"type":"toast","level":"info","message":"📍 Marked #2"})"));
    EXPECT_EQ(recorder->counters.marks.load(), 2u);
    recorder_stop(*state);
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

TEST(GlobalHotkeys, ReportsCombosItCannotTakeInThePlayersLanguage) {
    RunningApp app(R"({"version":6,"user_lang":"en","ui_lang":"de"})");
    ASSERT_TRUE(app.app);
    const auto state = app.state_handle();

    // Another program holds ctrl+alt+m.
    Display* other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_m), ControlMask | Mod1Mask, DefaultRootWindow(other),
             False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);

    HotkeySettings hotkeys;
    hotkeys.translate_chatbox = "   ";        // blank: no hotkey, no failure
    hotkeys.composer = "ctrl+alt+";           // unreadable
    hotkeys.overlay_edit = "Alt + Ctrl + O";  // the toggle's combo again, spelled otherwise
    const auto failures = hotkeys_register(state, hotkeys);
    const auto text = [](const char* key, const char* combo) {
        return i18n_lookup(Lang::de, key, {{"combo", combo}});
    };
    const std::string toggle = i18n_lookup(Lang::de, "hotkeys.toggle_overlay");
    EXPECT_THAT(failures,
                ElementsAre(text("backend.hotkey_invalid", "ctrl+alt+"),
                            i18n_lookup(Lang::de, "hotkeys.taken",
                                        {{"action", toggle}, {"combo", "Alt + Ctrl + O"}}),
                            text("backend.hotkey_busy", "ctrl+alt+m")));
    EXPECT_NE(failures[2], "ctrl+alt+m (used by another program)");  // really German
    EXPECT_EQ(hotkey_status(), failures);

    // What could be registered works; the busy combo still belongs to the other program.
    press_combo({XK_Control_L, XK_Alt_L, XK_o});
    EXPECT_TRUE(app.state().overlay_shown.load());
    EXPECT_FALSE(app.state().overlay_editing.load());

    // Without a state the texts are English.
    EXPECT_THAT(hotkeys_register(nullptr, hotkeys),
                ElementsAre("ctrl+alt+ (invalid format)",
                            "Alt + Ctrl + O (already used for “Show / hide translation box”)",
                            "ctrl+alt+m (used by another program)"));

    XCloseDisplay(other);  // lets go of its grab
    EXPECT_THAT(hotkeys_register(state, HotkeySettings{}), IsEmpty());
    EXPECT_THAT(hotkey_status(), IsEmpty());
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

// A combo another program held when it was registered starts working once that program
// lets it go, without the player typing it again: the refused grabs are tried again every
// 10 s, and at once when the failures are asked for (the settings' hotkey page).
TEST(GlobalHotkeys, AComboAnotherProgramHeldWorksOnceItLetsGo) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    const auto state = app.state_handle();
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "failures asked for" : "left to the timer");
        hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
        XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);  // the release is through
        Display* other = XOpenDisplay(nullptr);
        XGrabKey(other, XKeysymToKeycode(other, XK_m), ControlMask | Mod1Mask,
                 DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
        XSync(other, False);
        ASSERT_THAT(hotkeys_register(state, HotkeySettings{}),
                    ElementsAre("ctrl+alt+m (used by another program)"));
        EventLog events(app.state());
        press_combo({XK_Control_L, XK_Alt_L, XK_m});
        EXPECT_EQ(toasts(events), 0) << "the press belongs to the other program";
        EXPECT_THAT(hotkey_status(), ElementsAre("ctrl+alt+m (used by another program)"));

        XUngrabKey(other, XKeysymToKeycode(other, XK_m), ControlMask | Mod1Mask,
                   DefaultRootWindow(other));
        XSync(other, False);
        XCloseDisplay(other);
        if (asked) {
            EXPECT_THAT(hotkey_status(), IsEmpty());
        }
        // The mark hotkey, pressed as the player would, answers "not recording".
        EXPECT_TRUE(pump_until(
            [&] {
                press_combo({XK_Control_L, XK_Alt_L, XK_m});
                return toasts(events) > 0;
            },
            30s));
        EXPECT_THAT(hotkey_status(), IsEmpty());
    }
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

// A key the keyboard lacks is said to be missing, not to be another program's. The test
// server's keyboard has no F24 key.
TEST(GlobalHotkeys, AKeyTheKeyboardLacksIsSaidToBeMissing) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    ASSERT_EQ(XKeysymToKeycode(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), XK_F24), 0);
    EXPECT_THAT(hotkeys_register(app.state_handle(), HotkeySettings{"", "", "ctrl+f24", "", ""}),
                ElementsAre("ctrl+f24 (no such key on this keyboard)"));
    hotkeys_register(app.state_handle(), HotkeySettings{"", "", "", "", ""});
}

TEST(GlobalHotkeys, ANewRegistrationReleasesTheOldCombos) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    const auto state = app.state_handle();
    ASSERT_THAT(hotkeys_register(state, HotkeySettings{}), IsEmpty());

    HotkeySettings changed;
    changed.toggle_overlay = "super+f7";
    ASSERT_THAT(hotkeys_register(state, changed), IsEmpty());
    press_combo({XK_Control_L, XK_Alt_L, XK_o});
    EXPECT_FALSE(app.state().overlay_shown.load());
    press_combo({XK_Super_L, XK_F7});
    EXPECT_TRUE(app.state().overlay_shown.load());

    // The released combo can be taken by another program now.
    Display* other = XOpenDisplay(nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_o), ControlMask | Mod1Mask, DefaultRootWindow(other),
             False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    EXPECT_THAT(hotkeys_register(state, HotkeySettings{}),
                ElementsAre("ctrl+alt+o (used by another program)"));
    XCloseDisplay(other);
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

TEST(GlobalHotkeys, ReleasesAndUnknownShortcutsDoNothing) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    const auto state = app.state_handle();
    HotkeySettings only_toggle{"", "", "ctrl+alt+o", "", ""};
    ASSERT_THAT(hotkeys_register(state, only_toggle), IsEmpty());
    EventLog events(app.state());
    for (std::uint32_t id = 0; id < 64; ++id) {
        hotkey_pressed(state, id, ShortcutState::released);
        hotkey_pressed(nullptr, id, ShortcutState::pressed);
    }
    EXPECT_THAT(events.texts(), IsEmpty());
    EXPECT_FALSE(app.state().overlay_shown.load());
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

}  // namespace
}  // namespace quillmar::desktop

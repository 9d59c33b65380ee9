// Key combos pressed through XTest into a window of another client that logs its key
// events, and the wait for released modifiers while XTest holds a key.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/win/input.hpp"
#include "test_window.hpp"

// After the other headers: the X11 macros (None, Status, Bool) would break them.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace quillmar::win {
namespace {

using namespace std::chrono_literals;
using test::TestKeyEvent;
using test::TestWindow;
using Events = std::vector<TestKeyEvent>;

// Holds keys down through XTest on a connection of its own, released at the end.
class HeldKeys {
  public:
    HeldKeys() : d_(test::test_display_open()) {}
    ~HeldKeys() {
        for (KeyCode c : held_) XTestFakeKeyEvent(d_, c, False, CurrentTime);
        XSync(d_, False);
        XCloseDisplay(d_);
    }
    // False when the keymap has no such key.
    bool press(KeySym sym) {
        const KeyCode c = XKeysymToKeycode(d_, sym);
        if (c == 0) return false;
        XTestFakeKeyEvent(d_, c, True, CurrentTime);
        XSync(d_, False);
        held_.push_back(c);
        return true;
    }
    void release_all() {
        for (KeyCode c : held_) XTestFakeKeyEvent(d_, c, False, CurrentTime);
        held_.clear();
        XSync(d_, False);
    }

  private:
    Display* d_;
    std::vector<KeyCode> held_;
};

class KeyInputX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        window_.focus();
        window_.key_events();
    }
    TestWindow window_{{.title = "Chat", .x = 100, .y = 100, .width = 400, .height = 300}};
};

TEST_F(KeyInputX11, CombosArriveAsOneOrderedBatch) {
    ASSERT_TRUE(send_key_combo("shift+enter").has_value());
    EXPECT_EQ(window_.key_events(),
              (Events{{true, "Shift_L"}, {true, "Return"}, {false, "Return"}, {false, "Shift_L"}}));

    ASSERT_TRUE(send_key_combo("ctrl+alt+v").has_value());
    EXPECT_EQ(window_.key_events(), (Events{{true, "Control_L"},
                                            {true, "Alt_L"},
                                            {true, "v"},
                                            {false, "v"},
                                            {false, "Alt_L"},
                                            {false, "Control_L"}}));

    ASSERT_TRUE(send_key_combo("end").has_value());
    EXPECT_EQ(window_.key_events(), (Events{{true, "End"}, {false, "End"}}));
}

TEST_F(KeyInputX11, AnUnmappableKeySendsNothing) {
    // F1 has no name in the combo grammar, so only a hand-built combo can hold it.
    const auto sent = key_combo_send(KeyCombo{{0x11}, 0x70});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "SendInput was blocked (sent 0 of 4)");
    EXPECT_TRUE(window_.key_events().empty());
    EXPECT_TRUE(wait_modifiers_released(200ms));  // no Ctrl left pressed
}

TEST(WaitModifiersReleasedX11, WaitsWhileCtrlIsHeld) {
    HeldKeys keys;
    ASSERT_TRUE(keys.press(XK_Control_L));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_modifiers_released(150ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

    start = std::chrono::steady_clock::now();
    auto releaser = spawn_thread("test-release", [&] {
        std::this_thread::sleep_for(200ms);
        keys.release_all();
    });
    EXPECT_TRUE(wait_modifiers_released(5s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 4s);
}

TEST(WaitModifiersReleasedX11, RightShiftAndAltCountTheRightSuperKeyDoesNot) {
    for (KeySym sym : {XK_Shift_R, XK_Alt_R, XK_Control_R, XK_Super_L}) {
        HeldKeys keys;
        if (!keys.press(sym)) continue;
        EXPECT_FALSE(wait_modifiers_released(50ms)) << XKeysymToString(sym);
    }
    HeldKeys keys;
    if (keys.press(XK_Super_R)) {
        EXPECT_TRUE(wait_modifiers_released(1s));
    }
}

}  // namespace
}  // namespace quillmar::win

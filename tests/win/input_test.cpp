// Key combo texts: names, order, the last key winning, and the two errors.
#include "quillmar/win/input.hpp"

#include <gtest/gtest.h>

namespace quillmar::win {
namespace {

TEST(ParseKeyCombo, AcceptedTexts) {
    struct Case {
        std::string_view text;
        KeyCombo combo;
    };
    const Case cases[] = {
        {"ctrl+v", {{0x11}, 0x56}},
        {" Ctrl + V ", {{0x11}, 0x56}},
        {"v+ctrl", {{0x11}, 0x56}},
        {"ctrl+a+b", {{0x11}, 0x42}},
        {"shift+enter", {{0x10}, 0x0D}},
        {"control+shift+alt+return", {{0x11, 0x10, 0x12}, 0x0D}},
        {"alt+ctrl+shift+esc", {{0x12, 0x11, 0x10}, 0x1B}},  // in the order written
        {"ctrl+ctrl+escape", {{0x11, 0x11}, 0x1B}},          // duplicates stay
        {"end", {{}, 0x23}},
        {"BackSpace", {{}, 0x08}},
        {"u", {{}, 0x55}},
        {"7", {{}, 0x37}},
        {"+enter+", {{}, 0x0D}},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_key_combo(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, c.combo) << c.text;
    }
}

TEST(ParseKeyCombo, ErrorsQuoteThePartAndTheWholeText) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {"ctrl+shift", "no key in 'ctrl+shift'"},
        {"", "no key in ''"},
        {"ctrl++", "no key in 'ctrl++'"},
        {"ctrl+F1", "unsupported key 'f1' in 'ctrl+F1'"},
        {"ctrl+space", "unsupported key 'space' in 'ctrl+space'"},
        {"ctrl+backspaces", "unsupported key 'backspaces' in 'ctrl+backspaces'"},
        {"ctrl+ü", "unsupported key 'ü' in 'ctrl+ü'"},
        {"win+v", "unsupported key 'win' in 'win+v'"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_key_combo(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(SendKeyCombo, AParseErrorSendsNothing) {
    const auto sent = send_key_combo("ctrl+tab");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "unsupported key 'tab' in 'ctrl+tab'");
}

TEST(WaitModifiersReleased, AZeroTimeOutIsFalseAtOnce) {
    EXPECT_FALSE(wait_modifiers_released(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace quillmar::win

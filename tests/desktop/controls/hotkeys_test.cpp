// Reading hotkey combos.
#include "quillmar/desktop/controls/hotkeys.hpp"

#include <gtest/gtest.h>

namespace quillmar::desktop {
namespace {

TEST(HotkeyComboParse, AcceptsModifiersAndOneKey) {
    const std::pair<const char*, KeyCombo> cases[] = {
        {"ctrl+alt+enter", {mod_ctrl | mod_alt, "enter"}},
        {"ctrl+alt+c", {mod_ctrl | mod_alt, "c"}},
        {"ctrl+alt+o", {mod_ctrl | mod_alt, "o"}},
        {"ctrl+alt+e", {mod_ctrl | mod_alt, "e"}},
        {"ctrl+alt+m", {mod_ctrl | mod_alt, "m"}},
        {"Ctrl + Shift + F1", {mod_ctrl | mod_shift, "f1"}},
        {"super+f24", {mod_super, "f24"}},
        {"f9", {0, "f9"}},
        {"alt+ctrl+shift+super+0", {mod_ctrl | mod_alt | mod_shift | mod_super, "0"}},
        {"shift+esc", {mod_shift, "esc"}},
        {"ctrl+pagedown", {mod_ctrl, "pagedown"}},
        {"ctrl+bracketright", {mod_ctrl, "bracketright"}},
        {"alt+left", {mod_alt, "left"}},
    };
    for (const auto& [text, combo] : cases) {
        const auto parsed = hotkey_combo_parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, combo) << text;
    }
}

TEST(HotkeyComboParse, RejectsEverythingElse) {
    for (const char* text : {"", "   ", "ctrl", "ctrl+alt", "ctrl+alt+", "+e", "ctrl++e",
                             "ctrl+ctrl+e", "ctrl+e+f", "e+ctrl", "ctrl+f0", "ctrl+f25", "ctrl+f01",
                             "ctrl+é", "ctrl+numpad1", "hyper+e", "ctrl+alt+return", "ctrl+ab"})
        EXPECT_FALSE(hotkey_combo_parse(text)) << '"' << text << '"';
}

}  // namespace
}  // namespace quillmar::desktop

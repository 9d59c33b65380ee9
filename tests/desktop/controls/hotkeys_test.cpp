// Reading hotkey combos, and the hotkey changes a save refuses.
#include "quillmar/desktop/controls/hotkeys.hpp"

#include <gtest/gtest.h>

#include "quillmar/desktop/i18n.hpp"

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
        // other names players write
        {"Control+Alt+Return", {mod_ctrl | mod_alt, "enter"}},
        {"win+escape", {mod_super, "esc"}},
        {"shift+del", {mod_shift, "delete"}},
        {"ctrl+ins", {mod_ctrl, "insert"}},
        {"alt+pgup", {mod_alt, "pageup"}},
        {"alt+PgDn", {mod_alt, "pagedown"}},
    };
    for (const auto& [text, combo] : cases) {
        const auto parsed = hotkey_combo_parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*parsed, combo) << text;
    }
}

TEST(HotkeyComboParse, RejectsEverythingElse) {
    for (const char* text :
         {"",         "   ",         "ctrl",         "ctrl+alt", "ctrl+alt+",      "+e",
          "ctrl++e",  "ctrl+ctrl+e", "ctrl+e+f",     "e+ctrl",   "ctrl+f0",        "ctrl+f25",
          "ctrl+f01", "ctrl+é",      "ctrl+numpad1", "hyper+e",  "ctrl+control+e", "win+super+e",
          "return+e", "ctrl+ab"})
        EXPECT_FALSE(hotkey_combo_parse(text)) << '"' << text << '"';
}

// A save may not change a combo to one that does not read, nor to one another action has,
// however it is spelled; what it leaves as it was is not looked at.
TEST(HotkeyChangeRefusal, NamesTheReasonAndTheOtherAction) {
    const HotkeySettings stored;  // ctrl+alt+enter, +c, +o, +e, +m
    const auto taken = [](const char* combo, const char* action) {
        const std::string name = i18n_lookup(Lang::ru, action);
        return i18n_lookup(Lang::ru, "hotkeys.taken", {{"action", name}, {"combo", combo}});
    };
    struct Case {
        std::string HotkeySettings::*field;
        const char* combo;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {&HotkeySettings::composer, "ctrl+alt+o", taken("ctrl+alt+o", "hotkeys.toggle_overlay")},
        {&HotkeySettings::composer, "alt + ctrl + O",
         taken("alt + ctrl + O", "hotkeys.toggle_overlay")},
        {&HotkeySettings::mark, "control+alt+return",
         taken("control+alt+return", "hotkeys.translate_chatbox")},
        {&HotkeySettings::translate_chatbox, "ctrl+alt+m", taken("ctrl+alt+m", "hotkeys.mark")},
        {&HotkeySettings::composer, "ctrl+alt+",
         i18n_lookup(Lang::ru, "backend.hotkey_invalid", {{"combo", "ctrl+alt+"}})},
        {&HotkeySettings::composer, "ctrl+shift+o", std::nullopt},
        {&HotkeySettings::composer, "ctrl+alt+c", std::nullopt},  // unchanged
        {&HotkeySettings::composer, "", std::nullopt},            // no hotkey
        {&HotkeySettings::composer, "  ", std::nullopt},
    };
    for (const auto& [field, combo, refusal] : cases) {
        HotkeySettings next = stored;
        next.*field = combo;
        EXPECT_EQ(hotkey_change_refusal(Lang::ru, stored, next), refusal) << combo;
    }

    // Two actions that share a combo in the file do not block a change elsewhere; a change
    // that takes their combo is still refused.
    HotkeySettings file = stored;
    file.mark = "ctrl+alt+o";
    HotkeySettings next = file;
    next.composer = "ctrl+shift+c";
    EXPECT_EQ(hotkey_change_refusal(Lang::ru, file, next), std::nullopt);
    next.composer = "ctrl+alt+o";
    EXPECT_EQ(hotkey_change_refusal(Lang::ru, file, next),
              taken("ctrl+alt+o", "hotkeys.toggle_overlay"));
}

}  // namespace
}  // namespace quillmar::desktop

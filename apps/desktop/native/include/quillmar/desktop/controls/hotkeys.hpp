// The five system-wide hotkeys of the settings.
//
// Combos are parsed here ("ctrl+alt+e": the modifiers ctrl, alt, shift, super and one
// key) and grabbed on the root window of the display; a grab another program already
// holds is reported busy. Each registration replaces every earlier one. A press of a
// registered combo runs its action once; releases and key repeats do nothing.
//
// Threads: registration and the handler run on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/settings.hpp"
#include "quillmar/desktop/shell/global_shortcut.hpp"

namespace quillmar::desktop {

struct AppState;

// The action of a hotkey; its value is the position of its combo in HotkeySettings.
enum class HotkeyAction : std::uint8_t {
    translate_chatbox,
    composer,
    toggle_overlay,
    overlay_edit,
    mark
};


// Reads a combo: "+"-separated parts, blanks around each part and letter case ignored;
// any number of distinct modifiers and exactly one key of a-z, 0-9, f1-f24, enter, space,
// tab, esc, the arrows, or one of the named keys (backspace, delete, insert, home, end,
// pageup, pagedown, pause, printscreen, minus, equal, comma, period, slash, semicolon,
// quote, backquote, bracketleft, bracketright, backslash). Nothing for anything else.
std::optional<KeyCombo> hotkey_combo_parse(std::string_view text);

// Releases every hotkey registered before and registers the five combos of `hotkeys`,
// skipping blank ones. Returns the failure texts in the player's language (English
// without a state): "{combo} (invalid format)" or "{combo} (used by another program)";
// the list is also kept for `hotkey_status`. A press then runs its action against
// `state`. UI thread.
std::vector<std::string> hotkeys_register(const std::shared_ptr<AppState>& state,
                                          const HotkeySettings& hotkeys);

// The failure texts of the last registration.
std::vector<std::string> hotkey_status();

// The handler of every registered hotkey: on a press, runs the action bound to
// `shortcut_id`; `event_time` is the key event's server time (0: unknown), carried by the
// focus request of the composer. UI thread.
void hotkey_pressed(const std::shared_ptr<AppState>& state, std::uint32_t shortcut_id,
                    ShortcutState event, std::uint32_t event_time = 0);

}  // namespace quillmar::desktop

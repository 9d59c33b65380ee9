// The five system-wide hotkeys of the settings.
//
// Combos are parsed here ("ctrl+alt+e": the modifiers ctrl, alt, shift, super and one
// key) and grabbed on the root window of the display; a grab another program already
// holds is reported busy and tried again until that program lets it go. Each registration
// replaces every earlier one. A press of a registered combo runs its action once; releases
// and key repeats do nothing.
//
// Threads: registration and the handler run on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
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
// any number of distinct modifiers (ctrl or control, alt, shift, super or win) and exactly
// one key of a-z, 0-9, f1-f24, enter (or return), space, tab, esc (or escape), the arrows,
// or one of the named keys (backspace, delete or del, insert or ins, home, end, pageup or
// pgup, pagedown or pgdn, pause, printscreen, minus, equal, comma, period, slash,
// semicolon, quote, backquote, bracketleft, bracketright, backslash), each alias read as
// the name it stands for. Nothing for anything else. Two texts are the same combo when
// their readings are equal, whatever the order of the modifiers.
std::optional<KeyCombo> hotkey_combo_parse(std::string_view text);

// Why a save of the settings may not change the hotkeys from `old` to `next`, in `lang`:
// the first changed combo that does not read ("{combo} (invalid format)"), or that another
// action of `next` already has ("{combo} (already used for "{action}")", naming that
// action). Nothing when the change may be saved. Combos left as they were are not looked
// at, so one stored earlier never blocks another change.
std::optional<std::string> hotkey_change_refusal(Lang lang, const HotkeySettings& old,
                                                 const HotkeySettings& next);

// Releases every hotkey registered before and registers the five combos of `hotkeys`,
// skipping blank ones. Returns the failure texts in the player's language (English
// without a state): "{combo} (invalid format)", "{combo} (used by another program)" when
// another program holds its keys, "{combo} (already used for "{action}")" when an earlier
// action of the five has them, or "{combo} (no such key on this keyboard)"; the list is
// also kept for `hotkey_status`. A press then runs its action against `state`. The combos
// another program held are grabbed again every 10 s while any is held (no timer
// otherwise); one that holds then works and leaves the list. UI thread.
std::vector<std::string> hotkeys_register(const std::shared_ptr<AppState>& state,
                                          const HotkeySettings& hotkeys);

// The failure texts of the last registration, after grabbing again the combos another
// program held (the settings' hotkey page asks when it opens), less those that hold now.
// UI thread.
std::vector<std::string> hotkey_status();

// The handler of every registered hotkey: on a press, runs the action bound to
// `shortcut_id`; `event_time` is the key event's server time (0: unknown), carried by the
// focus request of the composer. UI thread.
void hotkey_pressed(const std::shared_ptr<AppState>& state, std::uint32_t shortcut_id,
                    ShortcutState event, std::uint32_t event_time = 0);

}  // namespace quillmar::desktop

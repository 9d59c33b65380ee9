// The system-wide shortcut facility under the hotkey module: registers parsed combos with
// the windowing system and reports their presses and releases. UI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::desktop {

enum class ShortcutState : std::uint8_t { pressed, released };

// Modifier bits of a combo.
enum HotkeyModifier : std::uint8_t {
    mod_ctrl = 1,
    mod_alt = 2,
    mod_shift = 4,
    mod_super = 8,
};

// A parsed combo: its modifiers and its one key, by its lower-case name ("e", "f1",
// "enter", "left").
struct KeyCombo {
    std::uint8_t modifiers = 0;
    std::string key;
    bool operator==(const KeyCombo&) const = default;
};

// The key names of the combo grammar besides a-z, 0-9 and f1-f24.
inline constexpr std::array<std::string_view, 28> kHotkeyNamedKeys = {
    "enter",    "space",     "tab",         "esc",       "up",          "down",         "left",
    "right",    "backspace", "delete",      "insert",    "home",        "end",          "pageup",
    "pagedown", "pause",     "printscreen", "minus",     "equal",       "comma",        "period",
    "slash",    "semicolon", "quote",       "backquote", "bracketleft", "bracketright", "backslash",
};

// Receives every event of a registered shortcut, by the id its registration returned, with
// the key event's server time (what a focus request made for the press must carry).
using ShortcutHandler =
    std::function<void(std::uint32_t id, ShortcutState state, std::uint32_t event_time)>;

void global_shortcut_set_handler(ShortcutHandler handler);

// Releases every shortcut registered so far.
void global_shortcut_unregister_all();

// Why the system refused a combo.
enum class ShortcutRefusal : std::uint8_t {
    other_program,  // another program holds its keys
    this_program,   // a shortcut this program registered earlier has its keys
    no_key,         // the keyboard has no such key, or there is no display
};
struct ShortcutRefused {
    ShortcutRefusal reason = ShortcutRefusal::no_key;
    std::uint32_t holder = 0;  // this_program: the id of the shortcut that has the keys
};

// Registers a combo: its id, or why the system refused it.
std::expected<std::uint32_t, ShortcutRefused> global_shortcut_register(const KeyCombo& combo);

}  // namespace quillmar::desktop

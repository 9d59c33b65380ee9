// Key combinations pressed for the player: "ctrl+v" into the game's chat, and the wait until
// the player let go of the modifier keys of a hotkey.
//
// A `KeyCombo` holds Windows virtual-key codes whatever the backend; the X11 backend maps
// them to key symbols and key codes of the server's keymap and presses them with XTest.
// This is not the hotkey layer's combo (`quillmar/desktop/controls/hotkeys.hpp`), whose grammar
// differs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::win {

struct KeyCombo {
    std::vector<std::uint16_t> modifiers;  // in the order written; duplicates stay
    std::uint16_t key = 0;
    bool operator==(const KeyCombo&) const = default;
};

// Parts separated by "+", trimmed, ASCII case ignored, empty parts skipped. ctrl or
// control, shift and alt are modifiers; enter or return, esc or escape, end, backspace,
// one letter or one digit is the key (the last one wins). Errors: "unsupported key '{part}'
// in '{text}'", "no key in '{text}'".
std::expected<KeyCombo, std::string> parse_key_combo(std::string_view text);

// Presses the combo as one batch: the modifiers down in order, the key down and up, the
// modifiers up in reverse order. Every key is looked up before anything is sent, so a key
// the keyboard map lacks sends nothing: "SendInput was blocked (sent 0 of {n})".
std::expected<void, std::string> key_combo_send(const KeyCombo& combo);

// `parse_key_combo`, then `key_combo_send`; the first error.
std::expected<void, std::string> send_key_combo(std::string_view text);

// Polls every 10 ms until Ctrl, Shift and Alt (either side) and the left Super key are all
// up: true; false once `timeout` has passed (tested first: a zero time-out is false).
bool wait_modifiers_released(std::chrono::milliseconds timeout);

}  // namespace quillmar::win

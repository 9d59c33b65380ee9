/*
 * Turns a text such as "Ctrl+Shift+A" into key codes and hands them to key_combo_send. The text is
 * cut at each '+', and the pieces are trimmed, lowercased and looked up by key_name: modifiers are
 * collected in their order, another key becomes the combo's key. An unknown piece, or a text
 * without a non-modifier key, comes back as an error and nothing is sent.
 */
#include "quillmar/win/input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

#include "quillmar/core/chat/text.hpp"

namespace quillmar::win {
namespace {

struct KeyName {
    std::string_view name;
    std::uint16_t code;
    bool modifier;
};

constexpr std::array<KeyName, 10> kKeyNames{{
    {"ctrl", 0x11, true},
    {"control", 0x11, true},
    {"shift", 0x10, true},
    {"alt", 0x12, true},
    {"enter", 0x0D, false},
    {"return", 0x0D, false},
    {"esc", 0x1B, false},
    {"escape", 0x1B, false},
    {"end", 0x23, false},
    {"backspace", 0x08, false},
}};

std::optional<KeyName> key_name(std::string_view part) {
    if (part.size() == 1) {
        const char c = part.front();
        if (c >= 'a' && c <= 'z')
            return KeyName{part, static_cast<std::uint16_t>(c - 'a' + 0x41), false};
        if (c >= '0' && c <= '9') return KeyName{part, static_cast<std::uint16_t>(c), false};
    }
    for (const KeyName& k : kKeyNames)
        if (k.name == part) return k;
    return std::nullopt;
}

}  // namespace

std::expected<KeyCombo, std::string> parse_key_combo(std::string_view text) {
    KeyCombo combo;
    bool has_key = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t plus = std::min(text.find('+', start), text.size());
        std::string part(text_trim(text.substr(start, plus - start)));
        start = plus + 1;
        // Empty pieces are dropped, so "ctrl++a" reads as "ctrl+a", and '+' itself cannot be named
        // as a key.
        if (part.empty()) continue;
        std::ranges::transform(part, part.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        // The longest name in kKeyNames, "backspace", has 9 letters; a longer one added there
        // needs this limit raised too.
        const auto key = part.size() <= 9 ? key_name(part) : std::nullopt;
        if (!key) return std::unexpected(fmt::format("unsupported key '{}' in '{}'", part, text));
        if (key->modifier) {
            combo.modifiers.push_back(key->code);
        } else {
            // A later key replaces an earlier one: "a+b" ends with 0x42.
            combo.key = key->code;
            has_key = true;
        }
    }
    if (!has_key) return std::unexpected(fmt::format("no key in '{}'", text));
    return combo;
}

std::expected<void, std::string> send_key_combo(std::string_view text) {
    auto combo = parse_key_combo(text);
    if (!combo) return std::unexpected(std::move(combo.error()));
    return key_combo_send(*combo);
}

}  // namespace quillmar::win

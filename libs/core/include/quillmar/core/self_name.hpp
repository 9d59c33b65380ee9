// Whether a speaker name read from the chat is the player's own.
#pragma once

#include <optional>
#include <string>

namespace quillmar {

struct SelfNameMatcher {
    std::string name;                  // the player's name, trimmed; empty = unknown
    std::optional<std::string> alias;  // bracket tag learned from a speaker matching `name`
    bool operator==(const SelfNameMatcher&) const = default;
};

}  // namespace quillmar

// Whether a speaker name read from the chat is the player's own.
//
// OCR garbles names and names carry bracketed tags, so the configured name alone is not
// enough: from the first speaker that matches the name the matcher learns the bracket tag
// it carried (the alias), and afterwards also accepts speakers with a tag like the alias
// and a name close enough to the configured one. The owner keeps it under a mutex, taken
// after the speaker colours' mutex when both are needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/core/chat/speaker_colors.hpp"

namespace quillmar {

struct SelfNameMatcher {
    std::string name;                  // the player's name, trimmed; empty = unknown
    std::optional<std::string> alias;  // bracket tag learned from a speaker matching `name`
    bool operator==(const SelfNameMatcher&) const = default;
};

// Sets the player's name (trimmed); a different name forgets the alias.
void self_name_set(SelfNameMatcher& matcher, std::string_view name);

// Whether the speaker is the player; may learn the alias.
bool self_name_matches(SelfNameMatcher& matcher, std::string_view speaker);

// Whether a line is the player's own: its speaker as most often read in its colour (or
// by its name) is the player.
bool self_name_is_self(SelfNameMatcher& matcher, const std::optional<std::string>& speaker,
                       const std::optional<Rgb>& color, const SpeakerColors& colors);

}  // namespace quillmar

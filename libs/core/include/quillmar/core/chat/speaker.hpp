// Speaker names read by OCR: clean-up, plausibility, bracket tags and loose comparison.
//
// Names carry stray icons, bullets, clan or role tags in brackets and OCR confusions
// (l for 1 or !); some candidates are no names at all (a tooltip heading, a clock, the
// game's own system prefix).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

// The candidate without surrounding whitespace, asterisks and direction marks, leading
// non-alphanumeric icons, and a lone leading ASCII character before a longer rest. A
// whole-text emoticon comes back trimmed only.
std::string speaker_clean(std::string_view candidate);

// Whether the text can be a player's name: it is no system word, tooltip heading, clock
// or text without letters (emoticons excepted).
bool is_plausible_speaker(std::string_view name);

// The content of the name's last bracket tag ("Alice [GG]" → "gg"), lower-cased,
// look-alike-folded, letters and digits only.
std::optional<std::string> speaker_bracket_tag(std::string_view name);

// The name without a trailing bracket tag and trailing punctuation.
std::string speaker_strip_tag(std::string_view name);

// The comparison key of a name: cut before its last bracket, lower-cased,
// look-alike-folded, letters and digits only.
std::string name_match_key(std::string_view name);

// Whether `read` (a name read from the screen) is `known` (the player's own name, a
// remembered name), loosely. Not symmetric: only `known` is looked for inside `read`,
// and the threshold depends on `known`.
bool names_match(std::string_view read, std::string_view known);

}  // namespace quillmar

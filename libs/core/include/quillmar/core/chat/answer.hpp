// The edges of translation: does a chat message hold anything to translate, and what is
// the bare translated line inside a language model's answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/regex.hpp"

namespace quillmar {

// An HTML-like tag without attributes: <b>, </i>, <br/>, <x-y >.
extern const Regex MARKUP_TAG_RE;

// The translated line of a model answer: reasoning blocks, tags, a leading
// "Translation:" label, line breaks and one layer of each kind of surrounding quotes
// removed.
std::string clean_model_output(std::string_view answer);

// The translation without the speaker's name and colon the model echoed in front of it;
// unchanged when nothing would remain.
std::string strip_speaker_prefix(std::string_view text, std::string_view speaker);

// Whether the message holds a word: not only emoticons, punctuation, digits, single
// letters or two-letter runs that are not chat words (gg, wp, да…).
bool text_has_words(std::string_view text);

// Why a model's answer cannot be taken as the translation of `message` into `target`, or
// none when it can: "empty output", "a note or refusal instead of the chat line", "far
// longer than the message" (more than 4 times its characters, at least 160), "left
// untranslated" (a quarter of its letters Chinese for a target other than zh, zh-tw, ja)
// or "output is not in <English name of the target>" (none of the target's script). The
// language tests run only when `message_without_terms` (the message without its glossary
// terms) has at least 2 letters and the answer has a letter. Pure.
std::optional<std::string> answer_problem(std::string_view answer, Lang target,
                                          std::string_view message,
                                          std::string_view message_without_terms);

}  // namespace quillmar

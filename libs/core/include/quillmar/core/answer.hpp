// The edges of translation: does a chat message hold anything to translate, and what is
// the bare translated line inside a language model's answer.
#pragma once

#include <string>
#include <string_view>

#include "quillmar/core/regex.hpp"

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

}  // namespace quillmar

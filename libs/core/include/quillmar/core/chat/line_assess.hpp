// Whether an incoming chat line is worth a translation: it has something to translate,
// it is not already in the player's language, and the game did not generate it.
#pragma once

#include "quillmar/core/chat/chat_line.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/phrases.hpp"

namespace quillmar {

struct LineAssessment {
    bool translatable = false;    // real words, a glossary term or a stock phrase
    bool in_target_lang = false;  // the text, or else its subtitle, is in the target language
    bool game_generated = false;  // game text, a chat-wheel phrase or a game-system notice
    bool operator==(const LineAssessment&) const = default;
};

// Latin-script targets are judged on the text without its game terms and need a
// detection confidence of at least 0.85; for the other targets the detected language
// decides alone (Simplified and Traditional Chinese count as one).
LineAssessment chat_line_assess(const ChatLine& line, Lang target, const Glossary& glossary,
                                const PhraseBook& phrases);

}  // namespace quillmar

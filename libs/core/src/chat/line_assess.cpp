/*
 * Judges one chat line: whether it holds anything to translate, whether it is already in the
 * target language, and whether the game itself produced it. The three answers are worked out
 * independently of each other, and weighing them is left to the caller.
 */
#include "quillmar/core/chat/line_assess.hpp"

#include "quillmar/core/chat/answer.hpp"
#include "quillmar/core/chat/chat_patterns.hpp"
#include "quillmar/core/chat/detect.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {

namespace {

// With a single scored language, detect_latin_lang reaches this at a score of about 3.34 (0.45 +
// 0.12 * 3.34 = 0.851); with rivals, the winner must lead by about 3.5.
constexpr float kLatinConfidence = 0.85f;

bool latin_script(Lang lang) {
    switch (lang) {
        case Lang::en:
        case Lang::es:
        case Lang::pt:
        case Lang::fr:
        case Lang::de:
        case Lang::pl:
        case Lang::tr:
        case Lang::fil:
        case Lang::id:
        case Lang::vi:
            return true;
        default:
            return false;
    }
}

bool has_letter(std::string_view text) {
    bool found = false;
    for_each_char(text, [&](char32_t c) { found = found || is_letter(c); });
    return found;
}

// `strip` removes the glossary terms first (the line's own text, never its subtitle).
bool in_language(std::string_view text, Lang target, const Glossary& glossary, bool strip) {
    if (latin_script(target)) {
        const auto detected =
            strip ? detect_lang(glossary_strip_terms(glossary, text)) : detect_lang(text);
        return detected.lang == target && detected.confidence >= kLatinConfidence;
    }
    // For other scripts the detected language is enough and its confidence is not consulted.
    const auto lang = detect_lang(text).lang;
    if (!lang) return false;
    // Simplified and Traditional Chinese satisfy each other as target.
    return *lang == target || (*lang == Lang::zh && target == Lang::zh_tw) ||
           (*lang == Lang::zh_tw && target == Lang::zh);
}

}  // namespace

LineAssessment chat_line_assess(const ChatLine& line, Lang target, const Glossary& glossary,
                                const PhraseBook& phrases) {
    const std::string_view text = line.text;
    LineAssessment out;
    if (!has_letter(text)) {
        out.translatable = text_has_words(text);
    } else {
        // Text that fails the word test still counts when the glossary or the phrase book knows
        // it.
        out.translatable = text_has_words(text) || !glossary_find(glossary, text).empty() ||
                           phrase_lookup(phrases, text, target).has_value();
    }
    // A subtitle already in the target language is enough, whatever the text itself is in.
    out.in_target_lang = in_language(text, target, glossary, true) ||
                         (line.subtitle && in_language(*line.subtitle, target, glossary, false));
    out.game_generated = line.game_text || line.chat_wheel || is_game_system_line(text);
    return out;
}

}  // namespace quillmar

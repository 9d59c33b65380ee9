// The language of one chat message, without model files: letters counted per script,
// marker characters for Traditional vs Simplified Chinese and Ukrainian vs Russian, and
// for Latin script weighted accents, chat stop words, laughter and a trigram identifier
// restricted to ten languages.
//
// Pure functions of the text; safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar {

// Letters of a text by script; each character counts at most once, in this order.
struct ScriptCounts {
    std::uint32_t han = 0;       // CJK ideographs
    std::uint32_t kana = 0;      // hiragana, katakana, half-width katakana
    std::uint32_t hangul = 0;    // syllables and jamo
    std::uint32_t cyrillic = 0;  // U+0400–U+052F
    std::uint32_t thai = 0;      // U+0E01–U+0E5B
    std::uint32_t latin = 0;     // ASCII letters and Latin letters up to U+024F, U+1E00–U+1EFF

    bool operator==(const ScriptCounts&) const = default;
};

// A detected language and how sure the detector is (0 to 1); no language gives 0.
struct DetectedLang {
    std::optional<Lang> lang;
    float confidence = 0.0f;

    bool operator==(const DetectedLang&) const = default;
};

ScriptCounts script_counts(std::string_view text);

// The language of a chat message (glossary terms already taken out by the caller).
DetectedLang detect_lang(std::string_view text);

// `uk` when Ukrainian-only letters outnumber Russian-only ones, else `ru`.
Lang detect_cyrillic_lang(std::string_view text);

// The Latin-script detector on its own.
DetectedLang detect_latin_lang(std::string_view text);

// The trigram identifier on its own: one of en, es, pt, fil, fr, de, pl, tr, id, vi with
// a confidence in (0, 1], or none when it cannot tell.
DetectedLang trigram_identify(std::string_view text);

}  // namespace quillmar

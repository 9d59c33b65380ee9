/*
 * Turns language codes and system locale tags into Lang values, and Lang values into display
 * names. Codes must match the enum's own words and fail with an error, while locale tags are
 * normalised, matched loosely and may yield nothing. The names come from two arrays indexed by the
 * enum's numeric value.
 */
#include "quillmar/core/settings/lang.hpp"

#include <array>
#include <utility>

#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// The position is the numeric value of Lang, so both name lists must follow the enum's order.
constexpr auto kEnglishNames = std::to_array<std::string_view>({
    "Simplified Chinese",
    "Traditional Chinese (Taiwan)",
    "English",
    "Russian",
    "Ukrainian",
    "Spanish (Latin American)",
    "Brazilian Portuguese",
    "French",
    "German",
    "Polish",
    "Turkish",
    "Filipino (Tagalog / Taglish)",
    "Indonesian",
    "Vietnamese",
    "Thai",
    "Korean",
    "Japanese",
});
// This catches a missing or extra name, but not two names that changed places.
static_assert(kEnglishNames.size() == enum_count<Lang>());

constexpr auto kOwnNames = std::to_array<std::string_view>({
    "简体中文",
    "繁體中文",
    "English",
    "Русский",
    "Українська",
    "Español",
    "Português",
    "Français",
    "Deutsch",
    "Polski",
    "Türkçe",
    "Filipino",
    "Bahasa Indonesia",
    "Tiếng Việt",
    "ไทย",
    "한국어",
    "日本語",
});
static_assert(kOwnNames.size() == enum_count<Lang>());

// Primary subtags of two and three letters.
constexpr std::pair<std::string_view, Lang> kSubtags[] = {
    {"zh", Lang::zh},  {"en", Lang::en},  {"ru", Lang::ru},   {"uk", Lang::uk},   {"es", Lang::es},
    {"pt", Lang::pt},  {"fr", Lang::fr},  {"de", Lang::de},   {"pl", Lang::pl},   {"tr", Lang::tr},
    {"tl", Lang::fil}, {"id", Lang::id},  {"in", Lang::id},   {"vi", Lang::vi},   {"th", Lang::th},
    {"ko", Lang::ko},  {"ja", Lang::ja},  {"jp", Lang::ja},   {"cmn", Lang::zh},  {"chs", Lang::zh},
    {"zho", Lang::zh}, {"eng", Lang::en}, {"rus", Lang::ru},  {"ukr", Lang::uk},  {"spa", Lang::es},
    {"por", Lang::pt}, {"fra", Lang::fr}, {"fre", Lang::fr},  {"deu", Lang::de},  {"ger", Lang::de},
    {"pol", Lang::pl}, {"tur", Lang::tr}, {"fil", Lang::fil}, {"tgl", Lang::fil}, {"ind", Lang::id},
    {"vie", Lang::vi}, {"tha", Lang::th}, {"kor", Lang::ko},  {"jpn", Lang::ja},
};

// Matched as prefixes, so "zh-hant-hk" is covered by "zh-hant".
constexpr std::string_view kTraditionalPrefixes[] = {"zh-tw", "zh-hk", "zh-mo", "zh-hant", "cht"};

}  // namespace

json::Result<Lang> lang_from_code(std::string_view code) {
    if (auto lang = enum_from_word<Lang>(code)) return *lang;
    return std::unexpected(json::unknown_variant(code, EnumWords<Lang>::words));
}

// Example: " pt_BR " is trimmed and becomes "pt-br", no prefix fits, and the primary part "pt"
// gives Lang::pt.
std::optional<Lang> lang_from_locale(std::string_view tag) {
    std::string t(text_trim(tag));
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        if (c == '_') c = '-';
    }
    // This has to run before the subtag search, where "zh" would turn "zh-tw" into Lang::zh.
    for (std::string_view prefix : kTraditionalPrefixes) {
        if (t.starts_with(prefix)) return Lang::zh_tw;
    }
    // Without a '-', find returns npos and substr keeps the whole tag, so a plain "de" works too.
    const std::string_view primary = std::string_view(t).substr(0, t.find('-'));
    for (const auto& [subtag, lang] : kSubtags) {
        if (subtag == primary) return lang;
    }
    return std::nullopt;
}

std::string_view lang_english_name(Lang lang) {
    return kEnglishNames[static_cast<std::size_t>(lang)];
}

std::string_view lang_own_name(Lang lang) {
    return kOwnNames[static_cast<std::size_t>(lang)];
}

}  // namespace quillmar

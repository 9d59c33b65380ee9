/*
 * Turns text keys into interface text in the user's language. The embedded locale files are parsed
 * once, on the first lookup, into a table of tables that is only read afterwards. A lookup tries
 * the wanted language, then English, then falls back to the key itself, so a gap in a translation
 * stays visible but never fails. The system language is worked out separately, from the locale
 * variables in the order gettext gives them.
 */
#include "quillmar/desktop/i18n.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <map>

#include "quillmar/core/settings/lang.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/embedded/web.hpp"

namespace quillmar::desktop {
namespace {

// The order matters only when a code repeats; it is the order the tables are filled in.
constexpr std::array<std::string_view, 17> kLocaleCodes = {
    "en", "zh", "zh-tw", "ru", "uk", "es", "pt", "fr", "de", "pl", "tr", "fil", "id", "vi", "th", "ko", "ja",
};

// A function-local static is initialized once even when several threads arrive together, and later
// lookups need no lock because the table is const.
const LocaleTable& embedded_tables() {
    static const LocaleTable table = i18n_tables_load();
    return table;
}

// The pointer refers into the table and is valid only while that entry stays unchanged.
const std::string* find_text(const LocaleTable& table, std::string_view code, std::string_view key) {
    const auto lang = table.find(std::string(code));
    if (lang == table.end()) return nullptr;
    const auto text = lang->second.find(std::string(key));
    return text == lang->second.end() ? nullptr : &text->second;
}

}  // namespace

// If a code repeats, its later text replaces the earlier one completely; the two are not merged.
void locale_table_fill(LocaleTable& table, std::span<const LocaleText> texts) {
    static const auto log = logger("quillmar_desktop::i18n");
    for (const auto& [code, json_text] : texts) {
        auto parsed = json::from_json<std::map<std::string, std::string>>(json_text);
        auto& entry = table[std::string(code)];
        // Cleared before the parse result is checked, so a broken file leaves an empty language
        // whose lookups fall back to English.
        entry.clear();
        if (!parsed) {
            log->warn("locale {} is not valid JSON: {}", code, parsed.error().text());
            continue;
        }
        entry.reserve(parsed->size());
        for (auto& [key, text] : *parsed) entry.emplace(key, std::move(text));
    }
}

std::vector<LocaleText> embedded_locale_texts() {
    const auto& web = embedded::web();
    std::vector<LocaleText> texts;
    texts.reserve(kLocaleCodes.size());
    for (const auto code : kLocaleCodes) {
        // A missing file reads as an empty text, which the fill reports like any broken one.
        const auto json = web.find(fmt::format("locales/{}.json", code));
        texts.push_back({code, json.value_or(std::string_view{})});
    }
    return texts;
}

LocaleTable i18n_tables_load() {
    LocaleTable table;
    locale_table_fill(table, embedded_locale_texts());
    return table;
}

// Parameters are applied in order over the whole text, each replacing every occurrence of its
// placeholder. With a = "{b}" followed by b = "x", the text "{a}" ends as "x"; in the opposite
// order it ends as "{b}".
std::string locale_lookup(const LocaleTable& table, std::string_view code, std::string_view key,
                          std::span<const I18nParam> params) {
    const std::string* found = find_text(table, code, key);
    if (found == nullptr) found = find_text(table, "en", key);
    std::string text = found != nullptr ? *found : std::string(key);
    for (const auto& [name, value] : params) {
        // Doubled braces are literal in fmt, so the name "count" gives "{count}".
        const std::string placeholder = fmt::format("{{{}}}", name);
        // Continue after each inserted value, so a value holding its own placeholder
        // cannot loop; later parameters do see it.
        for (auto at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

std::string i18n_lookup(Lang lang, std::string_view key, std::span<const I18nParam> params) {
    return locale_lookup(embedded_tables(), enum_word(lang), key, params);
}

// Takes the environment as a function, so the choice can be made without touching the real one.
// The first candidate that lang_from_locale recognizes wins, and English is the answer when none
// does.
Lang system_ui_lang(const std::function<std::optional<std::string>(const char* name)>& getenv) {
    std::string locale;
    // The first variable that is set and not empty decides, even if its language turns out to be
    // unsupported; the later ones are not consulted.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (auto value = getenv(name); value && !value->empty()) {
            locale = std::move(*value);
            break;
        }
    }
    // gettext reads LANGUAGE only when a locale is set and it is not the C locale.
    const bool c_locale = locale.empty() || locale == "C" || locale == "POSIX" ||
                          locale.starts_with("C.");
    std::vector<std::string> candidates;
    if (!c_locale) {
        if (const auto list = getenv("LANGUAGE")) {
            // Splits at colons and drops empty parts. For "pt_BR::en" the starts are 0, 6 and 7,
            // giving "pt_BR" and "en"; the next start, 10, is past the size of 9 and ends the
            // loop.
            for (std::size_t start = 0; start <= list->size();) {
                const std::size_t end = std::min(list->find(':', start), list->size());
                if (end > start) candidates.push_back(list->substr(start, end - start));
                start = end + 1;
            }
        }
        // The locale itself goes last, so it matters only when nothing in LANGUAGE is recognized.
        candidates.push_back(locale);
    }
    for (const std::string& candidate : candidates)
        if (const auto lang = lang_from_locale(candidate)) return *lang;
    return Lang::en;
}

Lang system_ui_lang() {
    return system_ui_lang([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

std::string ui_error_text(Lang lang, std::string_view key, std::span<const I18nParam> params) {
    return std::string(kUserTextMark) + i18n_lookup(lang, key, params);
}

std::string settings_place_text(Lang lang, std::string_view page_key) {
    return fmt::format("{} → {}", i18n_lookup(lang, "common.settings"),
                       i18n_lookup(lang, page_key));
}

}  // namespace quillmar::desktop

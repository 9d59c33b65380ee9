// The native side's UI texts: the 17 locale tables of the web front end, embedded in the
// program, looked up by text key with {name} parameters.
//
// The lookups here take the language. Code that holds the application state picks it
// as the player sees it (`ui_lang` of the settings, else the system's language, as the
// pages pick it) and calls them.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar::desktop {

// Locale code ("en", "zh-tw", ...) -> text key ("backend.overlay_shown") -> text.
using LocaleTable = std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;

// One embedded locale file.
struct LocaleText {
    std::string_view code;
    std::string_view json;
};

// One {name} parameter of a text.
struct I18nParam {
    std::string_view name;
    std::string_view value;
};

// Marks an error text as meant for the player's eyes (U+2063 INVISIBLE SEPARATOR).
inline constexpr std::string_view kUserTextMark = "\u2063";

// Reads each locale text (a flat JSON object of texts) into the table under its code; a
// later pair with the same code replaces the earlier one. A text that is not such an
// object logs one WARN and leaves an empty table for that code.
void locale_table_fill(LocaleTable& table, std::span<const LocaleText> texts);

// The 17 embedded locale texts, in the order en, zh, zh-tw, ru, uk, es, pt, fr, de, pl,
// tr, fil, id, vi, th, ko, ja.
std::vector<LocaleText> embedded_locale_texts();

// A table of all 17 embedded texts.
LocaleTable i18n_tables_load();

// The text of `key` in `code`, else in "en", else the key itself; then each parameter in
// the order given replaces every "{name}" of the text as it stands by then.
std::string locale_lookup(const LocaleTable& table, std::string_view code, std::string_view key,
                          std::span<const I18nParam> params);

// locale_lookup over the embedded tables, built once on first use. Never fails.
std::string i18n_lookup(Lang lang, std::string_view key, std::span<const I18nParam> params = {});
inline std::string i18n_lookup(Lang lang, std::string_view key, std::initializer_list<I18nParam> params) {
    return i18n_lookup(lang, key, std::span(params.begin(), params.size()));
}

// The language of the desktop session, as the interface uses it before the player has
// chosen one: the first of the gettext variables (LANGUAGE's list, then LC_ALL, LC_MESSAGES
// and LANG, LANGUAGE only beside a locale other than C) that names one of the 17 languages,
// else English. The pages get the same language from the shell, so both speak it.
Lang system_ui_lang(const std::function<std::optional<std::string>(const char* name)>& getenv);
// The same from the process's environment.
Lang system_ui_lang();

// i18n_lookup with kUserTextMark in front: an error text that commands hand to the page.
std::string ui_error_text(Lang lang, std::string_view key, std::span<const I18nParam> params = {});
inline std::string ui_error_text(Lang lang, std::string_view key, std::initializer_list<I18nParam> params) {
    return ui_error_text(lang, key, std::span(params.begin(), params.size()));
}

// Where a settings page is, as texts name it for the player: "Settings → Account" in
// `lang`, for the tab's text key ("settings.account").
std::string settings_place_text(Lang lang, std::string_view page_key);

}  // namespace quillmar::desktop

// Language codes, locale tags, English names and the names the interface shows.
//
// `Lang` (enums.hpp) is the one language type; its code ("zh", "zh-tw", …) is its wire
// form everywhere, compared exactly. JSON reading and writing is the enum codec of
// record.hpp: the code as a string, or the one-member object {"code": null}.
#pragma once

#include <optional>
#include <string_view>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/json.hpp"

namespace quillmar {

// The language of an exact code; otherwise the reading error that names the text and
// lists the 17 codes in order.
json::Result<Lang> lang_from_code(std::string_view code);

// A language or locale tag ("pt-BR", "zh_TW", "eng", "CHT") mapped to a language, if any.
std::optional<Lang> lang_from_locale(std::string_view tag);

// The English name used when a prompt or a check names a language in words.
std::string_view lang_english_name(Lang lang);

// The name the interface shows a player in every UI language: the language's name in itself
// ("Русский", "简体中文"), as the pages list them.
std::string_view lang_own_name(Lang lang);

}  // namespace quillmar

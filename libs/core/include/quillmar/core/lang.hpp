// Language codes, their JSON forms, locale tags and English names.
//
// `Lang` (enums.hpp) is the one language type; its code ("zh", "zh-tw", …) is its wire
// form everywhere, compared exactly.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/core/enums.hpp"

namespace quillmar {

// The language of an exact code; otherwise an error naming the text and listing the 17
// codes in order.
std::expected<Lang, std::string> lang_from_code(std::string_view code);

// A JSON value read as a language: the code as a string, or an object whose single member
// is named by the code and holds null.
std::expected<Lang, std::string> lang_from_json(const nlohmann::json& value);

// A language or locale tag ("pt-BR", "zh_TW", "eng", "CHT") mapped to a language, if any.
std::optional<Lang> lang_from_locale(std::string_view tag);

// The English name used when a prompt or a check names a language in words.
std::string_view lang_english_name(Lang lang);

// nlohmann conversions; `from_json` throws nlohmann::json::other_error on a bad value.
void to_json(nlohmann::json& out, Lang lang);
void from_json(const nlohmann::json& in, Lang& lang);

}  // namespace quillmar

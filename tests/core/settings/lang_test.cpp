/*
 * Covers the ways a language is read and written: tolerant parsing of locale tags, exact parsing
 * of codes with an error that explains itself, the JSON forms, and the English names. The tolerant
 * parser returns an empty optional for unknown input, whereas the exact one returns an error with
 * a message.
 */
#include "quillmar/core/settings/lang.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "enum_print.hpp"
#include "quillmar/core/support/record.hpp"

namespace quillmar {
namespace {

TEST(Lang, FromLocaleTags) {
    struct Case {
        std::string tag;
        std::optional<Lang> lang;
    };
    // Case, surrounding blanks and the choice of `_` or `-` do not matter. For Chinese the script
    // outranks the region: zh-HK is Traditional, but zh-Hans-HK is Simplified. An empty part after
    // the language is accepted (`en-`), an empty language is not (`-en`).
    const std::vector<Case> cases = {
        {"zh_TW", Lang::zh_tw},    {" ZH-Hant-HK ", Lang::zh_tw},
        {"zh-HK", Lang::zh_tw},    {"zh-MO", Lang::zh_tw},
        {"zh-CN", Lang::zh},       {"zh-Hans-HK", Lang::zh},
        {"zh", Lang::zh},          {"CHT", Lang::zh_tw},
        {"chs", Lang::zh},         {"pt-BR", Lang::pt},
        {"es-419", Lang::es},      {"en-GB", Lang::en},
        {"fil-PH", Lang::fil},     {"tl", Lang::fil},
        {"tgl", Lang::fil},        {"in", Lang::id},
        {"jp", Lang::ja},          {"ger", Lang::de},
        {"fre", Lang::fr},         {"en-", Lang::en},
        {"\u3000eng\t", Lang::en}, {"nb-NO", std::nullopt},
        {"auto", std::nullopt},    {"english", std::nullopt},
        {"-en", std::nullopt},     {"", std::nullopt},
        {"e", std::nullopt},       {"xx", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lang_from_locale(c.tag), c.lang) << "'" << c.tag << "'";
    // Every code the tray menu sends maps to its own language.
    for (Lang lang : enum_values<Lang>()) {
        EXPECT_EQ(lang_from_locale(enum_word(lang)), lang) << enum_word(lang);
    }
}

TEST(Lang, FromCodeIsExact) {
    EXPECT_EQ(lang_from_code("zh-tw"), Lang::zh_tw);
    EXPECT_EQ(lang_from_code("fil"), Lang::fil);
    for (const char* bad : {"ZH-TW", "EN", "english", "zh_tw", " en", ""}) {
        const auto r = lang_from_code(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        // The rejected code is quoted in backticks, so an empty or blank-padded one stays visible
        // in the message.
        EXPECT_NE(r.error().message.find(std::string("`") + bad + "`"), std::string::npos)
            << r.error().message;
    }
    // The error lists the 17 codes in order.
    EXPECT_NE(lang_from_code("EN").error().message.find(
                  "`zh`, `zh-tw`, `en`, `ru`, `uk`, `es`, `pt`, `fr`, `de`, `pl`, `tr`, `fil`, "
                  "`id`, `vi`, `th`, `ko`"),
              std::string::npos)
        << lang_from_code("EN").error().message;
}

TEST(Lang, JsonForms) {
    EXPECT_EQ(json::from_json<Lang>(R"("zh-tw")"), Lang::zh_tw);
    // An object with the code as its single key and null as its value is read like the plain
    // string. Another value, a second key or an unclosed brace is refused below.
    EXPECT_EQ(json::from_json<Lang>(R"( { "zh-tw" : null } )"), Lang::zh_tw);
    for (const char* bad : {R"({"zh-tw": 1})", R"({"zh-tw": null, "en": null})", R"("ZH")", "5",
                            "[]", "{}", "null", R"({"zh-tw": null)"}) {
        EXPECT_FALSE(json::from_json<Lang>(bad).has_value()) << bad;
    }
    // Writing uses the plain string form, whichever form was read.
    EXPECT_EQ(json::to_json(Lang::zh_tw), R"("zh-tw")");
}

TEST(Lang, EnglishNames) {
    // Some names carry a variant or region, so they cannot be derived from the code.
    EXPECT_EQ(lang_english_name(Lang::fil), "Filipino (Tagalog / Taglish)");
    EXPECT_EQ(lang_english_name(Lang::es), "Spanish (Latin American)");
    EXPECT_EQ(lang_english_name(Lang::zh_tw), "Traditional Chinese (Taiwan)");
    EXPECT_EQ(lang_english_name(Lang::ja), "Japanese");
}

}  // namespace
}  // namespace quillmar

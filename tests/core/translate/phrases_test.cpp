/*
 * Follows phrases from JSON text to a reply: parsing, bringing keys and queries to one normal
 * form, then looking up the reply for a target language, which may give nothing. Loading prefers a
 * file under QUILLMAR_DATA_DIR, so the checks on built-in data clear that variable before they
 * load. The last test points it at a temporary directory to see both the fallback and a working
 * override.
 */
#include "quillmar/core/translate/phrases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar {
namespace {

using test::ScopedEnv;
using ::testing::HasSubstr;

// Loaded on the first call and kept for the whole run. The variable is cleared inside the lambda,
// before the load, so an override directory in the environment of the run can't replace the
// built-in data.
const PhraseBook& builtin_book() {
    static const PhraseBook book = [] {
        ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
        return phrasebook_load();
    }();
    return book;
}

TEST(PhraseBook, BuiltInFileReads) {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    const auto file = phrase_file_from_json(embedded_data("glossary/phrases.json"));
    ASSERT_TRUE(file.has_value()) << file.error().text();
    ASSERT_EQ(file->phrases.size(), 34u);
    const std::vector<Lang> eight{Lang::zh, Lang::en,  Lang::ru, Lang::es,
                                  Lang::pt, Lang::fil, Lang::ko, Lang::ja};
    for (const auto& p : file->phrases) {
        std::vector<Lang> langs;
        for (const auto& [lang, reply] : p.tr) langs.push_back(lang);
        // Compared as a sequence, so a language that is missing, extra or out of this order fails.
        EXPECT_EQ(langs, eight);
        EXPECT_FALSE(p.keys.empty());
    }
    EXPECT_EQ(file->phrases[0].tr.at(Lang::zh), "gg（打得好/这局结束了）");
    EXPECT_EQ(file->phrases[33].keys, (std::vector<std::string>{"omw", "on my way", "coming"}));
}

TEST(PhraseBook, ReadingRules) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Each text breaks one rule, and one bad phrase fails the whole parse instead of being
    // dropped.
    for (const auto& c : {
             Case{R"({"version":"x"})", "missing field `phrases`"},
             Case{R"({"phrases":[{"keys":["a"]}]})", "missing field `tr`"},
             Case{R"({"phrases":[{"tr":{}}]})", "missing field `keys`"},
             Case{R"({"phrases":[{"keys":["a"],"tr":{"jp":"x"}}]})", "unknown variant `jp`"},
             Case{R"({"phrases":[{"keys":["a"],"tr":{"en":1}}]})", "expected a string"},
         }) {
        SCOPED_TRACE(c.text);
        const auto book = phrasebook_parse(c.text);
        ASSERT_FALSE(book.has_value());
        EXPECT_THAT(book.error().text(), ::testing::StartsWith("invalid phrases JSON: "));
        EXPECT_THAT(book.error().text(), HasSubstr(c.error));
    }
}

TEST(PhraseBook, Normalize) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Case and full-width forms are folded, white space is trimmed and joined, and marks at the
    // end go, except that question marks leave a single `?`. Runs of a letter are cut to two, so
    // `noooo` gives `noo`. Laughter in several scripts becomes `lol`, so one key can serve its
    // many spellings; a lone `w` or `草` is not enough to count as laughter.
    for (const auto& c : {
             Case{"GG!!!", "gg"},
             Case{"ｇｇ", "gg"},
             Case{"？？", "?"},
             Case{"?!", "?"},
             Case{"¿", "?"},
             Case{"!!!", ""},
             Case{"", ""},
             Case{"   ", ""},
             Case{"  gg   wp  ", "gg wp"},
             Case{"gg\t\nwp", "gg wp"},
             Case{"gggg", "gg"},
             Case{"noooo", "noo"},
             Case{"ok. !", "ok."},  // a space between marks stops the removal
             Case{"gg~。！", "gg"},
             Case{"ΟΔΟΣ", "οδοσ"},  // no final-sigma rule
             Case{"hahaha", "lol"},
             Case{"ha ha ha", "lol"},
             Case{"xDDD", "lol"},
             Case{"lmaooo", "lol"},
             Case{"kekw", "lol"},
             Case{"кек", "lol"},
             Case{"ㅋㅋㅋㅋ", "lol"},
             Case{"www", "lol"},
             Case{"kkkk", "lol"},
             Case{"kkk", "lol"},
             Case{"jajaja", "lol"},
             Case{"草", "草"},
             Case{"草草", "lol"},
             Case{"кекек", "кекек"},
             Case{"w", "w"},
             Case{"hue", "hue"},
         }) {
        EXPECT_EQ(phrase_normalize(c.in), c.out) << c.in;
    }
}

TEST(PhraseBook, LookupOfTheBuiltInBook) {
    const auto& book = builtin_book();
    struct Case {
        const char* text;
        Lang target;
        std::optional<std::string> reply;
    };
    // Queries are normalized like keys: `hahahaha` is laughter, so it finds the phrase whose
    // Portuguese reply is `kkkk`. Text that normalizes to nothing, such as `!!!`, has no reply.
    for (const auto& c : {
             Case{"GG", Lang::zh, "gg（打得好/这局结束了）"},
             Case{"gg wp!!", Lang::ja, "gg（お疲れ）"},
             Case{"ｇｇ", Lang::ru, "гг"},
             Case{"??", Lang::ja, "？（何してんの）"},
             Case{"hahahaha", Lang::pt, "kkkk"},
             Case{"ㅋㅋㅋ", Lang::en, "lol"},
             Case{"ty", Lang::ko, "고마워"},
             Case{"спасибо", Lang::es, "gracias"},
             Case{"ок ок", Lang::fil, "sige"},
             Case{"gg", Lang::zh_tw, std::nullopt},  // the book covers eight languages
             Case{"gg", Lang::de, std::nullopt},
             Case{"good game everyone", Lang::en, std::nullopt},
             Case{"!!!", Lang::en, std::nullopt},
             Case{"", Lang::en, std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        const auto reply = phrase_lookup(book, c.text, c.target);
        EXPECT_EQ(reply ? std::optional<std::string>(*reply) : std::nullopt, c.reply);
    }
}

TEST(PhraseBook, FirstPhraseWinsAndLengthLimit) {
    // `Hi!!` and `hi` share a normal form, so two phrases claim one key and the earlier one
    // answers. The long keys have 25 and 24 characters, one on each side of the limit. The `zh-tw`
    // reply shows that the eight languages are a limit of the built-in data, not of the format.
    const auto book = phrasebook_parse(R"({"phrases":[
        {"keys":["Hi!!"],"tr":{"en":"first","zh-tw":"第一"}},
        {"keys":["hi","twenty five characters xx","twenty four characters x"],"tr":{"en":"second"}},
        {"keys":["x"],"tr":{}}]})");
    ASSERT_TRUE(book.has_value()) << book.error().text();
    EXPECT_EQ(phrase_lookup(*book, "HI", Lang::en), "first");
    EXPECT_EQ(phrase_lookup(*book, "hi", Lang::zh_tw), "第一");
    EXPECT_EQ(phrase_lookup(*book, "twenty four characters x", Lang::en), "second");
    EXPECT_EQ(phrase_lookup(*book, "twenty five characters xx", Lang::en), std::nullopt);
    EXPECT_EQ(phrase_lookup(*book, "x", Lang::en), std::nullopt);  // a phrase without replies
    EXPECT_EQ(phrase_lookup(PhraseBook{}, "gg", Lang::en), std::nullopt);
}

TEST(PhraseBook, OverrideThatDoesNotParseGivesOneWarningAndTheBuiltInBook) {
    test::TempDir dir;
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    std::filesystem::create_directories(dir.path() / "glossary");
    std::ofstream(dir.path() / "glossary/phrases.json")
        << "{\"phrases\": [\n  {\"keys\": [\"gg\"]}\n]}\n";
    test::LogCapture logs;
    const auto book = phrasebook_load();
    EXPECT_EQ(book.phrases.size(), 34u);
    EXPECT_EQ(phrase_lookup(book, "gg", Lang::en), "gg wp");
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_THAT(
        events[0].message,
        ::testing::StartsWith("invalid phrases JSON: missing field `tr` at line 2 column "));

    // The next load must read the file again. The event count stays at one afterwards, so a good
    // override adds no warning.
    std::ofstream(dir.path() / "glossary/phrases.json", std::ios::trunc)
        << R"({"phrases":[{"keys":["gg"],"tr":{"en":"mine"}}]})";
    EXPECT_EQ(phrase_lookup(phrasebook_load(), "gg", Lang::en), "mine");
    EXPECT_EQ(logs.events().size(), 1u);
}

}  // namespace
}  // namespace quillmar

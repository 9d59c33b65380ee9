#include "quillmar/core/chat/line_assess.hpp"

#include <gtest/gtest.h>


#include "glossary_fixture.hpp"
#include "quillmar/core/chat/detect.hpp"
#include "scoped_env.hpp"

namespace quillmar {
namespace {

// The common slang, the small game glossary of the glossary tests and one more entry
// written without letters; a phrase book with one key without letters.
struct Data {
    Glossary glossary;
    PhraseBook phrases;
};

const Data& data() {
    static const Data d = [] {
        test::ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
        auto g = test::fixture_glossary(
            {R"({"game":"x","entries":[{"id":"t.n","kind":"term","names":{"en":"n"},"aliases":["12345"]}]})"});
        auto book = phrasebook_parse(embedded_builtin("glossary/phrases.json").view());
        book->phrases.push_back(Phrase{{"12345 !!"}, {{Lang::en, "numbers"}}});
        book->key_index.emplace(phrase_normalize("12345 !!"), book->phrases.size() - 1);
        return Data{std::move(g), std::move(*book)};
    }();
    return d;
}

ChatLine line(std::string text) {
    return ChatLine{.channel = ChatChannel::all, .speaker = "Ann", .text = text, .raw = text};
}

TEST(LineAssess, EdgeCases) {
    struct Case {
        const char* name;
        ChatLine line;
        Lang target;
        LineAssessment expected;
    };
    auto subtitled = line("necesito ayuda");
    subtitled.subtitle = "where is the support";
    auto wheel = line("we need to push now");
    wheel.chat_wheel = true;
    auto game_text = line("we need to push now");
    game_text.game_text = true;

    const Case cases[] = {
        // No letters: only the word test counts, not the glossary or the phrase book.
        {"digits and marks", line("12345 !!"), Lang::en, {false, false, false}},
        {"emoticon", line(":)"), Lang::en, {false, false, false}},
        // Letters: words, else a glossary term, else a stock phrase of the target language.
        {"phrase for the target", line("zz"), Lang::ru, {true, false, false}},
        {"phrase without a reply in the target", line("zz"), Lang::de, {false, false, false}},
        {"one glossary term", line("AM"), Lang::ru, {true, false, false}},
        {"glossary term in another case", line("am"), Lang::ru, {false, false, false}},
        {"two known chat letters", line("gg"), Lang::de, {true, false, false}},
        // Latin targets: confidence 0.85 on the text without its game terms.
        {"english at 0.84", line("wait for me"), Lang::en, {true, false, false}},
        {"english at 0.87", line("where is the support"), Lang::en, {true, true, false}},
        {"english once the item name is gone",
         line("where is the black king bar"),
         Lang::en,
         {true, false, false}},
        {"another latin target", line("where is the support"), Lang::es, {true, false, false}},
        // Non-Latin targets: the detected language alone; the two Chinese count as one.
        {"traditional read as simplified",
         line("敵法師在哪裡呢"),
         Lang::zh_tw,
         {true, true, false}},
        {"simplified for traditional", line("敌法师在哪里"), Lang::zh_tw, {true, true, false}},
        {"traditional for simplified", line("這個遊戲很好玩"), Lang::zh, {true, true, false}},
        {"russian", line("где антимаг"), Lang::ru, {true, true, false}},
        {"no language", line("12345"), Lang::ru, {false, false, false}},
        {"subtitle in the target", subtitled, Lang::en, {true, true, false}},
        // Game text, chat wheel, system notices.
        {"chat wheel", wheel, Lang::ru, {true, false, true}},
        {"game text", game_text, Lang::en, {true, true, true}},
        {"system notice", line("Need 500 gold for Black King Bar"), Lang::ru, {true, false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = chat_line_assess(c.line, c.target, data().glossary, data().phrases);
        EXPECT_EQ(got.translatable, c.expected.translatable);
        EXPECT_EQ(got.in_target_lang, c.expected.in_target_lang);
        EXPECT_EQ(got.game_generated, c.expected.game_generated);
    }
}

TEST(LineAssess, ConfidenceOfTheTableLines) {
    // The letterless line would be answered by both, were they asked.
    EXPECT_EQ(phrase_lookup(data().phrases, "12345 !!", Lang::en), "numbers");
    EXPECT_FALSE(glossary_find(data().glossary, "12345 !!").empty());
    // The table above relies on these detections staying where they are.
    EXPECT_LT(detect_lang("wait for me").confidence, 0.85f);
    EXPECT_GE(detect_lang("where is the support").confidence, 0.85f);
    EXPECT_GE(detect_lang("where is the black king bar").confidence, 0.85f);
    EXPECT_EQ(detect_lang("敵法師在哪裡呢").lang, Lang::zh);
}

}  // namespace
}  // namespace quillmar

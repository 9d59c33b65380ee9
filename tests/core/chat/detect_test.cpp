#include "quillmar/core/chat/detect.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "enum_print.hpp"

namespace quillmar {
namespace {

struct Case {
    std::string text;
    std::optional<Lang> lang;
    float confidence;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const DetectedLang d = detect_lang(c.text);
        EXPECT_EQ(d.lang, c.lang) << c.text;
        EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
    }
}

TEST(Detect, ScriptCounts) {
    EXPECT_EQ(script_counts("gg ありがとう"), (ScriptCounts{.kana = 5, .latin = 2}));
    EXPECT_EQ(script_counts("你好 안녕 ПРИВЕТ สวัสดี"),
              (ScriptCounts{.han = 2, .hangul = 2, .cyrillic = 6, .thai = 6}));
    // ª º × and digits are not letters of any counted script; ǅ and ạ are Latin.
    EXPECT_EQ(script_counts("ª º × 12 ǅạ"), (ScriptCounts{.latin = 2}));
    EXPECT_EQ(script_counts("ｶﾀｶﾅ"), (ScriptCounts{.kana = 4}));
    EXPECT_EQ(script_counts(""), ScriptCounts{});
}

TEST(Detect, NothingToDetect) {
    expect_cases({
        {"", std::nullopt, 0.0f},
        {"12345 !!", std::nullopt, 0.0f},
        {":)", std::nullopt, 0.0f},
        {"\xF0\x9F\x98\x82\xF0\x9F\x91\x8D", std::nullopt, 0.0f},  // emoji only
        {"١٢٣ ٤٥", std::nullopt, 0.0f},                            // Arabic digits
    });
}

TEST(Detect, JapaneseKoreanThai) {
    expect_cases({
        {"ありがとう", Lang::ja, 0.95f},
        {"gg ありがとう", Lang::ja, 0.95f},  // 5 kana, 2 Latin
        {"日本語です", Lang::ja, 0.95f},     // kana with Han
        {"안녕하세요", Lang::ko, 0.95f},
        {"ㅋㅋ lol", Lang::ko, 0.95f},  // 2 jamo against 3 Latin: 4 ≥ 3
        {"สวัสดีครับ", Lang::th, 0.95f},
        {"gg สวัสดี", Lang::th, 0.85f},
    });
}

TEST(Detect, ChineseVariantsByMarkers) {
    expect_cases({
        {"这个", Lang::zh, 0.95f},
        {"這個", Lang::zh_tw, 0.95f},
        {"gg 你好", Lang::zh, 0.85f},   // 2 Han, 2 Latin
        {"你好朋友", Lang::zh, 0.95f},  // no marker
        {"這们", Lang::zh, 0.95f},      // one of each: a tie is Simplified
        {"這們说", Lang::zh_tw, 0.95f},
        {"我們贏了 gg", Lang::zh_tw, 0.85f},
        {"我们赢了", Lang::zh, 0.95f},
    });
}

TEST(Detect, CyrillicUkrainianVersusRussian) {
    expect_cases({
        {"привет", Lang::ru, 0.95f},
        {"привіт", Lang::uk, 0.95f},
        {"привет gg", Lang::ru, 0.85f},  // 6 Cyrillic, 2 Latin
        {"ЇЖАК", Lang::uk, 0.95f},       // markers counted after lower-casing
        {"її ъ", Lang::uk, 0.95f},
        {"ї ыэ", Lang::ru, 0.95f},
        {"добро", Lang::ru, 0.95f},       // no marker
        {"okay да", std::nullopt, 0.0f},  // 2 Cyrillic, 4 Latin: the Latin detector
    });
}

TEST(Detect, LatinAccentsStopWordsAndLaughter) {
    expect_cases({
        {"the", Lang::en, 0.57f},
        {"jajaja", Lang::es, 0.69f},
        {"jsjsjs", Lang::es, 0.69f},
        {"kkkkk", Lang::pt, 0.69f},
        {"straße", Lang::de, 0.69f},
        {"não sei", Lang::pt, 0.75f},
        {"para", std::nullopt, 0.0f},  // Spanish and Portuguese alike
        {"do", std::nullopt, 0.0f},
        {"você é", Lang::pt, 0.4f},      // pt 1.5 against fr 0.5
        {"ça va", Lang::pt, 0.4f},       // pt 1.0 against fr and tr 0.5
        {"không được", Lang::vi, 0.9f},  // the ceiling
        {"¿qué?", Lang::es, 0.75f},      // ¿ 1.5 and the word que 1.0
        {"magaling", Lang::fil, 0.51f},  // Tagalog verb prefix 0.5
        {"nag", std::nullopt, 0.0f},     // prefix needs six bytes
        {"Ł", Lang::pl, 0.63f},
        {"ğ", Lang::tr, 0.69f},
        {"ạ", Lang::vi, 0.63f},
        {"xD", std::nullopt, 0.0f},
    });
}

TEST(Detect, WordSplitting) {
    // don't with U+2019 splits into don and t; with U+0027 it is the one word dont.
    EXPECT_EQ(detect_lang("don\u2019t"), DetectedLang{});
    EXPECT_EQ(detect_lang("don't"), (DetectedLang{Lang::en, 0.57f}));
    EXPECT_EQ(detect_lang("DON'T"), (DetectedLang{Lang::en, 0.57f}));
    // Accents and apostrophes go before the lists are asked: "está" is "esta".
    EXPECT_EQ(detect_lang("está"), (DetectedLang{Lang::es, 0.57f}));
    EXPECT_EQ(detect_lang("c'est"), (DetectedLang{Lang::fr, 0.57f}));
    // đ, ı and ł do not decompose but are mapped: "được" → duoc (vi 2.0 + 2.0 + 1.5 + 1.0).
    EXPECT_EQ(detect_lang("được").lang, Lang::vi);
    EXPECT_EQ(detect_lang("dzięki"), (DetectedLang{Lang::pl, 0.75f}));  // ę 1.5 + dzieki 1.0
}

TEST(Detect, TrigramsOnlyFromThreeWords) {
    // Two words are never given to the identifier, though it would answer.
    EXPECT_TRUE(trigram_identify("hola amigos").lang.has_value());
    EXPECT_EQ(detect_lang("hola amigos"), DetectedLang{});
    // Three words are; an apostrophe-only run counts as a word.
    const DetectedLang three = detect_lang("hola amigos ' ");
    ASSERT_TRUE(three.lang.has_value());
    EXPECT_EQ(three.lang, trigram_identify("hola amigos ' ").lang);
}

TEST(Detect, TrigramIdentifierIsBounded) {
    EXPECT_EQ(trigram_identify(""), DetectedLang{});
    const auto d = trigram_identify("we need to push the tower before they get back");
    EXPECT_EQ(d.lang, Lang::en);
    EXPECT_GT(d.confidence, 0.9f);
    EXPECT_LE(d.confidence, 1.0f);
    // Few letters are weak evidence, whichever language comes out.
    EXPECT_LT(trigram_identify("go go go").confidence, 0.5f);
}

TEST(Detect, ShortSentenceOfEachTrigramLanguage) {
    const std::vector<std::pair<std::string, Lang>> sentences = {
        {"the enemy team is pushing mid", Lang::en},
        {"vamos a ganar esta partida", Lang::es},
        {"vamos ganhar essa partida", Lang::pt},
        {"bakit hindi ka sumama", Lang::fil},
        {"on va gagner cette partie", Lang::fr},
        {"wir müssen zusammen spielen", Lang::de},
        {"gdzie jesteś teraz", Lang::pl},
        {"bu oyunu kazanacağız", Lang::tr},
        {"ayo kita menang bersama", Lang::id},
        {"chúng ta sẽ thắng", Lang::vi},
    };
    for (const auto& [text, lang] : sentences) {
        const DetectedLang d = detect_lang(text);
        EXPECT_EQ(d.lang, lang) << text;
        EXPECT_GE(d.confidence, 0.4f) << text;
    }
}

TEST(Detect, EachThreadHasItsOwnIdentifier) {
    std::vector<std::thread> threads;
    std::vector<int> right(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            const char* text = t % 2 ? "wir müssen zusammen spielen" : "on va gagner cette partie";
            const Lang want = t % 2 ? Lang::de : Lang::fr;
            for (int i = 0; i < 50; ++i) right[t] += detect_lang(text).lang == want ? 1 : 0;
        });
    }
    for (auto& th : threads) th.join();
    for (int n : right) EXPECT_EQ(n, 50);
}

}  // namespace
}  // namespace quillmar

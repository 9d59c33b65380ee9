/*
 * Checks the text helpers around a translated chat line: cleaning the model's answer, dropping a
 * repeated speaker name, telling words from emoticons, and naming what is wrong with an answer.
 * The last of these, answer_problem, weighs the answer against the target language, the message
 * and the message without its terms, and gives either nothing or a reason text. Reasons are
 * compared as whole strings, so rewording one in the code means rewording it here. Table rows are
 * independent, and a failure prints the row's input or name.
 */
#include "quillmar/core/chat/answer.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(Answer, CleanModelOutput) {
    // The steps depend on their order. In "Translation: “vamos”" the quotes enclose the whole text
    // only once the label is gone, so the label has to go first for the result to be a bare vamos.
    // The label is matched with some care for case: "translation:" goes, "TRANSLATION:" stays.
    const std::vector<Case> cases = {
        {"<think>plan</think>Hola amigo", "Hola amigo"},
        {"<think>a</think>x<think>b</think>y", "xy"},
        {"</think>x<think>y", "xy"},  // out of order: only the tags go
        {"<think>unclosed hola", "unclosed hola"},
        {"<b>gg</b> wp", "gg wp"},
        {"a<br/>b<x-y >c", "abc"},
        {"Translation: “vamos”", "vamos"},
        {"translation:   hola  ", "hola"},
        {"TRANSLATION: hi", "TRANSLATION: hi"},
        {"  Translation:", ""},  // the label alone: nothing remains
        {"line one\r\nline two", "line one line two"},
        {"«hola»", "hola"},
        {"“\"hi\"”", "\"hi\""},  // straight pair tried before the typographic one
        {"\"“hi”\"", "hi"},      // …so inside straight quotes both go
        {"\"", "\""},            // a lone quote stays
        {"\"\"", ""},
        {"「 好的 」", "好的"},
        {"'ok'", "ok"},
        {"a < b", "a < b"},
        {"<a href=x>link</a>", "<a href=x>link"},
        {"x\u200e y", "x y"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_model_output(c.in), c.out) << c.in;
}

TEST(Answer, StripSpeakerPrefix) {
    struct S {
        std::string text;
        std::string speaker;
        std::string out;
    };
    // The speaker is trimmed and compared without regard to case, so "ivan " matches "Ivan". After
    // the name, blanks and a run of colons go too, as "ИВАН:: иди" shows, and a full-width colon
    // counts as well. The name must be followed by a colon, which is what keeps "Ivanhoe: push"
    // and "Ivan push" whole.
    const std::vector<S> cases = {
        {"Ivan: push mid", "ivan ", "push mid"},
        {"Ivan ：push", "Ivan", "push"},
        {"Ivan: ", "Ivan", "Ivan: "},
        {"Ivanhoe: push", "Ivan", "Ivanhoe: push"},
        {"Ivan: push", "", "Ivan: push"},
        {"Ivan: push", "  ", "Ivan: push"},
        {"ИВАН:: иди", "Иван", "иди"},
        {"Ivan push", "Ivan", "Ivan push"},
        // Lower-casing İ adds a byte, so positions no longer correspond: left alone.
        {"İvan: push", "İvan", "İvan: push"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_speaker_prefix(c.text, c.speaker), c.out) << c.text << " / " << c.speaker;
    }
}

TEST(Answer, TextHasWords) {
    // "xD lol" passes though "xD" alone fails: one real word is enough, whatever emoticons stand
    // beside it.
    for (const char* yes : {"gg", "lol", "ok!", "hi?", "да", "好", "ㅋㅋ", "はい", "xD lol", "GG",
                            "¡vamos!", ":) go", "ab3cde", "Ок"}) {
        EXPECT_TRUE(text_has_words(yes)) << yes;
    }
    for (const char* no : {"ww",  "ｗｗ",  "xD",   "xddd", ":)",       ":-)",   ";_;",   "^^",
                           "<3",  ":pog:", "...",  "?!",   "123",      "k",     "",      "   ",
                           "-_-", "o.o",   "\\o/", "a1b2", ":D :P xD", "=^.^=", "ab3cd", "x_yz"}) {
        EXPECT_FALSE(text_has_words(no)) << no;
    }
}

// Appends the piece whole, so a multi-byte character stays intact and times counts characters when
// the piece is one character. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(Answer, AnswerProblem) {
    constexpr std::string_view kRefusal = "a note or refusal instead of the chat line";
    constexpr std::string_view kLong = "far longer than the message";
    struct Check {
        const char* name;
        std::string answer;
        Lang target;
        std::string message;
        // An unset value and a blank one differ: " " says that nothing but terms was in the
        // message, while an unset value falls back to the full message in the call below.
        std::optional<std::string> without_terms;  // none: the message itself
        std::optional<std::string> problem;
    };
    const std::string ten = "abcdefghij";
    // These are 40 characters but 120 bytes in UTF-8. Four times 40 is 160, the length that the
    // two Chinese rows test from both sides.
    const std::string chinese40 = repeat("你", 40);
    // The length rows fit a limit of 160 characters or four times the message, whichever is
    // larger: 10 characters allow 160, 50 allow 200, and one more is refused. For a Chinese
    // message and an English target, one Chinese letter in four ("你abc") counts as untranslated,
    // one in five does not. The wrong-script check needs at least two letters in the message once
    // terms are removed: " x" lets a Cyrillic answer pass, " xy" does not. Blankness wins over the
    // other reasons, even for an empty message.
    const std::vector<Check> checks = {
        {"blank answer", " \n\t\r\n ", Lang::en, "hello", {}, "empty output"},
        {"blank answer, empty message", "  ", Lang::en, "", {}, "empty output"},
        {"translation label", "Translation: hola", Lang::es, "hello", {}, std::string(kRefusal)},
        {"as an AI", "As an AI, I cannot", Lang::es, "hello", {}, std::string(kRefusal)},
        {"curly apostrophe",
         "I can’t translate this",
         Lang::es,
         "hello",
         {},
         std::string(kRefusal)},
        {"full-width colon", "译文：你好", Lang::zh, "hello", {}, std::string(kRefusal)},
        {"Russian refusal",
         "Я НЕ МОГУ ПЕРЕВЕСТИ это",
         Lang::ru,
         "hello",
         {},
         std::string(kRefusal)},
        {"phrase inside a word", "keynote: gg", Lang::en, "gg wp", {}, std::string(kRefusal)},
        {"ascii colon is not the Chinese label", "译文:你好", Lang::zh, "hello", {}, std::nullopt},
        {"160 for 10", repeat("a", 160), Lang::en, ten, {}, std::nullopt},
        {"161 for 10", repeat("a", 161), Lang::en, ten, {}, std::string(kLong)},
        {"200 for 50", repeat("a", 200), Lang::en, repeat("b", 50), {}, std::nullopt},
        {"201 for 50", repeat("a", 201), Lang::en, repeat("b", 50), {}, std::string(kLong)},
        {"characters, not bytes", repeat("好", 160), Lang::zh, chinese40, {}, std::nullopt},
        {"161 Chinese for 40", repeat("好", 161), Lang::zh, chinese40, {}, std::string(kLong)},
        {"left untranslated", "你好", Lang::en, "你好", {}, "left untranslated"},
        {"translated", "Hello", Lang::en, "你好", {}, std::nullopt},
        {"a quarter Chinese", "你abc", Lang::en, "你好", {}, "left untranslated"},
        {"under a quarter Chinese", "你abcd", Lang::en, "你好", {}, std::nullopt},
        {"Cyrillic for English", "Привет", Lang::en, "hola amigo", {}, "output is not in English"},
        {"kana for Japanese", "こんにちは", Lang::ja, "hello", {}, std::nullopt},
        {"kanji for Japanese", "日本語", Lang::ja, "hello", {}, std::nullopt},
        {"hangul for Japanese", "안녕하세요", Lang::ja, "hello", {}, "output is not in Japanese"},
        {"compatibility letters for Korean", "\u314B\u314B", Lang::ko, "lol", {}, std::nullopt},
        {"latin for Korean", "lol", Lang::ko, "ㅋㅋ", {}, "output is not in Korean"},
        {"latin for Chinese",
         "hello",
         Lang::zh_tw,
         "hola",
         {},
         "output is not in Traditional Chinese (Taiwan)"},
        {"Thai", "สวัสดี", Lang::th, "hello", {}, std::nullopt},
        {"Ukrainian", "hello", Lang::uk, "привіт", {}, "output is not in Ukrainian"},
        {"Chinese for Chinese", "你好你好ok", Lang::zh, "hello", {}, std::nullopt},
        {"no letters in the answer", "11 ?", Lang::ru, "hello", {}, std::nullopt},
        {"digits are not letters of the message", "Привет", Lang::en, "12345 a", {}, std::nullopt},
        {"terms only", "Привет", Lang::en, "Pudge", " ", std::nullopt},
        {"terms and one letter", "Привет", Lang::en, "Pudge x", " x", std::nullopt},
        {"terms and two letters", "Привет", Lang::en, "Pudge xy", " xy",
         "output is not in English"},
    };
    for (const auto& c : checks) {
        // The loop uses one EXPECT for all rows, so this trace adds the row's name to a failure
        // and tells which check broke.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            answer_problem(c.answer, c.target, c.message, c.without_terms.value_or(c.message)),
            c.problem);
    }
}

}  // namespace
}  // namespace quillmar

/*
 * Runs tables of text through three helpers and compares exact results: clean_model_output reduces
 * a raw model answer to its plain text, strip_speaker_prefix drops a speaker name repeated at the
 * start, and text_has_words tells words from emoticons, digits and noise. The rows share no state
 * and do not depend on order. A failing row prints its input, which is how to find it, since rows
 * have no names.
 */
#include "quillmar/core/answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(Answer, CleanModelOutput) {
    // Two blocks in one answer, "<think>a</think>x<think>b</think>y", give "xy": a block ends at
    // the nearest closing tag, because a match running to the last one would swallow the x.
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
    // The prefix stays when taking it off would leave no text, so "Ivan: " comes back whole, and a
    // speaker that is empty or blank matches nothing.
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
    for (const char* yes : {"gg", "lol", "ok!", "hi?", "да", "好", "ㅋㅋ", "はい", "xD lol", "GG",
                            "¡vamos!", ":) go", "ab3cde", "Ок"}) {
        EXPECT_TRUE(text_has_words(yes)) << yes;
    }
    // Counting letters is not enough here: "ww" fails although "gg" passes. One letter can decide
    // a mixed token: "ab3cde" passes, "ab3cd" does not.
    for (const char* no : {"ww",  "ｗｗ",  "xD",   "xddd", ":)",       ":-)",   ";_;",   "^^",
                           "<3",  ":pog:", "...",  "?!",   "123",      "k",     "",      "   ",
                           "-_-", "o.o",   "\\o/", "a1b2", ":D :P xD", "=^.^=", "ab3cd", "x_yz"}) {
        EXPECT_FALSE(text_has_words(no)) << no;
    }
}

}  // namespace
}  // namespace quillmar

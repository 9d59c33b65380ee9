/*
 * Checks the helpers that join OCR words into a chat line, score how much of it is real text,
 * split the speaker from the message and spot misread names. The tests feed literal UTF-8 strings
 * to free functions and share no state, so their order does not matter. Colon positions are byte
 * offsets, while the 60-character speaker limit counts characters.
 */
#include "quillmar/core/chat/ocr_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

// Empty words are skipped, so "a", "", "", "b" gets one space, not three. The space is left out
// between CJK words and after an opening bracket, but not before a closing "]", hence "[all ]".
// The left neighbour matters too: "!" joins onto 你 but not onto a.
TEST(OcrJoinWords, SpacesExceptInsideCjkAndAfterOpeningBrackets) {
    struct Case {
        std::vector<std::string> words;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {{"", ""}, ""},
        {{"a", "", "", "b"}, "a b"},
        {{"你", "好"}, "你好"},
        {{"hello", "你"}, "hello 你"},
        {{"你", "hello"}, "你 hello"},
        {{"(", "a"}, "(a"},
        {{"你", "!"}, "你!"},
        {{"a", "!"}, "a !"},
        {{"아", "녕"}, "아 녕"},  // Hangul is not CJK here
        {{"【", "队友", "】"}, "【队友】"},
        {{"[", "all", "]"}, "[all ]"},
        {{"（", "x"}, "（x"},
        {{"好", "。", "ok"}, "好。 ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ocr_join_words(c.words), c.want) << c.want;
    }
}

TEST(OcrTextScore, LettersAndNumbersAgainstJunk) {
    // A letter or number adds 1 and a junk character takes away 3, so "abc|" gives 3 - 3 = 0.
    EXPECT_EQ(ocr_text_score("abc|"), 0);
    EXPECT_EQ(ocr_text_score("~~~"), -9);
    EXPECT_EQ(ocr_text_score("你好"), 2);
    EXPECT_EQ(ocr_text_score("x²"), 2);  // the superscript two is numeric
    EXPECT_EQ(ocr_text_score("¦©¬®\\^_`\uFFFD"), -27);
    EXPECT_EQ(ocr_junk_count("a|b~c®"), 3U);
    EXPECT_EQ(ocr_junk_count("gg wp!?"), 0U);

    // Here a Han or kana character weighs 3 and other letters and digits 1, so "你好a" is 3 + 3 + 1.
    // Junk adds nothing instead of subtracting, and Hangul weighs only 1.
    EXPECT_EQ(ocr_weighted_text_score("你好a"), 7U);
    EXPECT_EQ(ocr_weighted_text_score("ア1"), 4U);
    EXPECT_EQ(ocr_weighted_text_score("|||"), 0U);
    EXPECT_EQ(ocr_weighted_text_score("한글"), 2U);
}

TEST(OcrFindColon, PassesOverClockTimes) {
    using Hit = std::optional<std::pair<std::size_t, std::size_t>>;
    // A hit is the byte offset and byte length of the colon. The one at offset 2 has digits on
    // both sides and is passed over; a digit on one side only, as in "x 12:", still counts. The
    // full-width colon is 3 bytes long.
    EXPECT_EQ(ocr_find_colon("12:30 all: gg"), (Hit{{9, 1}}));
    EXPECT_EQ(ocr_find_colon("x 12:"), (Hit{{4, 1}}));
    EXPECT_EQ(ocr_find_colon(":hi"), (Hit{{0, 1}}));
    EXPECT_EQ(ocr_find_colon("a：b"), (Hit{{1, 3}}));
    EXPECT_EQ(ocr_find_colon("1:2:x"), (Hit{{3, 1}}));
    EXPECT_EQ(ocr_find_colon("no colon"), std::nullopt);
}

TEST(OcrSplitSpeaker, CutsAtColonOrMiddleDot) {
    using Split = std::optional<std::pair<std::string_view, std::string_view>>;
    EXPECT_EQ(ocr_split_speaker("Name · hi"), (Split{{"Name", "hi"}}));
    EXPECT_EQ(ocr_split_speaker("  Bob  :  hey "), (Split{{"Bob", "hey"}}));
    EXPECT_EQ(ocr_split_speaker(": hi"), (Split{{"", "hi"}}));
    EXPECT_EQ(ocr_split_speaker("Bob:"), (Split{{"Bob", ""}}));
    EXPECT_EQ(ocr_split_speaker("队友：你好"), (Split{{"队友", "你好"}}));
    EXPECT_EQ(ocr_split_speaker("no separator here"), std::nullopt);

    const std::string sixty(60, 'a');
    EXPECT_EQ(ocr_split_speaker(sixty + ": x"), (Split{{sixty, "x"}}));
    const std::string sixty_one(61, 'a');
    // Both possible cuts leave more than 60 characters in front, 61 at the colon and 64 at the
    // dot, so there is no split.
    EXPECT_EQ(ocr_split_speaker(sixty_one + ": x · y"), std::nullopt);
    // Characters, not bytes, are counted: 60 Cyrillic letters are 120 bytes.
    std::string cyrillic;
    for (int i = 0; i < 60; ++i) cyrillic += "я";
    EXPECT_TRUE(ocr_split_speaker(cyrillic + ": x"));
}

TEST(OcrStripSpeaker, DropsAShortSpeaker) {
    // Unlike the split above, this keeps the space after the colon. The limit is also lower: 40
    // characters before the colon are cut off, while 41 leave the whole line as it was.
    EXPECT_EQ(ocr_strip_speaker("Bob: hi"), " hi");
    EXPECT_EQ(ocr_strip_speaker("12:30 Bob: hi"), " hi");
    EXPECT_EQ(ocr_strip_speaker("no colon"), "no colon");
    const std::string forty(40, 'b');
    EXPECT_EQ(ocr_strip_speaker(forty + ":x"), "x");
    const std::string forty_one = std::string(41, 'b') + ":x";
    EXPECT_EQ(ocr_strip_speaker(forty_one), forty_one);
}

TEST(PaddleLeadingTag, BracketTagAtTheStart) {
    struct Case {
        std::string_view text, want;
    };
    // The tag comes back with its brackets, and at most eight characters may stand between them.
    // The opening and closing brackets need not be of the same kind.
    const Case cases[] = {
        {"  [Team] hi", "[Team]"},
        {"【队友】你好", "【队友】"},
        {"[abcdefgh] x", "[abcdefgh]"},
        {"[abcdefghi] x", ""},
        {"[ab】", "[ab】"},
        {"【ab]", "【ab]"},
        {"hi [x]", ""},
        {"", ""},
        {"   ", ""},
        {"[open", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(paddle_leading_tag(c.text), c.want) << c.text;
}

TEST(PaddleGarbled, DigitsInWordsAndCaseBreaks) {
    struct Case {
        std::string_view text;
        bool want;
    };
    // A word is suspect if it mixes digits with letters or has a capital right after a small
    // letter. One suspect word in four condemns the text and one in five does not, so the limit
    // lies between those shares.
    const Case cases[] = {
        {"Bacя", false},
        {"Ba4a", true},
        {"iPhone", true},
        {"good game wp hEllo", true},         // 1 of 4
        {"one two three four hEllo", false},  // 1 of 5
        {"", false},
        {"   ", false},
        {"a.B", true},  // the dot is dropped: a stands right before B
        {"12 34", false},
        {"wp 2", false},
        {"ПРИВЕТ мир", false},
        {"приВет", true},
        {"gg!! 4ever", true},
    };
    for (const Case& c : cases) EXPECT_EQ(paddle_text_garbled(c.text), c.want) << c.text;

    // Bracket tags are left out of the judgement, so the digit in "[x4a]" does no harm. A CJK
    // character clears a name that would otherwise fail, as "Ba4a" does.
    EXPECT_TRUE(paddle_name_garbled("[Team] Ba4a [x]"));
    EXPECT_FALSE(paddle_name_garbled("[Team] Bob [x4a]"));
    EXPECT_FALSE(paddle_name_garbled("Ba4a队"));
    EXPECT_TRUE(paddle_name_garbled("  Ba4a"));
    EXPECT_FALSE(paddle_name_garbled("[Team]"));
}

TEST(CyrillicDistinctCount, LettersWithoutLatinLookAlikes) {
    EXPECT_EQ(cyrillic_distinct_count("Вася"), 1U);
    EXPECT_EQ(cyrillic_distinct_count("ДЖОН"), 2U);
    // Repeats count: И and и give 2. "Distinct" means unlike any Latin letter, not different from
    // one another.
    EXPECT_EQ(cyrillic_distinct_count("Ирина"), 2U);
    EXPECT_EQ(cyrillic_distinct_count("hello"), 0U);
    EXPECT_EQ(cyrillic_distinct_count("авеёкмнорстух"), 0U);
    EXPECT_EQ(cyrillic_distinct_count("бгджзийлпфцчшщъыьэюя"), 20U);
    EXPECT_EQ(cyrillic_distinct_count("БГДЖЗИЙЛПФЦЧШЩЪЫЬЭЮЯ"), 20U);
}

}  // namespace
}  // namespace quillmar

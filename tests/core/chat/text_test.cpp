#include "quillmar/core/chat/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillmar {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(Text, MatchKeyNormalisesCaseWidthAndLookalikes) {
    const std::vector<Case> cases = {
        {"Hello, World!", "helloworld"},
        {"ＧＧ", "gg"},        // full-width
        {"ﬁx ①", "fix1"},      // ligature and circled digit
        {"КОТ", "kot"},        // Cyrillic look-alikes
        {"Привет", "пpиbet"},  // п and и have no Latin twin
        {"!!! :)", ""},
        {"İstanbul", "istanbul"},            // full mapping: i + dot, dot dropped
        {"x²½Ⅻ", "x212xii"},                 // NFKC: ² → 2, ½ → 1⁄2, Ⅻ → XII
        {"e\u0301", "é"},                    // composed by NFKC
        {"gg \xF0\x9F\x98\x80 wp", "ggwp"},  // emoji dropped
    };
    for (const auto& c : cases) EXPECT_EQ(text_match_key(c.in), c.out) << c.in;
}

TEST(Text, FoldsAndFilters) {
    EXPECT_EQ(fold_lookalikes("Ïl1!|"), "Ïllll");
    EXPECT_EQ(fold_lookalikes("café"), "cafe");
    EXPECT_EQ(fold_lookalikes("àâäèìòöùü"), "aaaeloouu");
    EXPECT_EQ(count_alnum("a1 ²!"), 3u);
    EXPECT_EQ(keep_letters("x1y²"), "xy");
    EXPECT_EQ(keep_alnum("x1y²"), "x1y²");
    EXPECT_EQ(keep_alnum("ab-cd_9 ½"), "abcd9½");
}

TEST(Text, CollapseWhitespace) {
    const std::vector<Case> cases = {
        {"  a\t\u200Bb\u200Fc\n", "a bc"},
        {"a\u200Eb", "ab"},
        {"\u3000x\u00A0\u00A0y\u2029", "x y"},
        {"\uFEFFa\u200B", "a"},
        {"", ""},
        {" \t ", ""},
        {"a\x01b", "a\x01b"},  // control characters other than whitespace stay
    };
    for (const auto& c : cases) EXPECT_EQ(text_collapse_whitespace(c.in), c.out) << c.in;
}

TEST(Text, TruncateByCharacters) {
    struct T {
        std::string in;
        std::size_t max;
        std::string out;
    };
    const std::vector<T> cases = {
        {"hello", 5, "hello"},       {"hello", 4, "hel…"}, {"hello", 1, "…"},
        {"hello", 0, "…"},           {"", 0, ""},          {"你好世界", 3, "你好…"},
        {"你好世界", 4, "你好世界"}, {"ab", 9, "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_truncate_chars(c.in, c.max), c.out) << c.in << c.max;
}

TEST(Text, SimilarityOverCharacters) {
    EXPECT_DOUBLE_EQ(text_similarity("", ""), 1.0);
    EXPECT_DOUBLE_EQ(text_similarity("", "x"), 0.0);
    EXPECT_DOUBLE_EQ(text_similarity("x", ""), 0.0);
    EXPECT_DOUBLE_EQ(text_similarity("night", "nacht"), 0.6);
    EXPECT_DOUBLE_EQ(text_similarity("ab", "ba"), 0.0);
    EXPECT_DOUBLE_EQ(text_similarity("kitten", "sitting"), 1.0 - 3.0 / 7.0);
    // Characters, not bytes: one substitution in three characters.
    EXPECT_DOUBLE_EQ(text_similarity("你好吗", "你们吗"), 1.0 - 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(text_similarity("abc", "abcabc"), 0.5);
}

// The bounded test agrees with the full similarity at every threshold, on pairs made to sit
// near it: random edits of random texts over a small alphabet (so that matches happen), and
// texts of different scripts and lengths.
TEST(Text, SimilarityAtLeastAgreesWithTheFullSimilarity) {
    std::mt19937 random(7);
    const std::vector<std::string> alphabet = {"a", "b", "c", "я", "你", " "};
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    const auto random_text = [&](std::size_t chars) {
        std::string out;
        for (std::size_t i = 0; i < chars; ++i) out += alphabet[pick(alphabet.size())];
        return out;
    };
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"", ""}, {"", "x"}, {"kitten", "sitting"}, {"night", "nacht"}, {"abc", "abcabc"},
        {"你好吗", "你们吗"}, {"gg wp", "gg wp!"}};
    for (int round = 0; round < 400; ++round) {
        const std::string a = random_text(1 + pick(40));
        std::u32string edited;
        for_each_char(a, [&](char32_t c) { edited += c; });
        for (std::size_t edits = pick(8); edits > 0 && !edited.empty(); --edits) {
            const std::size_t at = pick(edited.size());
            switch (pick(3)) {
                case 0: edited.erase(at, 1); break;
                case 1: edited.insert(at, 1, U'b'); break;
                default: edited[at] = U'c'; break;
            }
        }
        std::string b;
        for (const char32_t c : edited) utf8_append(b, c);
        pairs.emplace_back(a, b);
    }
    for (const auto& [a, b] : pairs)
        for (const double threshold : {0.3, 0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95, 1.0})
            ASSERT_EQ(text_similarity_at_least(a, b, threshold),
                      text_similarity(a, b) >= threshold)
                << a << " | " << b << " at " << threshold;
}

TEST(Text, LongestCommonSubstring) {
    EXPECT_EQ(text_longest_common_substring("xabcy", "zabcw"), 3u);
    EXPECT_EQ(text_longest_common_substring("abc", ""), 0u);
    EXPECT_EQ(text_longest_common_substring("aaaa", "aa"), 2u);
    EXPECT_EQ(text_longest_common_substring("我们走吧", "走吧我们"), 2u);
}

TEST(Text, LowerCaseUsesFullMapping) {
    EXPECT_EQ(text_to_lower("ÀB İ"), "àb i\u0307");
    EXPECT_EQ(text_to_lower("ΟΔΟΣ"), "οδος");  // final sigma
    EXPECT_EQ(text_to_lower("ＡＢ"), "ａｂ");
}

TEST(Text, LowerCaseCharByCharAndOffsets) {
    // No context rules: a word-final capital sigma stays σ; U+0130 still expands.
    EXPECT_EQ(text_to_lower_chars("ΟΔΟΣ GG"), "οδοσ gg");
    EXPECT_EQ(text_to_lower("ΟΔΟΣ GG"), "οδος gg");
    EXPECT_EQ(text_to_lower_chars("\u0130X"), "i\u0307x");
    EXPECT_EQ(text_to_lower_chars("ＧＧ"), "ｇｇ");

    EXPECT_TRUE(text_lower_keeps_offsets("BKB Антимаг ΣΟΦΙΑ 敌法师 ＧＧ"));
    EXPECT_FALSE(text_lower_keeps_offsets("\u0130"));        // 2 bytes to 3
    EXPECT_FALSE(text_lower_keeps_offsets("bkb \u2126"));    // Ohm sign: 3 bytes to 2
    EXPECT_FALSE(text_lower_keeps_offsets("\u2126\u0130"));  // same total length, moved offsets
    EXPECT_FALSE(text_lower_keeps_offsets("a\xFFb"));        // ill-formed bytes
}

TEST(Text, TrimAndCodePoints) {
    EXPECT_EQ(text_trim("\u3000 a b\u00A0\n"), "a b");
    EXPECT_EQ(text_trim_start("  a "), "a ");
    EXPECT_EQ(text_trim(" \t"), "");
    EXPECT_EQ(text_char_count("aé你😀"), 4u);
    EXPECT_EQ(utf8_first("你好"), U'你');
    EXPECT_EQ(utf8_last("你好"), U'好');
    EXPECT_EQ(utf8_last("a😀"), U'😀');
    EXPECT_EQ(utf8_first(""), 0u);
    std::string out;
    for (char32_t c : {U'a', U'é', U'你', U'😀'}) utf8_append(out, c);
    EXPECT_EQ(out, "aé你😀");
}

TEST(Text, SanitizeReplacesEachIllFormedSequence) {
    const std::vector<Case> cases = {
        {"plain é", "plain é"},
        {"a\xFF"
         "b",
         "a\uFFFDb"},
        {"\xC3", "\uFFFD"},  // truncated sequence at the end
        {"\xE4\xBD"
         "x",
         "\uFFFDx"},                                       // one replacement for the maximal part
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;
    // Readers never see bytes: an ill-formed byte is one U+FFFD character.
    EXPECT_EQ(text_char_count("a\xFF"
                              "b"),
              3u);
    EXPECT_EQ(text_collapse_whitespace("a \xFF"), "a \uFFFD");
}

TEST(Text, CharacterClasses) {
    EXPECT_TRUE(is_letter(U'ß'));
    EXPECT_TRUE(is_letter(U'你'));
    EXPECT_TRUE(is_letter(U'Ⅻ'));  // letter number: also Alphabetic
    EXPECT_FALSE(is_letter(U'1'));
    EXPECT_TRUE(is_number(U'²'));
    EXPECT_TRUE(is_number(U'½'));
    EXPECT_TRUE(is_number(U'٣'));
    EXPECT_FALSE(is_number(U'a'));
    EXPECT_FALSE(is_alnum(U'_'));
    EXPECT_FALSE(is_alnum(0x0301));  // combining acute: not Alphabetic
    for (char32_t c : {U' ', U'\t', U'\u0085', U'\u00A0', U'\u1680', U'\u2009', U'\u2028',
                       U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(is_whitespace(c)) << static_cast<unsigned>(c);
    }
    EXPECT_FALSE(is_whitespace(0x200B));
    EXPECT_TRUE(is_cjk(U'。'));
    EXPECT_FALSE(is_cjk(U'한'));
    EXPECT_TRUE(is_hangul(U'ㅋ'));
    EXPECT_TRUE(is_kana(U'ｶ'));
    EXPECT_TRUE(is_han(U'𠀀'));
}

}  // namespace
}  // namespace quillmar

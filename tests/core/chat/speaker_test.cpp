/*
 * Checks the text rules for speaker names: cleaning a raw reading, refusing words that are not
 * names, separating the bracket tag, and comparing two readings. Comparison works on a folded key
 * that evens out case and look-alike characters, so that a misread name can still meet the known
 * one. The tests are tables of literal inputs and share no state.
 */
#include "quillmar/core/chat/speaker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillmar {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(Speaker, Clean) {
    // A stray character before the name is dropped in "• l Alice" and "0 小明同学", but "a Bo" and "é
    // Alice" stay whole. The invisible direction marks around Bob go too, and a reading of dots
    // alone ends up empty.
    const std::vector<Case> cases = {
        {" :D ", ":D"},
        {"* Alice*", "Alice"},
        {"• l Alice", "Alice"},
        {"a Bo", "a Bo"},
        {"é Alice", "é Alice"},
        {"[GG] Alice", "[GG] Alice"},
        {"\u200eBob\u200f ", "Bob"},
        {"@#（队长）小明", "（队长）小明"},
        {"0 小明同学", "小明同学"},
        {"...", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(speaker_clean(c.in), c.out) << c.in;
}

TEST(Speaker, Plausible) {
    struct P {
        std::string name;
        bool plausible;
    };
    // Case matters: "RADIUS" is refused and "Radius" accepted. Near misses of refused words count
    // as well, as "Pasive" shows, yet "User" passes although "use" does not.
    const std::vector<P> cases = {
        {"123", false},         {":)", true},      {"System", false}, {"(系统)", false},
        {"[ console ]", false}, {"Active", false}, {"Pasive", false}, {"use", false},
        {"User", true},         {"PM 12", false},  {"下午 3", false}, {"RADIUS", false},
        {"MANA COST", false},   {"Radius", true},  {"技能:", false},  {"冷却 时间", false},
        {"Alice", true},        {"小明", true},    {"", false},       {"Ability2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plausible_speaker(c.name), c.plausible) << c.name;
}

TEST(Speaker, BracketTag) {
    struct T {
        std::string name;
        std::optional<std::string> tag;
    };
    // The last bracket is used, even unclosed, and a name must stand before it. The tag is folded
    // like a key, so 1, ! and i all become l. If folding leaves nothing, as with "-", the result
    // is no tag rather than an empty one.
    const std::vector<T> cases = {
        {"Alice [GG]", "gg"},    {"Alice [", std::nullopt}, {"[GG]", std::nullopt},
        {"Bob【战队】", "战队"}, {"Al [1!i]", "lll"},       {"A [x] [Pro", "pro"},
        {"A [ ! ]", "l"},        {"A [ - ]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(speaker_bracket_tag(c.name), c.tag) << c.name;
}

TEST(Speaker, StripTag) {
    // A tag is cut only at the end, and only if a name remains: "[GG]" and "-- [x]" stay as they
    // are. Round brackets are not taken for a tag.
    const std::vector<Case> cases = {
        {"Alice [GG]", "Alice"},
        {"Alice [GG", "Alice"},
        {"Alice [GG] x", "Alice [GG] x"},
        {"[GG]", "[GG]"},
        {"Alice -", "Alice"},
        {"Bob【战队】", "Bob"},
        {" Eve (pro) ", "Eve (pro)"},
        {"-- [x]", "-- [x]"},
    };
    for (const auto& c : cases) EXPECT_EQ(speaker_strip_tag(c.in), c.out) << c.in;
}

TEST(Speaker, MatchKeyAndNamesMatch) {
    // The key is lower case, i and 1 become l, and bracketed parts go, unless nothing else would
    // be left, as with "(Ranger)".
    EXPECT_EQ(name_match_key("Alice (Ranger)"), "allce");
    EXPECT_EQ(name_match_key("A1ice"), "allce");
    EXPECT_EQ(name_match_key("(Ranger)"), "ranger");
    EXPECT_EQ(name_match_key("Bob【战队】"), "bob");

    struct M {
        std::string read;
        std::string known;
        bool match;
    };
    // Similarity is the share of the longer key that agrees: "Alise" has 4 of 5. Swapping the
    // arguments can change the answer, since "Alice" against "Alicexyz" has no containment to help
    // it and reaches only 5 of 8.
    const std::vector<M> cases = {
        {"Al1ce", "Alice", true},        // equal keys
        {"Alicexyz", "Alice", true},     // contained, 3 longer
        {"Alice12345", "Alice", false},  // contained, 5 longer, similarity 0.5
        {"Bob", "", false},
        {"", "Bob", false},
        {"Alice", "Al", false},          // too short for containment; similarity 0.4
        {"Alise", "Alice", true},        // similarity 0.8
        {"Alice", "Alicexyz", false},    // only `known` is looked for inside `read`
        {"小明", "小红", false},         // two CJK characters need 0.8
        {"小明同", "小明学", false},     // three: 0.7, similarity 2/3
        {"小明同学", "小明同字", true},  // four: 0.75 ≥ 0.7
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_match(c.read, c.known), c.match) << c.read << " / " << c.known;
    }
}

}  // namespace
}  // namespace quillmar

/*
 * Checks how a speaker read from chat is recognised as the user, by name, by bracket tag or by the
 * colour of the line. Matching changes the matcher: the first matching speaker with a tag sets the
 * alias, which later lets worse readings of the name through. The order of calls within a test
 * therefore matters. The colour test first fills a set of colour clusters that the matcher then
 * consults.
 */
#include "quillmar/core/chat/self_name.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

SelfNameMatcher matcher(std::string_view name) {
    SelfNameMatcher m;
    self_name_set(m, name);
    return m;
}

TEST(SelfName, EmptyNameMatchesNobody) {
    SelfNameMatcher m = matcher("Nightfall");
    EXPECT_TRUE(self_name_matches(m, "Nightfall [ABC]"));
    // A blank name is trimmed to an empty one and drops the alias, so the tag that matched just
    // before no longer helps.
    self_name_set(m, "  ");
    EXPECT_EQ(m.name, "");
    EXPECT_FALSE(m.alias);
    EXPECT_FALSE(self_name_matches(m, "Nightfall [ABC]"));
    EXPECT_FALSE(self_name_matches(m, ""));
}

TEST(SelfName, LearnsTheTagOfTheFirstMatchingSpeaker) {
    SelfNameMatcher m = matcher("Nightfall");
    EXPECT_TRUE(self_name_matches(m, "Nightfall"));  // no tag yet: tried again next time
    EXPECT_FALSE(m.alias);
    EXPECT_TRUE(self_name_matches(m, "Nightfall [ABC]"));
    EXPECT_EQ(m.alias, "abc");
    EXPECT_TRUE(self_name_matches(m, "Nightfall [XYZ]"));
    EXPECT_EQ(m.alias, "abc");  // learned once

    // These checks rely on the alias "abc" learned above. "Nightfoul" fails without a tag at the
    // end, which shows that the tag is what carries it here.
    EXPECT_TRUE(self_name_matches(m, "Nigthfa11 [ABC]"));  // misread, name key similar
    EXPECT_TRUE(self_name_matches(m, "Nightfoul [ABC]"));
    EXPECT_TRUE(self_name_matches(m, "... [ABC]"));         // name key empty: the tag decides
    EXPECT_FALSE(self_name_matches(m, "Somebody [ABC]"));   // another player in the team
    EXPECT_FALSE(self_name_matches(m, "Nightfoul [QRS]"));  // tag unlike the alias
    EXPECT_FALSE(self_name_matches(m, "Nightfoul"));        // no tag
}

// The alias is set by hand to skip the learning step. "Nightfoul" is too far from "Nightfall" to
// match by itself, so the result hangs on the tag alone.
TEST(SelfName, TagTest) {
    struct Case {
        const char* alias;
        const char* speaker;
        bool self;
    };
    // The beginning rule runs one way for a short alias: "abx" starts with "ab" but is refused, as
    // the tag has to begin the alias.
    const Case cases[] = {
        {"abcde", "Nightfoul [ABCD]", true},  // the alias starts with the tag
        {"ab", "Nightfoul [ABX]", false},     // short alias: only equal or a beginning
        {"ab", "Nightfoul [AB]", true},
        {"abcdef", "Nightfoul [ABCXYZ]", true},      // similarity 0.5
        {"abcdefgh", "Nightfoul [ZZABCDEF]", true},  // common run of 6 ≥ 2/3 of 8
        {"abcdefgh", "Nightfoul [XYZWVU]", false},
    };
    for (const auto& c : cases) {
        SelfNameMatcher m = matcher("Nightfall");
        m.alias = c.alias;
        EXPECT_EQ(self_name_matches(m, c.speaker), c.self) << c.alias << " / " << c.speaker;
    }
}

// An equal tag is not enough for a CJK name. 大红 carries the learned tag and is still refused,
// since teammates may wear the same one.
TEST(SelfName, CjkNamesNeedASharedCharacter) {
    SelfNameMatcher m = matcher("小明同学");
    EXPECT_TRUE(self_name_matches(m, "小明同学 [战队]"));
    EXPECT_EQ(m.alias, "战队");
    EXPECT_TRUE(self_name_matches(m, "小朋 [战队]"));   // shares 小
    EXPECT_FALSE(self_name_matches(m, "大红 [战队]"));  // shares nothing
}

TEST(SelfName, SettingTheNameAgainKeepsTheAlias) {
    SelfNameMatcher m = matcher("Bob");
    EXPECT_TRUE(self_name_matches(m, "Bob [ABC]"));
    // The trimmed name equals the current one, so the alias survives; a really different name
    // clears it.
    self_name_set(m, " Bob ");
    EXPECT_EQ(m.alias, "abc");
    self_name_set(m, "Robert");
    EXPECT_EQ(m.name, "Robert");
    EXPECT_FALSE(m.alias);
}

TEST(SelfName, IsSelfThroughTheColourOfTheLine) {
    SpeakerColors colors;
    speaker_colors_observe(colors, {51, 117, 255}, "Nightfall");
    speaker_colors_observe(colors, {102, 255, 191}, "Boris");
    SelfNameMatcher m = matcher("Nightfall");
    // With no name read, the colour leads to the cluster whose recorded name is then compared.
    // With neither a name nor a colour the answer is no.
    EXPECT_TRUE(self_name_is_self(m, std::nullopt, Rgb{51, 117, 255}, colors));
    EXPECT_TRUE(self_name_is_self(m, "N1ghtfall", std::nullopt, colors));
    EXPECT_FALSE(self_name_is_self(m, std::nullopt, Rgb{102, 255, 191}, colors));
    EXPECT_FALSE(self_name_is_self(m, std::nullopt, std::nullopt, colors));
    // No cluster knows the speaker: the name read decides.
    EXPECT_TRUE(self_name_is_self(m, "Nightfall", Rgb{255, 0, 0}, {}));
    EXPECT_FALSE(self_name_is_self(m, "Stranger", Rgb{255, 0, 0}, {}));
}

}  // namespace
}  // namespace quillmar

/*
 * Checks how line colours are tied to speaker names. Observations go into clusters of similar
 * colour, each with a count per name, and the lookups then use those counts to turn a colour, a
 * doubtful reading or both into one settled name. Text that does not look like a name is dropped
 * before it can open a cluster.
 */
#include "quillmar/core/chat/speaker_colors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar {
namespace {

constexpr Rgb kBlue{51, 117, 255};
// The channels differ from kBlue by 9, 8 and 5. Keep it that close, and kGreen far off, or the
// expected clusters change.
constexpr Rgb kBlueish{60, 125, 250};  // within every bound of kBlue
constexpr Rgb kGreen{102, 255, 191};

// Keeps the stored order, so the comparisons check the order of the names as well as their counts.
std::vector<std::pair<std::string, std::uint32_t>> names_of(const SpeakerColorCluster& c) {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const auto& n : c.names) out.emplace_back(n.name, n.count);
    return out;
}

TEST(SpeakerColors, ClustersBySimilarColour) {
    SpeakerColors colors;
    speaker_colors_observe(colors, kBlue, "Anna");
    speaker_colors_observe(colors, kBlueish, "Anma");
    speaker_colors_observe(colors, kBlue, "Anna");
    speaker_colors_observe(colors, kGreen, "Bob [GG]");  // recorded without the tag
    ASSERT_EQ(colors.size(), 2u);
    // The cluster keeps the colour that opened it. An average of the three observations would have
    // moved red from 51 to 54.
    EXPECT_EQ(colors[0].rgb, kBlue);
    EXPECT_EQ(names_of(colors[0]),
              (std::vector<std::pair<std::string, std::uint32_t>>{{"Anna", 2}, {"Anma", 1}}));
    EXPECT_EQ(colors[1].rgb, kGreen);
    EXPECT_EQ(names_of(colors[1]),
              (std::vector<std::pair<std::string, std::uint32_t>>{{"Bob", 1}}));
}

TEST(SpeakerColors, OnlyNamesAreRecorded) {
    struct Case {
        std::string name;
        bool recorded;
    };
    // Each case starts with no clusters, so an empty result means the name was refused. Among the
    // refused are a single character, a leading number, an unclosed bracket, separators such as
    // "|" and "·", and words for a team rather than a player.
    const std::vector<Case> cases = {
        {":)", true},          {"bob: hi", false}, {"x", false},       {"123 abc", false},
        {"abc 123", true},     {"Bob (2", false},  {"a|b", false},     {"Allies", false},
        {"队友", false},       {"小明", true},     {"《Bob》", false}, {"Ann·Lee", false},
        {"(Coach) Ana", true}, {"   ", false},
    };
    for (const auto& c : cases) {
        SpeakerColors colors;
        speaker_colors_observe(colors, kBlue, c.name);
        EXPECT_EQ(!colors.empty(), c.recorded) << c.name;
    }
}

TEST(SpeakerColors, TopNameIsTheMostRecordedThenTheFirst) {
    SpeakerColors colors;
    // Bella and Cara both reach 3 against 2 for Anna; Bella was recorded first and wins the tie.
    for (const char* n : {"Anna", "Anna", "Bella", "Bella", "Bella", "Cara", "Cara", "Cara"}) {
        speaker_colors_observe(colors, kBlue, n);
    }
    EXPECT_TRUE(speaker_colors_is_top_name(colors, "Bella"));
    EXPECT_FALSE(speaker_colors_is_top_name(colors, "Cara"));
    EXPECT_FALSE(speaker_colors_is_top_name({}, "Bella"));
    EXPECT_EQ(speaker_colors_canonical_name(colors, std::nullopt, kBlueish), "Bella");
}

TEST(SpeakerColors, CanonicalName) {
    SpeakerColors colors;
    speaker_colors_observe(colors, kBlue, "Anna");
    speaker_colors_observe(colors, kGreen, "Boris");
    using S = std::optional<std::string>;
    using C = std::optional<Rgb>;
    // S{} and C{} are empty optionals, meaning that nothing was read. Red is near neither cluster,
    // so the colour gives no name.
    EXPECT_EQ(speaker_colors_canonical_name(colors, S{}, C{Rgb{255, 0, 0}}), std::nullopt);
    EXPECT_EQ(speaker_colors_canonical_name(colors, S{}, C{}), std::nullopt);
    EXPECT_EQ(speaker_colors_canonical_name(colors, S{"Anna1"}, kBlue), "Anna");
    EXPECT_EQ(speaker_colors_canonical_name(colors, S{"Anna1"}, C{}), "Anna");
    // "Stranger" resembles no recorded name, so the colour decides. In the last check "Boris" is
    // recorded, and the colour gives way.
    EXPECT_EQ(speaker_colors_canonical_name(colors, S{"Stranger"}, kGreen), "Boris");
    // The colour's name and the speaker's name disagree: the speaker's wins.
    EXPECT_EQ(speaker_colors_canonical_name(colors, S{"Boris"}, kBlue), "Boris");
}

}  // namespace
}  // namespace quillmar

/*
 * Exercises the Regex wrapper on UTF-8 text: group lookup, replacement, ill-formed input, match
 * limits and concurrent use. The patterns are constants shared by the tests, and find returns a
 * separate match object holding the groups. Hitting the match limit is reported as no match, and
 * shows only in a global counter and a warning, both re-armed by regex_limit_reset.
 */
#include "quillmar/core/support/regex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"

namespace quillmar {
namespace {

// Group 3, the semicolon, is optional, which gives the tests a group that exists but may take no
// part in a match.
constinit const Regex kPair{"kPair", R"((?P<key>\w+)=(?P<value>\w*)(;)?)"};
constinit const Regex kMaybeDigits{"kMaybeDigits", R"(\d*)"};
constinit const Regex kEnd{"kEnd", R"(x$)"};
// Nested repetition: exponential backtracking when the final "!" is missing.
constinit const Regex kCatastrophic{"kCatastrophic", R"(^(a|aa)+$)"};

TEST(Regex, GroupsByNumberAndName) {
    const std::string subject = "  név=érték rest";
    const auto m = kPair.find(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "név=érték");
    EXPECT_EQ(m->start(), 2u);  // byte offsets
    EXPECT_EQ(m->group("key"), "név");
    EXPECT_EQ(m->group(2), "érték");
    EXPECT_EQ(m->group(3), std::nullopt);  // did not take part
    EXPECT_EQ(m->group("nope"), std::nullopt);
    EXPECT_EQ(m->group(15), std::nullopt);
    EXPECT_EQ(kPair.group_index("value"), 2u);

    // The second argument is a byte offset to start from. Offset 4 lies just past "a=1;", so the
    // first pair is skipped. A start beyond the end, as in the last check, is simply no match.
    const auto second = kPair.find("a=1;b=2", 4);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->group("key"), "b");
    EXPECT_FALSE(kPair.find("a=1", 9));
}

// In Perl-style syntax a plain $ also matches before a final newline, so this stricter meaning has
// to be kept deliberately.
TEST(Regex, DollarOnlyAtTheVeryEnd) {
    EXPECT_TRUE(kEnd.is_match("abx"));
    EXPECT_FALSE(kEnd.is_match("abx\n"));
}

TEST(Regex, ReplaceAllStepsOverEmptyMatches) {
    // As in Perl: an empty match right after a non-empty one counts too.
    EXPECT_EQ(kMaybeDigits.replace_all("a1b22é", "-"), "-a--b--é-");
    // The match takes in the semicolon, so "a=1;" is replaced as one piece.
    EXPECT_EQ(kPair.replace_all("x a=1; y", "#"), "x # y");
    EXPECT_EQ(kPair.replace_all("", "#"), "");
}

TEST(Regex, IllFormedSubjectNeverMatchesAcrossBadBytes) {
    EXPECT_TRUE(
        kPair.is_match("\xFF"
                       "k=v"));
    // 0xFF cannot occur in UTF-8, so it splits the subject and the key can only be the single k
    // after it.
    const auto m = kPair.find("k\xFFk=v");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("key"), "k");
}

TEST(Regex, LimitHitIsNoMatchCountedAndLoggedOncePerReset) {
    const test::LogCapture log;
    const auto warnings = [&] { return log.find(spdlog::level::warn, "kCatastrophic").size(); };
    // The counter is global, so hits from elsewhere must be cleared before exact counts are
    // checked.
    regex_limit_reset();
    const std::string crafted = std::string(5000, 'a') + "b";
    // The run of a's followed by b can be split in a huge number of ways, none of which reaches
    // the end. Both calls give up at the limit and each counts, yet they share one warning.
    EXPECT_FALSE(kCatastrophic.is_match(crafted));
    EXPECT_FALSE(kCatastrophic.find(crafted));
    EXPECT_EQ(regex_limit_hits(), 2u);
    EXPECT_TRUE(kCatastrophic.is_match("aaa"));
    EXPECT_EQ(regex_limit_hits(), 2u);
    EXPECT_EQ(warnings(), 1u);
    regex_limit_reset();
    EXPECT_EQ(regex_limit_hits(), 0u);
    EXPECT_FALSE(kCatastrophic.is_match(crafted));
    // The capture still holds the first warning, so two in total means one new one since the
    // reset.
    EXPECT_EQ(warnings(), 2u);
}

TEST(Regex, SharedBetweenThreads) {
    std::vector<std::thread> threads;
    std::vector<int> found(8, 0);
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it. Each thread writes only its
        // own element of found, so no lock is needed, and its distinct key would expose match data
        // leaking between threads.
        threads.emplace_back([&, t] {
            const std::string s = "k" + std::to_string(t) + "=v";
            for (int i = 0; i < 200; ++i) {
                const auto m = kPair.find(s);
                if (m && m->group("key") == "k" + std::to_string(t)) ++found[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int n : found) EXPECT_EQ(n, 200);
}

}  // namespace
}  // namespace quillmar

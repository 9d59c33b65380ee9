#include "quillmar/core/support/trie.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

using M = TrieMatcher::Match;

TEST(TrieMatcher, LeftmostLongestNonOverlapping) {
    const TrieMatcher trie({"ab", "abcd", "bcde", "c", "", "ab", "e"});
    struct Case {
        const char* text;
        std::vector<M> matches;
    };
    const Case cases[] = {
        {"", {}},
        {"xyz", {}},
        // The earliest start wins over a longer match that starts later.
        {"abcde", {{0, 4, 1}, {4, 5, 6}}},
        {"abce", {{0, 2, 0}, {2, 3, 3}, {3, 4, 6}}},
        {"xbcdex", {{1, 5, 2}}},
        // A walk that passes a shorter pattern keeps it when the longer one fails.
        {"abcx", {{0, 2, 0}, {2, 3, 3}}},
        {"ababab", {{0, 2, 0}, {2, 4, 0}, {4, 6, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trie.find_all(c.text), c.matches);
    }
}

TEST(TrieMatcher, MatchesUtf8BytesExactly) {
    const TrieMatcher trie({"黑皇", "黑皇杖", "бкб", "ВКВ"});
    EXPECT_EQ(trie.find_all("买黑皇杖了"), (std::vector<M>{{3, 12, 1}}));
    EXPECT_EQ(trie.find_all("БКБ бкб ВКВ"), (std::vector<M>{{7, 13, 2}, {14, 20, 3}}));
    EXPECT_TRUE(TrieMatcher({}).find_all("anything").empty());
}

}  // namespace
}  // namespace quillmar

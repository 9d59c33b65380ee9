/*
 * Pins the words that enum values are written and read as: lookup is case-sensitive, tolerates no
 * blanks, and ties a word to its enumerator's position.
 */
#include "quillmar/core/settings/enums.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(Enums, WordsAreExactAndPositional) {
    EXPECT_EQ(enum_word(Lang::zh_tw), "zh-tw");
    EXPECT_EQ(static_cast<int>(*enum_from_word<Lang>("zh-tw")), 1);
    EXPECT_EQ(enum_count<Lang>(), 17u);
    // The underscore belongs to the C++ name alone, since `auto` is a keyword.
    EXPECT_EQ(enum_word(SourceMode::auto_), "auto");
    EXPECT_EQ(enum_word(Direction::trash_talk), "trash_talk");
    for (auto bad : {"ZH", "zh-TW", " en", "en ", "zh_tw"}) {
        EXPECT_FALSE(enum_from_word<Lang>(bad).has_value()) << bad;
    }
    EXPECT_FALSE(enum_from_word<Direction>("trashtalk").has_value());
}

}  // namespace
}  // namespace quillmar

/*
 * Checks how cache keys are formed and which entry a full cache drops. A key joins direction,
 * game, target language, provider and normalised text, so the same line in another language or
 * from another provider gets its own entry. Both storing and reading an entry make it the most
 * recent, so the order of the get and put calls below decides what survives.
 */
#include "quillmar/core/translate/cache.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillmar {
namespace {

// Fixes direction and game, so that a test varies just text, language or provider.
std::string key(std::string_view text, Lang target = Lang::ru,
                std::string_view provider = "cloud") {
    return translation_cache_key(Direction::incoming, GameId::dota2, target, provider, text);
}

TEST(TranslationCache, Keys) {
    EXPECT_EQ(key("Hello, World!"), "in|dota2|ru|cloud|helloworld");
    // Case, spaces and punctuation drop out, so both spellings share "helloworld".
    EXPECT_EQ(key("  hello   WORLD "), key("Hello, World!"));
    EXPECT_EQ(translation_cache_key(Direction::trash_talk, GameId::cs2, Lang::zh_tw, "gpt", "ok"),
              "tt|cs2|zh-tw|gpt|ok");
    EXPECT_EQ(translation_cache_key(Direction::outgoing, GameId::lol, Lang::en, "x", "ok"),
              "out|lol|en|x|ok");
    // Without letters or digits the text itself, trimmed and collapsed, is the key.
    EXPECT_EQ(key("  ?!  "), "in|dota2|ru|cloud|?!");
    EXPECT_NE(key("?!"), key("!?"));
    EXPECT_EQ(key(":)  :("), "in|dota2|ru|cloud|:) :(");
    EXPECT_NE(key("gg", Lang::ru), key("gg", Lang::en));
    EXPECT_NE(key("gg", Lang::ru, "a"), key("gg", Lang::ru, "b"));
}

TEST(TranslationCache, LeastRecentlyUsedGoesFirst) {
    TranslationCache cache;
    const std::size_t n = TranslationCache::kTranslatorCapacity;
    // Fills the cache exactly to capacity, so the next new key must push one out.
    for (std::size_t i = 0; i < n; ++i) translation_cache_put(cache, fmt::format("k{}", i), "v");
    ASSERT_EQ(cache.size(), n);
    EXPECT_EQ(translation_cache_get(cache, "k0"), "v");  // k0 is now the most recent
    translation_cache_put(cache, "new", "v");
    EXPECT_EQ(cache.size(), n);
    EXPECT_EQ(translation_cache_get(cache, "k0"), "v");
    EXPECT_EQ(translation_cache_get(cache, "k1"), std::nullopt);  // the least recently used
    EXPECT_EQ(translation_cache_get(cache, "k2"), "v");

    // Storing twice keeps one entry with the newer text, and refreshes it.
    TranslationCache small(2);
    translation_cache_put(small, "a", "1");
    translation_cache_put(small, "b", "2");
    // Storing "a" again leaves "b" as the oldest, so "c" evicts "b".
    translation_cache_put(small, "a", "3");
    EXPECT_EQ(small.size(), 2u);
    translation_cache_put(small, "c", "4");
    EXPECT_EQ(translation_cache_get(small, "a"), "3");
    EXPECT_EQ(translation_cache_get(small, "b"), std::nullopt);

    TranslationCache one(0);  // taken as 1
    translation_cache_put(one, "a", "1");
    translation_cache_put(one, "b", "2");
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(translation_cache_get(one, "b"), "2");
}

}  // namespace
}  // namespace quillmar

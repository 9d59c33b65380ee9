// The translator's memory of recent translations: a least-recently-used map from a key
// (direction, game, target, provider and the message's match key) to the translated text.
//
//   auto key = translation_cache_key(Direction::incoming, GameId::dota2, Lang::ru, "cloud", text);
//   if (auto hit = translation_cache_get(cache, key)) ...;
//   translation_cache_put(cache, key, translated);
//
// Thread-safe; the lock is held only for the map operation and the copy of the value.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar {

class TranslationCache {
  public:
    static constexpr std::size_t kTranslatorCapacity = 4096;

    explicit TranslationCache(std::size_t capacity = kTranslatorCapacity)
        : capacity_(capacity == 0 ? 1 : capacity) {}
    TranslationCache(const TranslationCache&) = delete;
    TranslationCache& operator=(const TranslationCache&) = delete;

    std::size_t size() const;

  private:
    friend std::optional<std::string> translation_cache_get(TranslationCache&, std::string_view);
    friend void translation_cache_put(TranslationCache&, std::string key, std::string text);

    using Entry = std::pair<std::string, std::string>;  // key, translation
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::list<Entry> order_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// "in|dota2|ru|cloud|<match key>": the direction word ("in", "out", "tt"), the game, the
// target, the provider id and `text_match_key` of the whitespace-collapsed text, or that
// text trimmed when it has no letters or digits.
std::string translation_cache_key(Direction direction, GameId game, Lang target,
                                  std::string_view provider, std::string_view text);

// A copy of the stored translation; a hit becomes the most recently used entry.
std::optional<std::string> translation_cache_get(TranslationCache& cache, std::string_view key);

// Stores (or replaces) the translation as the most recently used entry, dropping the least
// recently used one when the cache is full.
void translation_cache_put(TranslationCache& cache, std::string key, std::string text);

}  // namespace quillmar

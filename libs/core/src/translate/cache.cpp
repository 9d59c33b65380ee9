/*
 * Keeps recent translations in memory and drops the least recently used one when full. A list
 * holds key and text pairs with the newest use in front, and an index leads from each key to its
 * list entry; both change together under one mutex. Reads count as use, so a lookup also reorders
 * the list.
 */
#include "quillmar/core/translate/cache.hpp"

#include <fmt/format.h>

#include "quillmar/core/chat/text.hpp"

namespace quillmar {

namespace {

std::string_view direction_word(Direction d) {
    switch (d) {
        case Direction::incoming:
            return "in";
        case Direction::outgoing:
            return "out";
        case Direction::trash_talk:
            break;
    }
    return "tt";
}

}  // namespace

std::size_t TranslationCache::size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
}

std::string translation_cache_key(Direction direction, GameId game, Lang target,
                                  std::string_view provider, std::string_view text) {
    const std::string collapsed = text_collapse_whitespace(text);
    std::string key = text_match_key(collapsed);
    // A text that leaves no match key falls back to its trimmed form; otherwise all such texts
    // would share one entry.
    if (key.empty()) key = std::string(text_trim(collapsed));
    return fmt::format("{}|{}|{}|{}|{}", direction_word(direction), enum_word(game),
                       enum_word(target), provider, key);
}

std::optional<std::string> translation_cache_get(TranslationCache& cache, std::string_view key) {
    std::lock_guard lock(cache.mutex_);
    const auto it = cache.index_.find(key);
    if (it == cache.index_.end()) return std::nullopt;
    // Splicing relinks the entry without copying it, so the iterators held in the index stay
    // valid.
    cache.order_.splice(cache.order_.begin(), cache.order_, it->second);
    return it->second->second;
}

void translation_cache_put(TranslationCache& cache, std::string key, std::string text) {
    std::lock_guard lock(cache.mutex_);
    if (const auto it = cache.index_.find(key); it != cache.index_.end()) {
        it->second->second = std::move(text);
        cache.order_.splice(cache.order_.begin(), cache.order_, it->second);
        return;
    }
    // The index entry must go first, because its key is read from the list entry that pop_back
    // destroys.
    if (cache.order_.size() >= cache.capacity_) {
        cache.index_.erase(cache.order_.back().first);
        cache.order_.pop_back();
    }
    cache.order_.emplace_front(std::move(key), std::move(text));
    // The key was moved into the list, so it has to be read back from there.
    cache.index_.emplace(cache.order_.front().first, cache.order_.begin());
}

}  // namespace quillmar

// The feed of the main window and the recent items of the stream page: two short rings
// in the application state, each under its own lock.
//
// Lists of records go out as compact JSON arrays through the record codecs
// (`json::to_json(feed_list(state))` is the answer of the feed listing).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/color.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/broadcast.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/desktop/events.hpp"

namespace quillmar::desktop {

struct AppState;

inline constexpr std::size_t kFeedCapacity = 300;
inline constexpr std::size_t kStreamRecentCapacity = 30;

std::string feed_item_to_json(const FeedItem& item);
nlohmann::json feed_item_to_value(const FeedItem& item);
std::string stream_item_to_json(const StreamItem& item);

// Stores a line: appends it to the feed (the oldest beyond 300 dropped), counts it in
// the metrics, then sends the `line` event. Each lock is held only for its own update.
void feed_push(AppState& state, FeedItem item);

// Fills the translation of the feed item `id`, if the feed still holds it; `latency_ms`
// is the whole milliseconds from `started` to now (0 when not positive).
void feed_item_set_translation(AppState& state, std::uint64_t id, std::string_view translation,
                               std::string_view route, std::chrono::steady_clock::time_point started);

// A copy of the feed, oldest first.
std::vector<FeedItem> feed_list(AppState& state);

// Empties the feed; the id counter and the stream ring stay as they are.
void feed_clear(AppState& state);

// Replaces the held item with the same id and kind in place, or appends (the oldest
// beyond 30 dropped); then, with the lock released, sends the item and its frame on the
// stream bus.
void stream_items_push(AppState& state, StreamItem item);

// A copy of the stream ring, oldest first.
std::vector<StreamItem> stream_recent_list(AppState& state);

}  // namespace quillmar::desktop

namespace quillmar::json {

}  // namespace quillmar::json

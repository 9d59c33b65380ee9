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

#include "quillmar/core/broadcast.hpp"
#include "quillmar/core/color.hpp"
#include "quillmar/core/enums.hpp"
#include "quillmar/core/record.hpp"

namespace quillmar::desktop {

struct AppState;

inline constexpr std::size_t kFeedCapacity = 300;
inline constexpr std::size_t kStreamRecentCapacity = 30;
inline constexpr std::size_t kStreamBusCapacity = 256;

// One chat line of the feed.
struct FeedItem {
    std::uint64_t id = 0;  // from the state's id counter; unique within a run
    std::string source;    // "ocr", "log" or "demo"
    GameId game = GameId::dota2;
    ChatChannel channel = ChatChannel::unknown;
    std::optional<std::string> speaker;
    std::optional<Rgb> color;  // the speaker's name colour read by OCR
    std::string text;
    std::optional<Lang> lang;  // detected language
    bool is_self = false;      // the player's own line
    bool overlay = false;      // meant for the overlay
    std::int64_t ts = 0;       // ms since the Unix epoch when stored
    std::optional<std::string> translation;
    std::optional<std::string> route;
    std::optional<std::uint64_t> latency_ms;
    bool operator==(const FeedItem&) const = default;
};

// One line of the stream page. Identified by (`kind`, `id`): a later item with the same
// pair replaces the held one as the translation grows.
struct StreamItem {
    std::uint64_t id = 0;  // the feed item's id, or a reply's own id
    std::string kind;      // "incoming" or "outgoing"
    ChatChannel channel = ChatChannel::unknown;
    std::optional<std::string> speaker;
    std::string original;  // the text as written
    std::string text;      // the translation so far
    bool done = false;     // the translation is final
    bool operator==(const StreamItem&) const = default;
};

// A stream item as the bus carries it to the stream page's clients: the item and its
// server-sent-events frame, "data: <item JSON>\n\n", written once when the item is pushed
// and shared by every client.
struct StreamUpdate {
    StreamItem item;
    std::string frame;
};

using StreamBus = Broadcast<std::shared_ptr<const StreamUpdate>>;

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

template <>
struct RecordInfo<desktop::FeedItem> {
    static constexpr std::string_view name = "FeedItem";
    static constexpr auto fields = std::tuple{
        field("id", &desktop::FeedItem::id),
        field("source", &desktop::FeedItem::source),
        field("game", &desktop::FeedItem::game),
        field("channel", &desktop::FeedItem::channel),
        field("speaker", &desktop::FeedItem::speaker),
        field("color", &desktop::FeedItem::color),
        field("text", &desktop::FeedItem::text),
        field("lang", &desktop::FeedItem::lang),
        field("is_self", &desktop::FeedItem::is_self),
        field("overlay", &desktop::FeedItem::overlay),
        field("ts", &desktop::FeedItem::ts),
        field("translation", &desktop::FeedItem::translation),
        field("route", &desktop::FeedItem::route),
        field("latency_ms", &desktop::FeedItem::latency_ms),
    };
};

template <>
struct RecordInfo<desktop::StreamItem> {
    static constexpr std::string_view name = "StreamItem";
    static constexpr auto fields = std::tuple{
        field("id", &desktop::StreamItem::id),
        field("kind", &desktop::StreamItem::kind),
        field("channel", &desktop::StreamItem::channel),
        field("speaker", &desktop::StreamItem::speaker),
        field("original", &desktop::StreamItem::original),
        field("text", &desktop::StreamItem::text),
        field("done", &desktop::StreamItem::done),
    };
};

}  // namespace quillmar::json

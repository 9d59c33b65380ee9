/*
 * Keeps recent chat lines and stream items in bounded queues and announces new ones. Lines enter
 * through feed_push and get their translation later by id; stream items go into a ring and out
 * through stream_tx. Each queue has its own lock, released before anything is sent.
 */
#include "quillmar/desktop/pipeline/feed.hpp"

#include <algorithm>

#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

std::string feed_item_to_json(const FeedItem& item) { return json::to_json(item); }

nlohmann::json feed_item_to_value(const FeedItem& item) { return json::to_value(item); }

std::string stream_item_to_json(const StreamItem& item) { return json::to_json(item); }

void feed_push(AppState& state, FeedItem item) {
    {
        auto feed = state.feed.lock();
        feed->push_back(item);
        while (feed->size() > kFeedCapacity) feed->pop_front();
    }
    ++state.metrics.lock()->lines;
    emit_event(state, event::Line{std::move(item)});
}

void feed_item_set_translation(AppState& state, std::uint64_t id, std::string_view translation,
                               std::string_view route, std::chrono::steady_clock::time_point started) {
    using namespace std::chrono;
    const auto elapsed = duration_cast<milliseconds>(steady_clock::now() - started).count();
    auto feed = state.feed.lock();
    const auto it = std::ranges::find(*feed, id, &FeedItem::id);
    // The line may have been pushed out or cleared while it was being translated; the result is
    // then not kept here.
    if (it == feed->end()) return;
    it->translation = std::string(translation);
    it->route = std::string(route);
    // A negative span would wrap to a huge unsigned number, so it becomes 0.
    it->latency_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

std::vector<FeedItem> feed_list(AppState& state) {
    auto feed = state.feed.lock();
    return {feed->begin(), feed->end()};
}

void feed_clear(AppState& state) { state.feed.lock()->clear(); }

void stream_items_push(AppState& state, StreamItem item) {
    {
        auto ring = state.stream_recent.lock();
        // An update with the same id and kind replaces the held item in place, so growing text
        // takes one slot and keeps its age for eviction.
        const auto same = std::ranges::find_if(
            *ring, [&](const StreamItem& held) { return held.id == item.id && held.kind == item.kind; });
        if (same != ring->end()) {
            *same = item;
        } else {
            ring->push_back(item);
            while (ring->size() > kStreamRecentCapacity) ring->pop_front();
        }
    }
    auto update = std::make_shared<StreamUpdate>();
    // The blank line ends a server-sent event. The frame must be built before item is moved from
    // below.
    update->frame = "data: " + stream_item_to_json(item) + "\n\n";
    update->item = std::move(item);
    state.stream_tx.send(std::move(update));
}

std::vector<StreamItem> stream_recent_list(AppState& state) {
    auto ring = state.stream_recent.lock();
    return {ring->begin(), ring->end()};
}

}  // namespace quillmar::desktop

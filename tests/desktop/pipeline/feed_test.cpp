/*
 * Checks the two bounded lists kept in the app state: the feed of read lines, which holds 300, and
 * the list of stream items, which holds 30. A line gets its id from take_next_id, enters through
 * feed_push, which also counts it and announces it on the event bus, and is later completed by id
 * through feed_item_set_translation. Stream items are pushed whole, replace an earlier item of the
 * same id and kind, and go out on a bus of their own. A receiver sees only what is sent after it
 * subscribes, so the tests subscribe before the pushes they want to observe. The JSON forms of
 * both item types are fixed as literal text.
 */
#include "quillmar/desktop/pipeline/feed.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmar/core/support/json.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;

class FeedTest : public ::testing::Test {
protected:
    test::TempDir dir{"quillmar-feed"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());

    // Mirrors how a real line is stored: first the id, then the push. On a fresh state the ids run
    // 1, 2, 3 and so on, which the tests below rely on.
    std::uint64_t store_line(std::string text) {
        const auto id = take_next_id(*state);
        feed_push(*state, FeedItem{.id = id, .source = "ocr", .text = std::move(text)});
        return id;
    }

    std::vector<std::uint64_t> feed_ids() {
        std::vector<std::uint64_t> ids;
        for (const auto& item : feed_list(*state)) ids.push_back(item.id);
        return ids;
    }
};

TEST_F(FeedTest, The301stLinePushesOutTheFirst) {
    auto events = state->events.subscribe();
    for (int i = 0; i < 301; ++i) store_line("line " + std::to_string(i));

    std::vector<std::uint64_t> expected;
    // 301 lines in a list of 300 leave ids 2 to 301, oldest first. The lines counter still says
    // 301, because it counts what was stored and not what is held.
    for (std::uint64_t id = 2; id <= 301; ++id) expected.push_back(id);
    EXPECT_EQ(feed_ids(), expected);
    EXPECT_EQ(state->metrics.lock()->lines, 301u);

    // Every stored line went out as a `line` event, in order.
    for (std::uint64_t id = 1; id <= 301; ++id) {
        auto got = events.try_recv();
        ASSERT_TRUE(got.has_value());
        // The bus can deliver something other than an AppEvent, so the alternative is checked
        // before it is used.
        const auto* e = std::get_if<AppEvent>(&*got);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(std::get<event::Line>(*e).item.id, id);
    }

    const auto listed = json::to_json(feed_list(*state));
    EXPECT_TRUE(listed.starts_with(R"([{"id":2,"source":"ocr",)")) << listed.substr(0, 80);
    EXPECT_TRUE(listed.ends_with(R"("latency_ms":null}])"));
}

TEST_F(FeedTest, ClearingTheFeedDoesNotRestartIds) {
    store_line("a");
    store_line("b");
    feed_clear(*state);
    EXPECT_TRUE(feed_list(*state).empty());
    EXPECT_EQ(json::to_json(feed_list(*state)), "[]");
    // Two ids were taken before the clearing, so the next is 3. An id used again could let a late
    // translation of an old line land on a new one.
    EXPECT_EQ(store_line("c"), 3u);
    EXPECT_EQ(feed_ids(), std::vector<std::uint64_t>{3});
}

TEST_F(FeedTest, TranslationFillsTheItemWhileItIsInTheRing) {
    const auto first = store_line("gg");
    const auto second = store_line("wp");
    // A start 1.5 s in the past makes the latency at least 1500 ms without sleeping. The second
    // line is filled before the first to show that the id decides which item is changed, not the
    // order of calls.
    const auto started = std::chrono::steady_clock::now() - 1500ms;
    feed_item_set_translation(*state, second, "well played", "gpt-6-luna-fast", started);
    // A start in the future gives 0, not a wrapped-around number.
    feed_item_set_translation(*state, first, "good game", "cache", std::chrono::steady_clock::now() + 1h);

    const auto items = feed_list(*state);
    EXPECT_EQ(items[0].translation, "good game");
    EXPECT_EQ(items[0].route, "cache");
    EXPECT_EQ(items[0].latency_ms, 0u);
    EXPECT_EQ(items[1].translation, "well played");
    EXPECT_EQ(items[1].route, "gpt-6-luna-fast");
    ASSERT_TRUE(items[1].latency_ms.has_value());
    EXPECT_GE(*items[1].latency_ms, 1500u);
    // The upper bound is loose enough for a slow machine but still catches a wrong unit: 1.5 s in
    // microseconds would be 1500000.
    EXPECT_LT(*items[1].latency_ms, 60'000u);
}

TEST_F(FeedTest, TranslationOfALineAlreadyPushedOutChangesNothing) {
    for (int i = 0; i < 301; ++i) store_line("x");
    // The list now holds ids 2 to 301, so id 1 matches nothing. Comparing whole lists shows that
    // no other item took the translation either.
    const auto before = feed_list(*state);
    feed_item_set_translation(*state, 1, "late", "cache", std::chrono::steady_clock::now());
    EXPECT_EQ(feed_list(*state), before);
}

TEST_F(FeedTest, FeedItemJsonForms) {
    // Covers both JSON forms: the direct writer keeps a fixed field order starting with id, while
    // the dumped value has its keys in alphabetical order. Unset optional fields are written as
    // null, and ts may be negative.
    const FeedItem bare{.id = 4, .source = "log", .game = GameId::cs2, .text = "hi", .ts = -5};
    EXPECT_EQ(feed_item_to_json(bare),
              R"({"id":4,"source":"log","game":"cs2","channel":"unknown","speaker":null,"color":null,"text":"hi","lang":null,"is_self":false,"overlay":false,"ts":-5,"translation":null,"route":null,"latency_ms":null})");
    FeedItem done = bare;
    done.translation = "salut";
    done.route = "phrase";
    done.latency_ms = 12;
    done.color = Rgb{0, 255, 7};
    EXPECT_EQ(json::dump(feed_item_to_value(done)),
              R"({"channel":"unknown","color":[0,255,7],"game":"cs2","id":4,"is_self":false,"lang":null,"latency_ms":12,"overlay":false,"route":"phrase","source":"log","speaker":null,"text":"hi","translation":"salut","ts":-5})");
}

StreamItem stream_item(std::uint64_t id, std::string kind, std::string text = "", bool done = false) {
    return {.id = id, .kind = std::move(kind), .channel = ChatChannel::all, .original = "o",
            .text = std::move(text), .done = done};
}

TEST_F(FeedTest, StreamItemsReplaceTheirPairInPlace) {
    stream_items_push(*state, stream_item(5, "incoming", "He"));
    stream_items_push(*state, stream_item(5, "outgoing", "reply"));
    // Same id and kind as the first push, so it takes over that item's place instead of going to
    // the end. The outgoing item shares the id but not the kind and stays as it was.
    stream_items_push(*state, stream_item(5, "incoming", "Hello", true));
    EXPECT_EQ(stream_recent_list(*state),
              (std::vector{stream_item(5, "incoming", "Hello", true), stream_item(5, "outgoing", "reply")}));
}

TEST_F(FeedTest, StreamRingKeepsTheNewest30AndEveryPushGoesOnTheBus) {
    // No stream page connected: pushes are dropped from the bus, the ring still fills.
    stream_items_push(*state, stream_item(100, "incoming"));
    auto page = state->stream_tx.subscribe();
    for (std::uint64_t id = 1; id <= 31; ++id) stream_items_push(*state, stream_item(id, "incoming"));
    // Id 31 is already held, so this replaces it. In all 32 different ids were pushed, 100 and
    // then 1 to 31; the two oldest, 100 and 1, are gone, which leaves 2 to 31. Age goes by the
    // order of pushing, not by the size of the id.
    stream_items_push(*state, stream_item(31, "incoming", "done", true));

    const auto held = stream_recent_list(*state);
    ASSERT_EQ(held.size(), 30u);
    EXPECT_EQ(held.front().id, 2u);
    EXPECT_EQ(held.back(), stream_item(31, "incoming", "done", true));

    std::vector<StreamItem> sent;
    while (auto got = page.try_recv()) {
        const auto& update = *std::get<std::shared_ptr<const StreamUpdate>>(*got);
        EXPECT_EQ(update.frame, "data: " + stream_item_to_json(update.item) + "\n\n");
        sent.push_back(update.item);
    }
    // 31 new items and one replacement make 32 updates. The item with id 100 isn't among them
    // because it was pushed before the subscription.
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(sent.front().id, 1u);
    EXPECT_EQ(sent.back().text, "done");

    EXPECT_EQ(stream_item_to_json(held.back()),
              R"({"id":31,"kind":"incoming","channel":"all","speaker":null,"original":"o","text":"done","done":true})");
}

}  // namespace
}  // namespace quillmar::desktop

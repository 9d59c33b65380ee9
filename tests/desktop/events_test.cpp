/*
 * Pins how desktop events are written as JSON, then runs them through the state's event bus into a
 * sink standing in for the pages. The JSON tests build events by hand and compare both the text
 * form and the value form with literals or a shared fixture. In the bus tests an event goes from
 * emit_event to a subscription, a forwarder thread reads that subscription, and the sink collects
 * the resulting strings under a mutex. Subscribing has to come before the emits a test wants to
 * see. The tests that inspect the collected strings first wait for arrivals and then clear the
 * forwarder, since they read the vector without its lock.
 */
#include "quillmar/desktop/events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;

// The translation, route and latency are left unset on purpose, so the expected JSON shows those
// keys as null rather than missing. The timestamp is in milliseconds and does not fit 32 bits, so
// it also pins that large integers are written in full.
FeedItem sample_item() {
    return {
        .id = 1,
        .source = "ocr",
        .game = GameId::dota2,
        .channel = ChatChannel::team,
        .speaker = "Alice",
        .color = Rgb{255, 0, 128},
        .text = "gg wp",
        .lang = Lang::en,
        .is_self = false,
        .overlay = true,
        .ts = 1741383901250,
    };
}

// All eight status fields are set, the counterpart of the default PipelineStatus{} whose optional
// fields come out as null. The message ends in a non-ASCII ellipsis, which must reach the pages as
// plain UTF-8 and not as an escape.
PipelineStatus running_status() {
    return {
        .running = true,
        .game = GameId::cs2,
        .window_found = true,
        .window_title = "Counter-Strike 2",
        .sources = "ocr+log",
        .log_path = "/games/cs2/console.log",
        .ocr_engines = {"paddle"},
        .message = "Looking for the game window…",
    };
}

// The comparison is of whole strings, so key order, spacing and nulls are part of what is pinned.
// Renaming or reordering a field in the text form fails here.
TEST(AppEventJson, GoldenLinePerKind) {
    struct Case {
        AppEvent event;
        std::string_view json;
    };
    // Rows of the same kind must stay next to each other, because the count below only compares a
    // kind with the one before it. The 21 rows make 16 kinds; a further Delta row placed after
    // Failed would count a second time and break the total. The NaN cost must come out as null,
    // since JSON has no NaN. That row uses the R"j( delimiter because its text contains a closing
    // parenthesis followed by a quote, which would end a plain raw string early.
    const Case cases[] = {
        {event::Line{sample_item()},
         R"({"type":"line","item":{"id":1,"source":"ocr","game":"dota2","channel":"team","speaker":"Alice","color":[255,0,128],"text":"gg wp","lang":"en","is_self":false,"overlay":true,"ts":1741383901250,"translation":null,"route":null,"latency_ms":null}})"},
        {event::Delta{7, "Hel"}, R"({"type":"delta","id":7,"text":"Hel"})"},
        {event::Delta{7, "Hello"}, R"({"type":"delta","id":7,"text":"Hello"})"},
        {event::Translated{7, "Hello", "gpt-6-luna-fast", 120, 480, 700, "same as source", 0.0025,
                           false},
         R"({"type":"translated","id":7,"text":"Hello","route":"gpt-6-luna-fast","first_token_ms":120,"total_ms":480,"screen_to_done_ms":700,"suspect":"same as source","cost_usd":0.0025,"noise":false})"},
        {event::Translated{8, "hi", "cache", {}, 3, {}, {}, {}, true},
         R"({"type":"translated","id":8,"text":"hi","route":"cache","first_token_ms":null,"total_ms":3,"screen_to_done_ms":null,"suspect":null,"cost_usd":null,"noise":true})"},
        {event::Translated{9, "x", "deepseek-flash (fallback)", {}, 5, {}, {}, std::nan(""), false},
         R"j({"type":"translated","id":9,"text":"x","route":"deepseek-flash (fallback)","first_token_ms":null,"total_ms":5,"screen_to_done_ms":null,"suspect":null,"cost_usd":null,"noise":false})j"},
        {event::Failed{9, ""}, R"({"type":"failed","id":9,"error":""})"},
        {event::Outgoing{"push mid", "пуш мид", Lang::ru, ChatChannel::all, true},
         R"({"type":"outgoing","source":"push mid","text":"пуш мид","target":"ru","channel":"all","sent":true})"},
        {event::Status{PipelineStatus{}},
         R"({"type":"status","status":{"running":false,"game":null,"window_found":false,"window_title":null,"sources":"","log_path":null,"ocr_engines":[],"message":null}})"},
        {event::Status{running_status()},
         R"({"type":"status","status":{"running":true,"game":"cs2","window_found":true,"window_title":"Counter-Strike 2","sources":"ocr+log","log_path":"/games/cs2/console.log","ocr_engines":["paddle"],"message":"Looking for the game window…"}})"},
        {event::Toast{"error", "Port 17890 is in use"},
         R"({"type":"toast","level":"error","message":"Port 17890 is in use"})"},
        {event::OverlayEdit{true}, R"({"type":"overlay_edit","editing":true})"},
        {event::ConfigChanged{}, R"({"type":"config_changed"})"},
        {event::AccountChanged{}, R"({"type":"account_changed"})"},
        {event::Notice{"Draft \"phase\"", 3000},
         R"({"type":"notice","text":"Draft \"phase\"","ms":3000})"},
        {event::Update{"0.2.0", true}, R"({"type":"update","version":"0.2.0","required":true})"},
        {event::UpdateProgress{42}, R"({"type":"update_progress","percent":42})"},
        {event::UpdateProgress{}, R"({"type":"update_progress","percent":null})"},
        {event::OpenSettings{}, R"({"type":"open_settings"})"},
        {event::StreamStatus{{"serving", 17890, "http://127.0.0.1:17890/overlay"}},
         R"({"type":"stream_status","status":{"state":"serving","port":17890,"address":"http://127.0.0.1:17890/overlay"}})"},
        {event::WindowNotices{}, R"({"type":"window_notices"})"},
    };
    std::vector<std::string_view> kinds;
    for (const auto& c : cases) {
        EXPECT_EQ(app_event_to_json(c.event), c.json);
        // Every text form is valid JSON whose "type" names the kind.
        auto parsed = json::parse(app_event_to_json(c.event));
        // Stops the test here on a parse failure, because the next line dereferences the result.
        ASSERT_TRUE(parsed.has_value()) << c.json;
        EXPECT_EQ((*parsed)["type"], app_event_type(c.event));
        if (kinds.empty() || kinds.back() != app_event_type(c.event))
            kinds.push_back(app_event_type(c.event));
    }
    // Ties the table to the variant: a new alternative in AppEvent without a row of its own makes
    // the two numbers differ.
    EXPECT_EQ(kinds.size(), std::variant_size_v<AppEvent>);
}

// The page tests push the events of tests/fixtures/pages/events.json into the pages; each
// is exactly what the native side writes for the same event.
TEST(AppEventJson, GoldenEventsOfThePageTests) {
    // The defaults describe another player's line that belongs in the overlay; only line_self
    // overrides both, as the player's own line that stays out of it.
    auto line = [](std::uint64_t id, ChatChannel channel, std::string speaker,
                   std::optional<Rgb> color, std::string text, Lang lang, std::int64_t ts,
                   bool is_self = false, bool overlay = true) {
        return event::Line{FeedItem{.id = id,
                                    .source = "ocr",
                                    .game = GameId::dota2,
                                    .channel = channel,
                                    .speaker = std::move(speaker),
                                    .color = color,
                                    .text = std::move(text),
                                    .lang = lang,
                                    .is_self = is_self,
                                    .overlay = overlay,
                                    .ts = ts}};
    };
    // Unlike running_status(), this one leaves the message unset, so a running status with a null
    // message is covered too.
    const PipelineStatus running{
        .running = true,
        .game = GameId::dota2,
        .window_found = true,
        .window_title = "Dota 2",
        .sources = "ocr+log",
        .log_path =
            "/home/player/.local/share/Steam/steamapps/common/dota 2 beta/game/dota/console.log",
        .ocr_engines = {"PaddleOCR"}};
    // The keys are the names used in the fixture, so an event added here needs an entry of the
    // same name there. The deltas carry the whole text so far, not just the new piece: delta_ru_1
    // is "Don't go mid," and delta_ru_2 repeats it before going on. A page can therefore replace
    // what it shows with the newest delta.
    const std::map<std::string, AppEvent> events = {
        {"line_ru", line(41, ChatChannel::all, "Vovan", Rgb{255, 120, 40}, "мид не ходи, там трое",
                         Lang::ru, 1765944000000)},
        {"delta_ru_1", event::Delta{41, "Don't go mid,"}},
        {"delta_ru_2", event::Delta{41, "Don't go mid, there are three"}},
        {"translated_ru", event::Translated{41,
                                            "Don't go mid, there are three of them",
                                            "gpt-6-luna-fast",
                                            180,
                                            640,
                                            910,
                                            {},
                                            0.00012,
                                            false}},
        {"line_es", line(42, ChatChannel::team, "Ana_SP", Rgb{80, 200, 255},
                         "alguien compra wards?", Lang::es, 1765944004000)},
        {"delta_es", event::Delta{42, "Is anyone buying wards?"}},
        {"translated_es",
         event::Translated{42, "Is anyone buying wards?", "cache", {}, 2, {}, {}, {}, false}},
        {"line_pt", line(43, ChatChannel::all, "xXbrTankXx", {}, "vcs sao mto ruins kkkk", Lang::pt,
                         1765944009000)},
        {"delta_pt", event::Delta{43, "you guys are so bad lol"}},
        {"line_self", line(44, ChatChannel::team, "Me", {}, "ok going top", Lang::en, 1765944011000,
                           true, false)},
        {"line_noise", line(45, ChatChannel::all, "Kappa", {}, "gg", Lang::en, 1765944012000)},
        {"delta_noise", event::Delta{45, "gg"}},
        {"translated_noise", event::Translated{45, "gg", "phrase", {}, 0, {}, {}, {}, true}},
        {"line_xss", line(46, ChatChannel::all, "<b>Mallory</b>", Rgb{200, 60, 60},
                          "<img src=x onerror=\"window.__pwned=1\">", Lang::en, 1765944013000)},
        {"delta_xss",
         event::Delta{46,
                      "<img src=x onerror=\"window.__pwned=2\"><script>window.__pwned=3</script>"}},
        {"line_fail",
         line(47, ChatChannel::team, "Rin", {}, "ぐっどらっく", Lang::ja, 1765944015000)},
        {"failed_marked",
         event::Failed{47,
                       "\u2063Can't reach the Quillmar AI server. Check your internet connection"}},
        {"outgoing_sent",
         event::Outgoing{"wait for me", "подождите меня", Lang::ru, ChatChannel::team, true}},
        {"status_running", event::Status{running}},
        {"status_idle", event::Status{PipelineStatus{}}},
        {"toast_info", event::Toast{"info", "Translation box shown"}},
        {"toast_composer_open", event::Toast{"composer_open", ""}},
        {"notice_phase", event::Notice{"Match started: translating in-game chat", 3000}},
        {"overlay_edit_on", event::OverlayEdit{true}},
        {"overlay_edit_off", event::OverlayEdit{false}},
        {"config_changed", event::ConfigChanged{}},
        {"account_changed", event::AccountChanged{}},
        {"update", event::Update{"0.1.4", false}},
        {"update_progress", event::UpdateProgress{42}},
        {"open_settings", event::OpenSettings{}},
        {"stream_status_busy",
         event::StreamStatus{{"port_busy", 17890, "http://127.0.0.1:17890/overlay"}}},
        {"window_notices", event::WindowNotices{}},
    };
    std::ifstream file(std::string(QUILLMAR_FIXTURES_DIR) + "/pages/events.json");
    const auto golden = nlohmann::json::parse(file);
    // Equal sizes here, together with the lookup of each fixture name below, prove that both sides
    // hold exactly the same names. Without the size check, an event missing from the fixture would
    // go unnoticed.
    ASSERT_EQ(golden.size(), events.size());
    for (const auto& [name, expected] : golden.items()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(events.contains(name));
        // Both sides are compared as parsed values, so the fixture may be indented or ordered
        // freely; the exact text is pinned by the golden lines above.
        EXPECT_EQ(nlohmann::json::parse(app_event_to_json(events.at(name))), expected);
    }
}

// The value form holds the same data as the text form but with keys in alphabetical order, so
// "type" is no longer first. The line and status events show that nested objects are sorted as
// well, while arrays such as the colour keep their order.
TEST(AppEventJson, ValueFormSortsKeysAtEveryLevel) {
    EXPECT_EQ(json::dump(app_event_to_value(app_event_toast("info", "Saved"))),
              R"({"level":"info","message":"Saved","type":"toast"})");
    EXPECT_EQ(
        json::dump(app_event_to_value(event::Line{sample_item()})),
        R"({"item":{"channel":"team","color":[255,0,128],"game":"dota2","id":1,"is_self":false,"lang":"en","latency_ms":null,"overlay":true,"route":null,"source":"ocr","speaker":"Alice","text":"gg wp","translation":null,"ts":1741383901250},"type":"line"})");
    EXPECT_EQ(
        json::dump(app_event_to_value(event::Status{running_status()})),
        R"({"status":{"game":"cs2","log_path":"/games/cs2/console.log","message":"Looking for the game window…","ocr_engines":["paddle"],"running":true,"sources":"ocr+log","window_found":true,"window_title":"Counter-Strike 2"},"type":"status"})");
    // Infinity has no JSON form either, so the value form must turn it into null, as the text form
    // does with NaN.
    EXPECT_EQ(
        json::dump(
            app_event_to_value(event::Translated{1, "a", "cache", {}, 2, {}, {}, INFINITY, false})),
        R"({"cost_usd":null,"first_token_ms":null,"id":1,"noise":false,"route":"cache","screen_to_done_ms":null,"suspect":null,"text":"a","total_ms":2,"type":"translated"})");
    EXPECT_EQ(json::dump(app_event_to_value(event::ConfigChanged{})),
              R"({"type":"config_changed"})");
}

// Collects what the forwarder hands to the pages.
struct Pages {
    // Guards received, which the forwarder's thread appends to while the test's thread polls it.
    std::mutex mutex;
    std::vector<std::string> received;

    // The returned function keeps a pointer to this object, so Pages must outlive the forwarder
    // that calls it. The text is copied into a string of its own, because the view is only
    // borrowed for the call.
    UiEventSink sink() {
        return [this](std::string_view json) {
            std::lock_guard lock(mutex);
            received.emplace_back(json);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
    // Looks only at the newest entry, so it suits an event after which nothing more is sent; a
    // later arrival would hide the match and run the wait into its 20 second limit.
    bool wait_for_last(const std::string& json) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (true) {
            {
                // The lock is held for the look alone and released before the sleep, otherwise the
                // sink could hardly get in to append.
                std::lock_guard lock(mutex);
                if (!received.empty() && received.back() == json) return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Returns as soon as at least n events have come, which says nothing about extra ones. Tests
    // that need an exact number check the vector after the forwarder is gone.
    bool wait_for(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (count() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

class EventBusTest : public ::testing::Test {
  protected:
    // Declared first and so destroyed last, after the state that was given its path.
    test::TempDir dir{"quillmar-events"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    test::LogCapture log;
    // The forwarders are locals of the test bodies, so they go before this member even when an
    // ASSERT leaves a test early.
    Pages pages;
};

TEST_F(EventBusTest, AnEventSentBeforeAnyoneSubscribedIsLostQuietly) {
    emit_event(*state, event::ConfigChanged{});
    emit_toast(*state, "info", "nobody listens");
    auto forwarder = ui_event_forward_start(pages.sink(), state->events.subscribe());
    emit_event(*state, event::OverlayEdit{false});
    ASSERT_TRUE(pages.wait_for(1));
    // Leaves time for a stray earlier event to show up; the wait above is already satisfied by the
    // first arrival.
    std::this_thread::sleep_for(50ms);
    forwarder = {};
    EXPECT_EQ(pages.received,
              std::vector<std::string>{R"({"type":"overlay_edit","editing":false})"});
    // Events sent without a subscriber must not be reported as lag either.
    EXPECT_TRUE(log.events().empty());
}

TEST_F(EventBusTest, BlockedForwarderLogsOneLagAndDeliversTheNewest1024) {
    auto subscription = state->events.subscribe();  // subscribed, but not reading yet
    // One event more than the 1024 the subscription keeps, so the oldest, id 1, is pushed out.
    // Each delta has its own id, because successive deltas of one line may be merged by the
    // forwarder and would spoil the count.
    for (std::uint64_t i = 1; i <= 1025; ++i) emit_event(*state, event::Delta{i, "x"});

    auto forwarder = ui_event_forward_start(pages.sink(), std::move(subscription));
    ASSERT_TRUE(pages.wait_for(1024));
    forwarder = {};

    ASSERT_EQ(pages.received.size(), 1024u);
    for (std::uint64_t i = 0; i < 1024; ++i) {
        // With id 1 dropped, index 0 holds id 2 and index 1023 holds id 1025.
        ASSERT_EQ(pages.received[i], app_event_to_json(event::Delta{i + 2, "x"}));
    }
    const auto lags = log.find(spdlog::level::warn, "UI event bus lagged by");
    // The loss is told once with the number of events missed, here 1025 - 1024 = 1, and not once
    // per event.
    ASSERT_EQ(lags.size(), 1u);
    EXPECT_EQ(lags[0].message, "UI event bus lagged by 1");
    EXPECT_EQ(lags[0].target, "quillmar_desktop::state");
}

TEST_F(EventBusTest, DeltasOfOneLineInQuickSuccessionReachThePagesAsTheNewest) {
    const auto delta = [](std::uint64_t id, std::size_t n) {
        return app_event_to_json(event::Delta{id, std::string(n, 'x')});
    };
    const std::string done = app_event_to_json(event::Translated{.id = 8, .text = "x"});
    auto forwarder = ui_event_forward_start(pages.sink(), state->events.subscribe());
    // A line streaming in 200 pieces, then another line's 200, then its end: the first
    // delta of a line goes at once, those right behind it only as the newest, and another
    // line's delta or another event sends the held one first.
    for (std::size_t n = 1; n <= 200; ++n) emit_event(*state, event::Delta{7, std::string(n, 'x')});
    for (std::size_t n = 1; n <= 200; ++n) emit_event(*state, event::Delta{8, std::string(n, 'x')});
    emit_event(*state, event::Translated{.id = 8, .text = "x"});
    ASSERT_TRUE(pages.wait_for_last(done));
    forwarder = {};
    const std::vector<std::string> got = pages.received;
    // The least that may arrive is the first and the newest delta of each line and the final
    // event. The checks below that index from the end rely on this.
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got.front(), delta(7, 1));
    EXPECT_EQ(got.back(), done);
    const auto seven_end = std::ranges::find(got, delta(7, 200));
    ASSERT_NE(seven_end, got.end()) << "the newest delta of line 7 is never dropped";
    EXPECT_EQ(*std::next(seven_end), delta(8, 1));
    EXPECT_EQ(got[got.size() - 2], delta(8, 200));
    // Everything in the order sent, and far fewer events than pieces.
    std::vector<std::string> sent;
    for (std::uint64_t id : {7, 8})
        for (std::size_t n = 1; n <= 200; ++n) sent.push_back(delta(id, n));
    sent.push_back(done);
    bool in_order = true;
    auto at = sent.begin();
    for (const std::string& event : got) {
        at = std::find(at, sent.end(), event);
        if (at == sent.end()) {
            in_order = false;
            break;
        }
        ++at;
    }
    EXPECT_TRUE(in_order);
    // 401 events were sent, so forwarding them one by one would fail this.
    EXPECT_LT(got.size(), 100u);
}

TEST_F(EventBusTest, FailingSinkIsIgnoredAndForwardingGoesOn) {
    // Declared before the forwarder, like collect, because the sink uses both by reference and
    // they must outlive its thread.
    bool failed_once = false;
    auto collect = pages.sink();
    auto forwarder = ui_event_forward_start(
        [&](std::string_view json) {
            if (!failed_once) {
                failed_once = true;
                throw std::runtime_error("no web view");
            }
            collect(json);
        },
        state->events.subscribe());
    emit_event(*state, event::Notice{"first", 3000});
    emit_event(*state, event::Notice{"second", 3000});
    // The throwing call collects nothing, so this wait can only be met by the second notice. The
    // first one is lost and not tried again.
    ASSERT_TRUE(pages.wait_for(1));
    forwarder = {};
    EXPECT_EQ(pages.received,
              std::vector<std::string>{R"({"type":"notice","text":"second","ms":3000})"});
    EXPECT_TRUE(log.events().empty());
}

// Calls the forwarding loop directly on a plain thread, so its return can be observed.
TEST_F(EventBusTest, ForwarderEndsWhenTheBusCloses) {
    std::atomic<bool> ended = false;
    auto subscription = state->events.subscribe();
    std::thread forwarder([&, rx = std::move(subscription)]() mutable {
        // No stop is ever requested on this source, which leaves the closing of the bus as the
        // only thing that can end the loop.
        std::stop_source never;
        ui_event_forward_task(pages.sink(), rx, never.get_token());
        ended = true;
    });
    emit_event(*state, event::AccountChanged{});
    // Waits for delivery before the bus is closed, so the test also shows that the loop was
    // running and not merely finished early.
    ASSERT_TRUE(pages.wait_for(1));
    state.reset();  // the last sender goes with the state
    // Returns only once the loop has ended; a loop that ignored the closed bus would hang the test
    // here.
    forwarder.join();
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quillmar::desktop

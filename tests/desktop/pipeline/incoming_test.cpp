// The incoming translation task and the route-priming task against a real state in a temp
// folder and fake services on 127.0.0.1: a gateway speaking its event stream and an
// OpenAI-style provider. The last tests run the whole pipeline on a followed console log
// through the real commands.
#include "quillmar/desktop/pipeline/incoming.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "async_run.hpp"
#include "command_caller.hpp"
#include "fake_http_server.hpp"
#include "fake_providers.hpp"
#include "log_capture.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = nlohmann::json;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using Clock = std::chrono::steady_clock;

// U+2063 is an invisible character, so two texts that differ only by it look the same in a failure
// message.
const std::string kMark = "\u2063";  // marks a text meant for the player

// One server-sent event: a name line, a data line and the blank line that ends it. The data must
// stay on one line, which JSON text from dump() does, as it escapes line breaks and other control
// characters.
std::string sse_event(std::string_view name, std::string_view data) {
    return fmt::format("event: {}\r\ndata: {}\r\n\r\n", name, data);
}
std::string delta_event(std::string_view text) {
    return sse_event("delta", Json{{"text", text}}.dump());
}
std::string done_event(std::string_view text, std::string_view route = "gpt-6-luna") {
    return sse_event("done", Json{{"text", text}, {"route", route}}.dump());
}

// Polls on the test's own thread every 20 ms and returns as soon as the condition holds, so the
// long default timeout costs time only when a test fails. The condition is tried before the
// deadline is looked at, so it runs at least once.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The translation gateway: pings answered, translations from a queue the test fills
// (500 once it is empty).
class FakeGateway {
  public:
    FakeGateway() {
        http_.set_handler([this](const FakeRequest& request) {
            // Pings are answered before the queue is looked at, so a priming task running
            // alongside can't use up an answer meant for a translation.
            if (request.target == "/v1/ping") return FakeResponse::json(200, "{}");
            std::lock_guard lock(mutex_);
            // A translation without a queued answer gets a 500, which some tests use on purpose to
            // make a request fail.
            if (request.target != "/v1/translate" || translations_.empty())
                return FakeResponse::json(500, R"({"error":"server_error"})");
            // Answers go out in the order they were queued, one per request, whatever the request
            // says. With several requests under way, a test can't tie an answer to a particular
            // line.
            FakeResponse next = std::move(translations_.front());
            translations_.pop_front();
            return next;
        });
    }
    void translate(FakeResponse response) {
        std::lock_guard lock(mutex_);
        translations_.push_back(std::move(response));
    }
    // Picks requests by exact target, so pings and translations can be counted apart even when
    // both arrive in one test.
    std::vector<FakeRequest> requests(std::string_view target) const {
        std::vector<FakeRequest> out;
        for (auto& r : http_.requests())
            if (r.target == target) out.push_back(r);
        return out;
    }
    std::string url() const { return http_.url(); }

  private:
    FakeHttpServer http_;
    std::mutex mutex_;
    std::deque<FakeResponse> translations_;
};

// The events of the state's bus as JSON values.
struct EventLog {
    // Subscribes on construction, so events sent earlier are not seen. Build it before starting
    // whatever is to be observed.
    explicit EventLog(AppState& state) : rx(state.events.subscribe()) {}
    // Despite its name it returns everything gathered so far, not just the new events: the bus is
    // drained into seen, and seen is copied out. To start afresh, a test calls take() and then
    // clears seen; clearing alone would leave events waiting in the receiver.
    std::vector<Json> take() {
        while (auto got = rx.try_recv())
            if (const auto* e = std::get_if<AppEvent>(&*got))
                seen.push_back(Json::parse(app_event_to_json(*e)));
        return seen;
    }
    // Keeps the order in which the events were sent, across all the types asked for. Calling it
    // again gives the earlier matches once more, so it can be used for polling and then for the
    // final check.
    std::vector<Json> of(std::initializer_list<std::string_view> types) {
        std::vector<Json> out;
        for (auto& e : take())
            for (auto type : types)
                if (e["type"] == type) out.push_back(e);
        return out;
    }
    EventBus::Receiver rx;
    std::vector<Json> seen;
};

std::vector<Json> session_log_lines(const fs::path& data) {
    std::vector<Json> out;
    // No sessions folder means that nothing has been logged, which gives an empty list and not an
    // error.
    if (!fs::exists(data / "sessions")) return out;
    // Files come in no defined order, so the order of lines is dependable only within one file. A
    // line that isn't JSON makes parse throw and fails the test.
    for (const auto& file : fs::directory_iterator(data / "sessions")) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    }
    return out;
}

// ---- one line's translation, in gateway mode ----

// A temp folder as HOME (no Steam folder there) and gateway mode: the fake gateway with a
// test session token. Set up before any state is built.
struct GatewayEnv {
    // The order of members carries the setup: the folder exists before HOME points to it, and the
    // gateway is running before its URL goes into the environment. Fixtures inherit from this
    // struct, so all of it is in place before their own members, such as the state, are built.
    test::TempDir dir{"quillmar-incoming"};
    test::ScopedEnv home{"HOME", dir.path().string()};
    test::ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    test::ScopedEnv provider{"QUILLMAR_PROVIDER", std::nullopt};
    FakeGateway gateway;
    test::ScopedEnv url{"QUILLMAR_GATEWAY_URL", gateway.url()};
    test::ScopedEnv token{"QUILLMAR_TOKEN", "test-session-token"};
};

class IncomingTaskTest : public ::testing::Test, protected GatewayEnv {
  protected:
    // Uses a subfolder, so the app's data stays apart from the rest of the folder that serves as
    // HOME.
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path() / "data");
    EventLog events{*state};

    IncomingTaskTest() {
        // The lock is held to the end of the constructor, so the settings change in one step.
        // English texts are compared below, and the session log has to be on for the tests that
        // read it.
        auto settings = state->config.lock();
        settings->ui_lang = Lang::en;
        settings->user_lang = Lang::en;
        settings->log_sessions = true;
    }

    // A stored line as the intake hands it over.
    IncomingJob stored(std::string text, ChatChannel channel = ChatChannel::all) {
        // The feed item and the job must share this id: the task finds the line to complete by it,
        // and the events carry it. The text is copied into each of them, as the item, the request
        // and the job all need it.
        const std::uint64_t id = take_next_id(*state);
        feed_push(*state, FeedItem{.id = id,
                                   .source = "log",
                                   .channel = channel,
                                   .speaker = "Вася",
                                   .text = text,
                                   .lang = Lang::ru});
        return IncomingJob{
            .request = TranslateRequest{.text = text,
                                        .speaker = "Вася",
                                        .direction = Direction::incoming,
                                        .channel = channel,
                                        .target = Lang::en,
                                        .user_lang = Lang::en},
            .original = text,
            .speaker = "Вася",
            .channel = channel,
            .translator = translator_current(*state),
            .id = id,
            .detected = Lang::ru,
            .spawned_at = Clock::now(),
            .seen_at = Clock::now() - 40ms,
        };
    }
    // The intake's pending stream item, and a job that finishes it.
    IncomingJob streamed(std::string text, std::optional<Lang> second_lang = std::nullopt) {
        // The pending item goes onto the stream here, before a test subscribes to the stream bus.
        // What the test receives afterwards is therefore the task's own updates alone.
        IncomingJob job = stored(std::move(text));
        job.streamed = true;
        job.second_lang = second_lang;
        stream_items_push(*state, StreamItem{.id = job.id,
                                             .kind = "incoming",
                                             .channel = job.channel,
                                             .speaker = job.speaker,
                                             .original = job.original});
        return job;
    }
    // Takes the job by value, so a test can pass its own copy and still compare with job.id and
    // job.original afterwards. The checks follow straight after, so the task must have ended when
    // this returns.
    void run(IncomingJob job) { test::run_async(incoming_translate_task(state, std::move(job))); }

    FeedItem feed_item(std::uint64_t id) {
        // Searches by id, since the position in the feed changes as older lines are pushed out. A
        // missing line is reported as a failure and yields an empty item, so the caller goes on to
        // its other checks.
        for (auto& item : feed_list(*state))
            if (item.id == id) return item;
        ADD_FAILURE() << "no feed item " << id;
        return {};
    }
    MetricsReport metrics() { return pipeline_metrics_report(*state->metrics.lock()); }
};

// Far more lines than the queue holds while the gateway answers slowly: no more than
// `kIncomingRunningMax` translations run at once, the oldest waiting lines are given up
// (counted, one WARN, a quiet `failed` each), every line ends one way or the other, and the
// newest lines are translated.
TEST_F(IncomingTaskTest, ABacklogGivesUpTheOldestWaitingLinesAndTranslatesTheNewest) {
    test::LogCapture logs;
    // The state belongs to the fixture and outlives this local runtime, so its task executor is
    // set here and has to be cleared again before the test ends.
    Runtime runtime{1};
    *state->task_executor.lock() = runtime.tasks();
    constexpr std::size_t kLines = 40;
    // One answer per line is enough, since a line given up sends no request. The delay keeps
    // translations running long enough for the queue to fill.
    for (std::size_t i = 0; i < kLines; ++i)
        gateway.translate(FakeResponse::sse({delta_event("EN"), done_event("EN")}, 100ms));
    std::vector<std::uint64_t> ids;
    std::size_t most_running = 0;
    for (std::size_t i = 0; i < kLines; ++i) {
        IncomingJob job = stored("строка номер " + std::to_string(i));
        ids.push_back(job.id);
        incoming_enqueue(*state, std::move(job));
        // Only samples the number of running translations, here and in the polling below, so it
        // could miss a short peak but can't report one that never was.
        most_running = std::max(most_running, state->incoming.lock()->running);
    }
    // Sets, because take() returns the same events on every poll; an id entered again doesn't
    // count twice. Given-up lines are told apart by the empty error text of their failed event.
    std::set<std::uint64_t> translated, dropped;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& e : events.take()) {
            if (e["type"] == "translated") translated.insert(e["id"].get<std::uint64_t>());
            if (e["type"] == "failed" && e["error"] == "") dropped.insert(e["id"].get<std::uint64_t>());
        }
        most_running = std::max(most_running, state->incoming.lock()->running);
        // Waits for the running count as well, because a line's event can be seen before its task
        // has left that count.
        return translated.size() + dropped.size() == kLines && state->incoming.lock()->running == 0;
    })) << translated.size() << " translated, " << dropped.size() << " given up";
    *state->task_executor.lock() = std::nullopt;

    EXPECT_LE(most_running, kIncomingRunningMax);
    // Everything beyond what can run and wait at once must be given up. The subtraction is
    // unsigned, so kLines has to stay above the sum of the two limits; below it the result would
    // wrap to a huge number.
    EXPECT_GE(dropped.size(), kLines - kIncomingRunningMax - kIncomingWaitingMax);
    // Given-up lines have a counter of their own and don't count as errors.
    EXPECT_EQ(state->metrics.lock()->dropped, dropped.size());
    EXPECT_EQ(state->metrics.lock()->errors, 0u);
    // The last kIncomingWaitingMax lines can't be displaced, because nothing newer arrives to push
    // them out. By the same reasoning each dropped id must lie below the first of them.
    for (std::size_t i = kLines - kIncomingWaitingMax; i < kLines; ++i)
        EXPECT_TRUE(translated.contains(ids[i])) << "newest line " << i << " not translated";
    for (const std::uint64_t id : dropped) EXPECT_LT(id, ids[kLines - kIncomingWaitingMax]);
    EXPECT_EQ(logs.find(spdlog::level::warn, "translations fall behind").size(), 1u);
    EXPECT_TRUE(state->incoming.lock()->waiting.empty());
}

TEST_F(IncomingTaskTest, PiecesGoOutWholeARestartStartsOverAndTheLineIsReported) {
    // Each delta adds to the text so far: A, then AB. The restart empties it, so the next piece
    // gives C alone. The piece with the exclamation mark only resembles the restart marker and is
    // treated as ordinary text.
    gateway.translate(FakeResponse::sse(
        {delta_event("A"), delta_event("B"), sse_event("restart", "{}"), delta_event("C"),
         // Only a piece of exactly the marker restarts.
         delta_event("\x01restart!"), done_event("C!")},
        5ms));
    const IncomingJob job = streamed("го рошан, у них нет байбека");
    std::vector<StreamItem> pushed;
    // Subscribed after streamed() has pushed the pending item, so the first update received is the
    // first one the task makes.
    auto stream_rx = state->stream_tx.subscribe();
    run(job);

    std::vector<std::string> deltas;
    for (auto& e : events.of({"delta"})) {
        EXPECT_EQ(e["id"], job.id);
        deltas.push_back(e["text"]);
    }
    // Every delta event carries the whole text so far and not just the new piece, so a listener
    // can replace what it shows. The restart sends no event of its own.
    EXPECT_THAT(deltas, ElementsAre("A", "AB", "C", "C\x01restart!"));

    // The stream page follows the pieces (nothing at the restart) and ends with the answer.
    while (auto got = stream_rx.try_recv())
        if (const auto* update = std::get_if<std::shared_ptr<const StreamUpdate>>(&*got))
            pushed.push_back((*update)->item);
    std::vector<std::pair<std::string, bool>> texts;
    for (auto& item : pushed) texts.emplace_back(item.text, item.done);
    EXPECT_THAT(texts,
                ElementsAre(std::pair{"A", false}, std::pair{"AB", false}, std::pair{"C", false},
                            std::pair{"C\x01restart!", false}, std::pair{"C!", true}));
    EXPECT_EQ(stream_recent_list(*state).back().original, job.original);

    // The final text comes from the gateway's done event, C!, and not from the joined pieces,
    // which would give a different text here.
    const auto translated = events.of({"translated"});
    ASSERT_EQ(translated.size(), 1u);
    const Json& t = translated[0];
    EXPECT_EQ(t["id"], job.id);
    EXPECT_EQ(t["text"], "C!");
    // The gateway named a model as the route; what goes out is the general label for a model's
    // answer.
    EXPECT_EQ(t["route"], "cloud");
    EXPECT_TRUE(t["first_token_ms"].is_number());
    // The job claims the line was seen 40 ms before it was made, so the time from screen to answer
    // can't be shorter than that.
    EXPECT_GE(t["screen_to_done_ms"].get<std::uint64_t>(), 40u);
    EXPECT_EQ(t["noise"], false);
    EXPECT_THAT(events.of({"failed", "toast"}), IsEmpty());

    const FeedItem item = feed_item(job.id);
    EXPECT_EQ(item.translation, "C!");
    EXPECT_EQ(item.route, "cloud");
    EXPECT_TRUE(item.latency_ms);

    const MetricsReport m = metrics();
    EXPECT_EQ(m.llm, 1u);
    EXPECT_EQ(m.errors, 0u);
    EXPECT_EQ(m.first_token.count, 1u);
    EXPECT_EQ(m.total.count, 1u);
    EXPECT_EQ(m.screen_to_done.count, 1u);

    const auto logged = session_log_lines(state->data_dir);
    ASSERT_EQ(logged.size(), 1u);
    const Json& line = logged[0];
    std::vector<std::string> keys;
    for (auto& [key, value] : line.items()) keys.push_back(key);
    // nlohmann::json keeps object keys sorted, so this alphabetical order says nothing about the
    // order in the file. The list is exact: a key added to the session log has to be added here
    // too.
    EXPECT_THAT(keys, ElementsAre("channel", "cost_usd", "first_token_ms", "game", "lang", "route",
                                  "screen_to_done_ms", "source", "speaker", "target", "text",
                                  "total_ms", "translation", "ts"));
    EXPECT_EQ(line["channel"], "all");
    EXPECT_EQ(line["lang"], "ru");
    EXPECT_EQ(line["route"], "cloud");
    // The session log's source is chat, although the feed item of the same line has log as its
    // source.
    EXPECT_EQ(line["source"], "chat");
    EXPECT_EQ(line["speaker"], "Вася");
    EXPECT_EQ(line["target"], "en");
    EXPECT_EQ(line["text"], job.original);
    EXPECT_EQ(line["translation"], "C!");
    // The time is written with an explicit UTC offset, whatever the machine's time zone is.
    EXPECT_TRUE(line["ts"].get<std::string>().ends_with("+00:00"));
}

struct FailureCase {
    std::string name;
    FakeResponse answer;
    bool consent_outstanding = false;
    std::string error;  // of the `failed` event
    bool toast = false;
};

TEST_F(IncomingTaskTest, FailuresCountSendFailedAndLeaveTheLineUntranslated) {
    const FailureCase cases[] = {
        {"monthly limit: quiet", FakeResponse::json(403, R"({"error":"monthly_limit"})"), false, "",
         false},
        {"quota", FakeResponse::json(429, R"({"error":"quota_exhausted","limit":50})"), false,
         kMark + "You've used up today's free translations", true},
        {"consent outstanding: nothing sent", FakeResponse::json(500, "{}"), true,
         kMark + "The mainland China route needs your consent first: agree in Settings → Account",
         true},
    };
    // The cases share one state, so the error counter keeps rising and the expected number has to
    // rise with it. Even a quiet failure and one that sent no request add one each.
    std::uint64_t errors = 0;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        state->cn_consent_required = c.consent_outstanding;
        const std::size_t sent = gateway.requests("/v1/translate").size();
        // No answer is queued when consent is outstanding, as nothing would collect it and it
        // would be served to a later request.
        if (!c.consent_outstanding) gateway.translate(FailureCase(c).answer);
        events.take();
        events.seen.clear();
        // The case name is part of the text, so no two cases ask for the same translation and none
        // could be served with an earlier result.
        const IncomingJob job = streamed("где наш керри вообще, " + c.name);
        run(job);

        // With consent outstanding the count must not move: the line fails before anything leaves
        // the machine.
        EXPECT_EQ(gateway.requests("/v1/translate").size(), sent + (c.consent_outstanding ? 0 : 1));
        const auto failed = events.of({"failed"});
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0]["id"], job.id);
        EXPECT_EQ(failed[0]["error"], c.error);
        EXPECT_EQ(events.of({"toast"}).size(), c.toast ? 1u : 0u);
        EXPECT_THAT(events.of({"translated"}), IsEmpty());
        EXPECT_EQ(metrics().errors, ++errors);
        EXPECT_FALSE(feed_item(job.id).translation);
        // A failed line sends no final stream item, so the pending one from the intake remains the
        // last in the list, still not done.
        const StreamItem pending = stream_recent_list(*state).back();
        EXPECT_EQ(pending.id, job.id);
        EXPECT_FALSE(pending.done);
    }
    EXPECT_EQ(metrics().llm, 0u);
    // Only translated lines reach the session log; after three failures it is still empty.
    EXPECT_THAT(session_log_lines(state->data_dir), IsEmpty());
}

struct RouteCase {
    std::string name;
    std::string source;
    std::string answer;
    std::string route;  // as the gateway names it
    bool seen = true;   // the source knows when it saw the line
    // Expected:
    std::string label;
    bool noise = false;
    std::uint64_t llm = 0, phrase = 0, cache = 0;
};

TEST_F(IncomingTaskTest, RoutesCountWhereTheyBelongAndOnlyAModelRepeatingTheLineIsNoise) {
    // Го, РОШАН!! against го рошан shows that case and punctuation don't matter when an answer is
    // compared with its line. The cache row repeats its line exactly and still isn't noise,
    // because only a model's answer is judged that way.
    const RouteCase cases[] = {
        {"model", "у них нет байбека", "they have no buyback", "gpt-6-luna", true, "cloud", false,
         1, 0, 0},
        {"model repeating the line", "Го, РОШАН!!", "го рошан", "gpt-6-luna", true, "cloud", true,
         1, 0, 0},
        {"cache repeating the line", "изи катка", "изи катка", "cache", true, "cache", false, 0, 0,
         1},
        {"phrase book", "наш мид просто ужасен", "our mid is awful", "phrase", false, "phrase",
         false, 0, 1, 0},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The counters belong to the shared state and carry over from case to case, so each case
        // is judged by the difference to this snapshot.
        const MetricsReport before = metrics();
        gateway.translate(
            FakeResponse::sse({delta_event(c.answer), done_event(c.answer, c.route)}));
        IncomingJob job = stored(c.source);
        // Without a seen time there is nothing to measure from: the event and the session log both
        // get null, and the window gets no sample.
        if (!c.seen) job.seen_at.reset();
        events.take();
        events.seen.clear();
        run(job);

        const auto translated = events.of({"translated"});
        ASSERT_EQ(translated.size(), 1u);
        EXPECT_EQ(translated[0]["route"], c.label);
        EXPECT_EQ(translated[0]["noise"], c.noise);
        EXPECT_EQ(translated[0]["screen_to_done_ms"].is_null(), !c.seen);
        const MetricsReport after = metrics();
        EXPECT_EQ(after.llm - before.llm, c.llm);
        EXPECT_EQ(after.phrase - before.phrase, c.phrase);
        EXPECT_EQ(after.cache - before.cache, c.cache);
        // Only a model's answer is timed.
        EXPECT_EQ(after.total.count - before.total.count, c.llm);
        EXPECT_EQ(after.screen_to_done.count - before.screen_to_done.count, c.seen ? 1u : 0u);
        // The newest entry is the last one, as each case adds one line to the log.
        EXPECT_EQ(session_log_lines(state->data_dir).back()["screen_to_done_ms"].is_null(),
                  !c.seen);
    }
}

TEST_F(IncomingTaskTest, AnUnknownChannelIsLoggedAsChat) {
    gateway.translate(FakeResponse::sse({done_event("push mid")}));
    run(stored("пуш мид быстрее", ChatChannel::unknown));
    const auto logged = session_log_lines(state->data_dir);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["channel"], "chat");
}

TEST_F(IncomingTaskTest, AStreamLanguageOfItsOwnIsTranslatedOnceMoreOrFallsBack) {
    struct Case {
        std::string name;
        std::optional<FakeResponse> second;  // none: the gateway fails it
        std::string shown;
    };
    // In the second case only the first answer is queued, so the request for the stream's language
    // meets an empty queue and gets the 500. The stream then shows the player's translation, go
    // Roshan.
    Case cases[] = {
        {"second translation",
         FakeResponse::sse({delta_event("a por"), done_event("a por Roshan")}), "a por Roshan"},
        {"second translation fails", std::nullopt, "go Roshan"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Queue order decides which request gets which answer: the player's language is asked for
        // first, the stream's own language second.
        gateway.translate(FakeResponse::sse({delta_event("go"), done_event("go Roshan")}));
        if (c.second) gateway.translate(std::move(*c.second));
        const IncomingJob job = streamed("го рошан " + c.name, Lang::es);
        auto stream_rx = state->stream_tx.subscribe();
        const auto before = gateway.requests("/v1/translate").size();
        events.take();
        events.seen.clear();
        run(job);

        std::vector<StreamItem> pushed;
        while (auto got = stream_rx.try_recv())
            if (const auto* update = std::get_if<std::shared_ptr<const StreamUpdate>>(&*got))
                pushed.push_back((*update)->item);
        // The pending item stays as it is until the final one.
        ASSERT_EQ(pushed.size(), 1u);
        EXPECT_TRUE(pushed[0].done);
        EXPECT_EQ(pushed[0].text, c.shown);
        // The player still reads their own language, and nothing tells of the second one.
        EXPECT_EQ(events.of({"translated"}).at(0)["text"], "go Roshan");
        EXPECT_THAT(events.of({"failed", "toast"}), IsEmpty());
        // The failed second translation isn't counted as an error, since the line itself was
        // translated.
        EXPECT_EQ(metrics().errors, 0u);
        const auto sent = gateway.requests("/v1/translate");
        ASSERT_EQ(sent.size(), before + 2);
        // Both requests are sent even in the failing case; they are told apart by their target, en
        // and then es.
        EXPECT_EQ(Json::parse(sent[before].body)["target"], "en");
        EXPECT_EQ(Json::parse(sent[before + 1].body)["target"], "es");
    }
}

// ---- the route-priming task ----

class PrimingTest : public IncomingTaskTest {
  protected:
    Runtime runtime;
    std::stop_source stop;
    // Shared with the task, so the flag stays valid for whichever of the two, task or fixture,
    // ends last.
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    // A static coroutine taking its arguments by value: they live in the coroutine's own frame, so
    // the task doesn't depend on the lambda that started it or on the fixture. The flag is set
    // only once the priming task has returned.
    static boost::asio::awaitable<void> prime_then_mark(std::shared_ptr<Translator> translator,
                                                        std::shared_ptr<AppState> state,
                                                        std::stop_token stop,
                                                        std::shared_ptr<std::atomic<bool>> ended) {
        co_await incoming_route_prime_task(std::move(translator), std::move(state), std::move(stop),
                                           Lang::en, GameId::dota2);
        *ended = true;
    }
    void spawn(std::shared_ptr<Translator> translator) {
        *state->task_executor.lock() = runtime.tasks();
        // The lambda isn't a coroutine itself; it only makes the call, so its captures aren't
        // needed after it returns. The stop token is taken from the current stop source, so a test
        // that wants a new source must set it before calling spawn.
        ASSERT_TRUE(state_spawn_task(*state, [=, this] {
            return prime_then_mark(translator, state, stop.get_token(), ended);
        }));
    }
    // Runs before the runtime and the state are destroyed. The task is stopped and given time to
    // finish, and the executor is cleared so that the state, which lives longer than the runtime,
    // doesn't keep a handle to it.
    ~PrimingTest() override {
        stop.request_stop();
        wait_until([&] { return ended->load(); });
        *state->task_executor.lock() = std::nullopt;
    }
};

TEST_F(PrimingTest, GatewayModePingsOnceAndEndsWhenStopped) {
    spawn(translator_current(*state));
    ASSERT_TRUE(wait_until([&] { return !gateway.requests("/v1/ping").empty(); }));
    // The ping carries the session token, so it can tell a missing sign-in from a server that
    // can't be reached.
    EXPECT_EQ(gateway.requests("/v1/ping")[0].header("authorization"), "Bearer test-session-token");
    stop.request_stop();
    EXPECT_TRUE(wait_until([&] { return ended->load(); }, 10s));
    EXPECT_THAT(events.of({"toast"}), IsEmpty());
}

TEST_F(PrimingTest, AProblemFoundAtStartIsReportedOnce) {
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::string> token;
        std::string toast;
    };
    // A port on which nothing listens refuses the connection at once, so the unreachable case
    // needs no long timeout. The toast texts are plain, without the invisible mark that the error
    // texts of failed events carry.
    const Case cases[] = {
        {"no session token", gateway.url(), std::nullopt,
         "Sign in in Settings → Account to start translating"},
        {"gateway unreachable", fmt::format("http://127.0.0.1:{}", test::closed_loopback_port()),
         "test-session-token",
         "Can't reach the Quillmar AI server. Check your internet connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the fixture's values for this one case. Both must be set before
        // translator_from_config below builds the translator from them; the state's current
        // translator was made with the earlier ones.
        test::ScopedEnv url_now{"QUILLMAR_GATEWAY_URL", c.url};
        test::ScopedEnv token_now{"QUILLMAR_TOKEN", c.token};
        // A stop request can't be withdrawn, so each case needs a new source; with the old one the
        // second task would start out already stopped.
        stop = std::stop_source();
        *ended = false;
        events.take();
        events.seen.clear();
        spawn(translator_from_config(state->config.copy()));
        ASSERT_TRUE(wait_until([&] { return !events.of({"toast"}).empty(); }));
        // Leaves time for a second toast to show up. Without the pause the count of one would be
        // checked the moment the first arrives and would prove little.
        std::this_thread::sleep_for(300ms);
        const auto toasts = events.of({"toast"});
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts[0]["message"], c.toast);
        stop.request_stop();
        // The task must have ended before the next case resets the flag, or the old task could set
        // it for the new one.
        ASSERT_TRUE(wait_until([&] { return ended->load(); }, 10s));
    }
}

// Direct mode: an OpenAI-style provider on 127.0.0.1 answers the sample request.
class DirectPrimingTest : public PrimingTest {
  protected:
    // Declared before the translator, whose base_url is taken from the running server.
    test::FakeProviderServer provider_server{test::WireFormat::openai, ""};
    std::shared_ptr<Translator> direct =
        translator_new({ProviderConfig{.id = "local",
                                       .kind = ProviderKind::openai_compatible,
                                       .model = "local-model",
                                       .base_url = provider_server.url() + "/v1"}},
                       Routes{.incoming = "local", .outgoing = "local", .trashtalk = "local"},
                       [](std::string_view) { return std::nullopt; });
};

// The methods of the requests the provider has seen, in order.
std::vector<std::string> methods(const FakeHttpServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method);
    return out;
}

TEST_F(DirectPrimingTest, TheWarmUpThenTheSampleRequestGoOutAtStart) {
    // Queued before the task starts, so the sample request finds its answer waiting.
    provider_server.answer(test::openai_stream({"Push mid after the next wave"}));
    spawn(direct);
    ASSERT_TRUE(provider_server.http().wait_for_requests(2));
    EXPECT_THAT(methods(provider_server.http()), ElementsAre("HEAD", "POST"));
    const std::string body = provider_server.http().requests()[1].body;
    // The lower-case text is the sample line sent to the provider; the fake answer begins with a
    // capital P, so the two can't be confused.
    EXPECT_NE(body.find("push mid after the next wave"), std::string::npos) << body;
    stop.request_stop();
    EXPECT_TRUE(wait_until([&] { return ended->load(); }, 10s));
    // Nothing of it reaches the player or the figures.
    EXPECT_THAT(events.of({"delta", "translated", "failed", "toast"}), IsEmpty());
    EXPECT_EQ(metrics().llm, 0u);
}

TEST_F(DirectPrimingTest, AStopSetBeforeTheFirstCycleSendsNoSampleRequest) {
    // Stopped before the task is even started, which leaves no race over how far it gets: the HEAD
    // still goes out and the POST never does.
    stop.request_stop();
    spawn(direct);
    ASSERT_TRUE(wait_until([&] { return ended->load(); }, 10s));
    EXPECT_THAT(methods(provider_server.http()), ElementsAre("HEAD")) << "the check still runs";
}

// ---- the whole pipeline on a followed console log, through the commands ----

class LiveLineTest : public ::testing::Test, protected GatewayEnv {
  protected:
    fs::path log = dir.path() / "console.log";

    // Starts the pipeline of the caller's state on the console log, with the session log on.
    static void start(testing::CommandCaller& app, const fs::path& log, EventLog& events) {
        *app.state->task_executor.lock() = app.runtime.tasks();
        // The temporary stream closes at the end of the statement, so the file exists with its
        // first line on disk before the pipeline opens it.
        std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";
        {
            // The inner scope releases the settings lock before start_pipeline runs, so the
            // command can get at the settings.
            auto settings = app.state->config.lock();
            settings->consent = Consent{.version = 1, .accepted_at = "2026-01-01T00:00:00Z"};
            settings->ui_lang = Lang::en;
            settings->user_lang = Lang::en;
            // The terms accepted: nothing is read before.
            settings->consent = Consent{.version = 3, .accepted_at = "2026-12-01T10:00:00Z"};
            settings->log_sessions = true;
            // The overlay is switched off because the tests look only at events, requests and the
            // log.
            settings->overlay.enabled = false;
            settings->games[GameId::dota2].source = SourceMode::log;
            settings->games[GameId::dota2].console_log = log.string();
        }
        const testing::Answer started = app.call("start_pipeline", R"({"game":"dota2"})");
        ASSERT_TRUE(started.ok) << started.text;
        events.take();
        // Appended after the pipeline has started, so the chat line arrives as new output of a log
        // already being followed.
        std::ofstream(log, std::ios::app)
            << "10/21 19:39:12 [All] Вася: го рошан, у них нет байбека\n";
    }
    // Stop first, then clear the executor: the tasks end while their runtime still exists. Each
    // test calls this last, before its CommandCaller goes out of scope.
    static void finish(testing::CommandCaller& app) {
        app.call("stop_pipeline");
        *app.state->task_executor.lock() = std::nullopt;
    }
    // The line's own events: line, delta, translated, failed, toast.
    static std::vector<Json> line_events(EventLog& events) {
        return events.of({"line", "delta", "translated", "failed", "toast"});
    }
};

TEST_F(LiveLineTest, ALoggedRussianLineIsStreamedTranslatedAndLogged) {
    // Queued before the pipeline starts, because the line may be sent for translation as soon as
    // it is read.
    gateway.translate(
        FakeResponse::sse({delta_event("A"), delta_event("B"), sse_event("restart", "{}"),
                           delta_event("C"), done_event("C")},
                          10ms));
    testing::CommandCaller app;
    EventLog events{*app.state};
    start(app, log, events);
    // Also waits for failed, so a translation that goes wrong ends the wait at once and the
    // comparison below shows what happened.
    ASSERT_TRUE(wait_until([&] { return !events.of({"translated", "failed"}).empty(); }));

    std::vector<std::string> seen;
    for (auto& e : line_events(events)) {
        const std::string type = e["type"];
        // A line event holds its text inside item, the others hold it directly. An event without a
        // text, such as failed, is shown as its full JSON, so a mismatch tells its reason.
        seen.push_back(type == "line" ? "line " + e["item"]["text"].get<std::string>()
                                      : type + " " + e.value("text", e.dump()));
    }
    EXPECT_THAT(seen, ElementsAre("line го рошан, у них нет байбека", "delta A", "delta AB",
                                  "delta C", "translated C"));
    EXPECT_FALSE(gateway.requests("/v1/ping").empty()) << "the route is primed at start";
    // The line is written to the session log after its translation is announced.
    std::vector<Json> logged;
    EXPECT_TRUE(wait_until([&] { return !(logged = session_log_lines(app.state->data_dir)).empty(); }));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["text"], "го рошан, у них нет байбека");
    EXPECT_EQ(logged[0]["translation"], "C");
    EXPECT_EQ(logged[0]["lang"], "ru");
    EXPECT_EQ(logged[0]["game"], "dota2");
    // The same 14 keys that the single-line test lists by name; here the count is enough to show
    // that the full pipeline writes the same entry.
    EXPECT_EQ(logged[0].size(), 14u);
    finish(app);
}

TEST_F(LiveLineTest, TheMonthlyLimitFailsTheLineQuietly) {
    gateway.translate(FakeResponse::json(403, R"({"error":"monthly_limit"})"));
    testing::CommandCaller app;
    EventLog events{*app.state};
    start(app, log, events);
    ASSERT_TRUE(wait_until([&] { return !events.of({"translated", "failed"}).empty(); }));
    // Gives a late toast or a second event time to arrive, so that a count of two really means the
    // limit is passed over quietly.
    std::this_thread::sleep_for(200ms);
    const auto seen = line_events(events);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["type"], "line");
    EXPECT_EQ(seen[1]["type"], "failed");
    EXPECT_EQ(seen[1]["error"], "");
    finish(app);
}

TEST_F(LiveLineTest, TheMockProviderTranslatesOfflineAndTheMetricsCountIt) {
    // Set before the CommandCaller is built, as the provider choice has to be in the environment
    // when its state is created. It overrides the fixture, which leaves the variable unset.
    test::ScopedEnv mock{"QUILLMAR_PROVIDER", "mock"};
    testing::CommandCaller app;
    EventLog events{*app.state};
    start(app, log, events);
    ASSERT_TRUE(wait_until([&] { return !events.of({"translated", "failed"}).empty(); }));
    const auto translated = events.of({"translated"});
    // The message is evaluated only when the check fails. The wait above then ended on a failed
    // event, so there is one to show.
    ASSERT_EQ(translated.size(), 1u) << events.of({"failed"}).at(0);
    EXPECT_EQ(translated[0]["route"], "mock");
    EXPECT_FALSE(events.of({"delta"}).empty());

    const testing::Answer report = app.call("get_metrics");
    ASSERT_TRUE(report.ok) << report.text;
    const Json metrics = Json::parse(report.text);
    // The mock counts as a model: its answer adds to llm and is timed in total, just like a real
    // one.
    EXPECT_EQ(metrics["llm"], 1);
    EXPECT_EQ(metrics["lines"], 1);
    EXPECT_EQ(metrics["errors"], 0);
    EXPECT_EQ(metrics["total"]["count"], 1);
    EXPECT_TRUE(gateway.requests("/v1/ping").empty()) << "direct mode has no gateway to ping";
    finish(app);
}

}  // namespace
}  // namespace quillmar::desktop

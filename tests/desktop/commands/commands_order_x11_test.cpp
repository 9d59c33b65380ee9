// The steps that wait on the disk, asked for on the GTK thread of the running application as
// the pages, the overlay and the tray ask for them, on a slow disk: their disk work goes to
// the application's blocking pool and a save's key grabs come back to the GTK thread. The
// loop keeps turning while they are in flight, their answers and effects come in the order
// they were asked for, and the program ends on time with work still queued.
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_capture.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/desktop/controls/tray.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/slow_disk.hpp"
#include "quillmar/desktop/state.hpp"
#include "reply_probe.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "web_view_probe.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;
using quillmar::test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// The slow disk's pause: a settings file's sync, and one scan of the console log's end.
constexpr auto kSlowDisk = 2s;
// The window must paint within 100 ms; on a loaded machine the test thread itself may wait
// that long for a core, so a turn of the loop counts as held up by a step only when the pause
// comes near the one the disk takes. What the frame time is in practice the benchmarks
// measure.
constexpr std::chrono::milliseconds kHeldUp = std::chrono::milliseconds(kSlowDisk) / 2;
// How long the end of the program may take with a settings file's sync under way (which
// the end waits out) on a loaded machine.
constexpr auto kEndsWithin = 15s;

// A player who has chosen English and accepted the terms.
constexpr const char* kEnglish =
    R"({"version":6,"ui_lang":"en","user_lang":"en",)"
    R"("consent":{"version":3,"accepted_at":"2026-12-01T10:00:00.000Z"}})";

struct Sent {
    std::string name;
    std::string args = "{}";
};

// What came back from one run of the loop.
struct LoopRun {
    std::vector<std::pair<std::string, std::string>> answers;  // command, answer, as answered
    std::chrono::milliseconds longest_pause{0};                // between two turns of the loop
};

// The names of this process's threads that read a game.
std::vector<std::string> reading_threads() {
    std::vector<std::string> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "quillmar-log" || name == "quillmar-ocr") out.push_back(name);
    }
    return out;
}

class SlowDiskSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app.app);
        // The pages' own loading is the toolkit's work on this thread, not a step of ours.
        for (const char* title : {"Quillmar AI", "Quillmar AI Overlay"})
            ASSERT_TRUE(pump_until(
                [&] {
                    WebKitWebView* web = web_view_of(title);
                    return web && !webkit_web_view_is_loading(web);
                },
                60s))
                << title;
    }
    ~SlowDiskSteps() override {
        slow_disk_set(DiskStep::settings_sync, 0ms);
        slow_disk_set(DiskStep::log_scan, 0ms);
    }

    AppState& state() { return app.state(); }

    // Sends a command as the bridge does, from this, the GTK thread.
    void send(const Sent& sent, Reply reply) {
        CommandCall call{.window = "main",
                         .name = sent.name,
                         .args = nlohmann::json::parse(sent.args),
                         .reply = std::move(reply)};
        EXPECT_TRUE(app.app->dispatcher().invoke(call)) << sent.name;
    }

    // The stored settings with `change` applied, as the page sends them to `save_config`.
    std::string with(const std::function<void(AppConfig&)>& change) {
        AppConfig config = state().config.copy();
        change(config);
        return fmt::format(R"({{"config":{}}})", app_config_to_json(config));
    }

    // Turns the loop until every call is answered and `done` holds, timing each turn against a
    // 10 ms timeout source. The calls go out one after another from the loop's first turn, as
    // the bridge sends them, so that a command that held the thread would hold that turn.
    LoopRun run_loop(const std::vector<Sent>& calls, const std::function<bool()>& done = {}) {
        struct Shared {
            SlowDiskSteps* test;
            const std::vector<Sent>* calls;
            std::mutex mutex;
            std::vector<std::pair<std::string, std::string>> answers;
        } shared{.test = this, .calls = &calls};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto& shared = *static_cast<Shared*>(data);
                for (const Sent& sent : *shared.calls)
                    shared.test->send(
                        sent, Reply([&shared, name = sent.name](bool ok, std::string text) {
                            std::lock_guard lock(shared.mutex);
                            shared.answers.emplace_back(name, (ok ? "" : "error: ") + text);
                            g_main_context_wakeup(nullptr);
                        }));
                return G_SOURCE_REMOVE;
            },
            &shared);
        LoopRun run;
        run.longest_pause = pump_timed([&] {
            std::lock_guard lock(shared.mutex);
            return shared.answers.size() == calls.size() && (!done || done());
        });
        std::lock_guard lock(shared.mutex);
        run.answers = shared.answers;
        return run;
    }

    // Turns the loop until `done` holds; answers the longest pause between two turns.
    std::chrono::milliseconds pump_timed(const std::function<bool()>& done) {
        std::chrono::milliseconds longest{0};
        Clock::time_point last = Clock::now();
        EXPECT_TRUE(pump_until(
            [&] {
                const Clock::time_point now = Clock::now();
                longest = std::max(
                    longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
                last = now;
                return done();
            },
            60s));
        RecordProperty("longest_pause_ms", static_cast<int>(longest.count()));
        return longest;
    }

    // A console log of a Dota 2 match far enough along to be scanned, and the settings that
    // read only it; translation by the mock provider.
    void follow_a_console_log() {
        const std::filesystem::path log = app.data.path() / "console.log";
        {
            std::ofstream out(log);
            for (int i = 0; i < 40000; ++i)
                out << "10/21 19:30:00 [Client] CDOTAGamerules " << i << " ticking along\n";
            out << "10/21 19:38:00 Connected to pipe 'Rylai'\n"
                << "10/21 19:38:06 ChangeGameState: DOTA_GAMERULES_STATE_HERO_SELECTION\n";
        }
        *state().translator.lock() = translator_from_config(state().config.copy(), env_key_lookup);
        auto config = state().config.lock();
        config->overlay.enabled = false;
        config->games[GameId::dota2].console_log = log.string();
        config->games[GameId::dota2].source = SourceMode::log;
    }

    quillmar::test::TempDir home_dir{"quillmar-home"};
    ScopedEnv home{"HOME", home_dir.path().string()};  // no Steam here
    ScopedEnv mock{"QUILLMAR_PROVIDER", "mock"};
    RunningApp app{kEnglish};
};

// Each save's sync of the settings file takes 2 s, and the first changes a hotkey, whose grab
// goes back to the GTK thread. The loop keeps turning through both, the second save lands
// after the first, each answers with what it stored, and the new hotkey works.
TEST_F(SlowDiskSteps, TwoQuickSavesLandInOrderAndTheKeyGrabsComeBackToTheWindowThread) {
    slow_disk_set(DiskStep::settings_sync, kSlowDisk);
    EventLog events(state());
    const std::string first = with([](AppConfig& c) {
        c.overlay.font_size = 20;
        c.hotkeys.mark = "ctrl+alt+k";
    });
    const std::string second = with([](AppConfig& c) {
        c.overlay.font_size = 22;
        c.hotkeys.mark = "ctrl+alt+k";
    });

    const Clock::time_point began = Clock::now();
    const LoopRun run = run_loop({{"save_config", first}, {"save_config", second}});
    EXPECT_GE(Clock::now() - began, 2 * kSlowDisk);  // both syncs were waited out, in turn
    EXPECT_LT(run.longest_pause, kHeldUp);

    AppConfig stored_first = state().config.copy();
    stored_first.overlay.font_size = 20;
    EXPECT_THAT(run.answers,
                ElementsAre(Pair("save_config", app_config_to_json(stored_first)),
                            Pair("save_config", app_config_to_json(state().config.copy()))));
    EXPECT_EQ(state().config.read()->overlay.font_size, 22u);
    EXPECT_EQ(file_text(app.data.path() / "config.json"),
              app_config_to_json_pretty(state().config.copy()));
    EXPECT_THAT(events.texts(),
                ElementsAre(R"({"type":"config_changed"})", R"({"type":"config_changed"})"));

    // The grab the GTK thread made for the first save answers the new combo.
    press_combo({XK_Control_L, XK_Alt_L, XK_k});
    EXPECT_TRUE(pump_until(
        [&] {
            for (const std::string& text : events.texts())
                if (text.find(R"("type":"notice")") != std::string::npos) return true;
            return false;
        },
        10s));

    // A refused save still answers in its turn, after the save sent before it.
    slow_disk_set(DiskStep::settings_sync, 0ms);
    const LoopRun refused =
        run_loop({{"save_config", with([](AppConfig& c) { c.overlay.font_size = 24; })},
                  {"save_config", with([](AppConfig& c) { c.hotkeys.mark = "banana"; })}});
    ASSERT_EQ(refused.answers.size(), 2u);
    EXPECT_THAT(refused.answers[0].second, ::testing::HasSubstr(R"("font_size":24)"));
    EXPECT_THAT(refused.answers[1].second, ::testing::StartsWith("error: "));
    EXPECT_EQ(state().config.read()->overlay.font_size, 24u);
}

// A start reads a large console log's end on a slow disk; a stop sent while it does waits for
// it. The loop keeps turning; the start answers first with what it found in the log, the
// stop after it, and no pipeline is left running.
TEST_F(SlowDiskSteps, AStopSentWhileAStartScansTheLogComesAfterIt) {
    follow_a_console_log();
    slow_disk_set(DiskStep::log_scan, kSlowDisk);
    slow_disk_set(DiskStep::settings_sync, kSlowDisk);
    EventLog events(state());

    const LoopRun run = run_loop({{"start_pipeline", R"({"game":"dota2"})"}, {"stop_pipeline"}});
    EXPECT_LT(run.longest_pause, kHeldUp);
    EXPECT_THAT(run.answers,
                ElementsAre(Pair("start_pipeline", "null"), Pair("stop_pipeline", "null")));
    EXPECT_FALSE(state().pipeline.lock()->has_value());
    EXPECT_EQ(state().config.read()->games.at(GameId::dota2).my_name, "Rylai");
    EXPECT_EQ(*state().screen_phase.lock(), ScreenPhase::draft);

    // The start's effects (the game stored, the name found in the log stored and announced,
    // the running status and the reading thread's own), then the stop's idle status last.
    std::vector<std::string> kinds;
    for (const std::string& event : events.texts()) {
        const auto value = nlohmann::json::parse(event);
        std::string kind = value["type"];
        if (kind == "status") kind += value["status"]["running"] ? ":running" : ":idle";
        if (kinds.empty() || kinds.back() != kind || !kind.starts_with("status"))
            kinds.push_back(kind);
    }
    EXPECT_THAT(kinds, ElementsAre("config_changed", "config_changed", "toast", "status:running",
                                   "status:idle"));
}

// While a page's save syncs the settings file for 2 s, the player ends the overlay's edit
// mode, a page saves from its copy of the settings (taken before the edit ended), and the
// player picks a reply language in the tray. None of them holds the loop, each lands in
// turn after the save, and the page's save keeps the geometry the edit stored.
TEST_F(SlowDiskSteps, WindowStepsDuringASlowSaveWaitTheirTurnOffTheWindowThread) {
    overlay_setup(app.state_handle());
    overlay_set_editing(state(), true);
    GtkWindow* overlay = nullptr;
    for (GList *all = gtk_window_list_toplevels(), *it = all; it; it = it->next)
        if (std::string_view(gtk_window_get_title(GTK_WINDOW(it->data)) ?: "") ==
            "Quillmar AI Overlay")
            overlay = GTK_WINDOW(it->data);
    ASSERT_NE(overlay, nullptr);
    gtk_window_move(overlay, 700, 150);
    gtk_window_resize(overlay, 640, 320);
    ASSERT_TRUE(pump_until(
        [&] {
            const auto g = x_window_geometry(app.shell().native_handle("overlay"));
            return g.x == 700 && g.y == 150 && g.width == 640 && g.height == 320;
        },
        10s));
    const std::string page_copy = with([](AppConfig& c) { c.overlay.font_size = 30; });

    slow_disk_set(DiskStep::settings_sync, kSlowDisk);
    EventLog events(state());
    ReplyProbe first;
    send({"save_config", with([](AppConfig& c) { c.overlay.font_size = 20; })}, first.reply());
    // Stored, and now syncing.
    ASSERT_TRUE(pump_until([&] { return state().config.read()->overlay.font_size == 20; }, 30s));

    std::chrono::milliseconds longest_step{0};
    const auto timed = [&](const std::function<void()>& step) {
        const Clock::time_point began = Clock::now();
        step();
        longest_step =
            std::max(longest_step,
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began));
    };
    ReplyProbe second;
    timed([&] { overlay_set_editing(state(), false); });
    timed([&] { send({"save_config", page_copy}, second.reply()); });
    timed([&] { tray_menu_pick_apply(app.shell(), app.state_handle(), "reply:de"); });
    EXPECT_LT(longest_step, kHeldUp);
    EXPECT_FALSE(first.answer()) << "the save is still syncing";

    // Each of the four is saved and announced in its turn.
    EXPECT_LT(pump_timed([&] { return events.texts().size() == 5; }), kHeldUp);
    EXPECT_THAT(events.texts(),
                ElementsAre(R"({"type":"overlay_edit","editing":false})",
                            R"({"type":"config_changed"})", R"({"type":"config_changed"})",
                            R"({"type":"config_changed"})", R"({"type":"config_changed"})"));
    ASSERT_TRUE(first.answer());
    EXPECT_TRUE(first.answer()->ok);
    EXPECT_TRUE(second.answer()->ok);
    const AppConfig stored = state().config.copy();
    EXPECT_EQ(stored.overlay.font_size, 30u);
    EXPECT_EQ(stored.overlay.x, 700);
    EXPECT_EQ(stored.overlay.y, 150);
    EXPECT_EQ(stored.overlay.width, 640u);
    EXPECT_EQ(stored.overlay.height, 320u);
    EXPECT_EQ(stored.translation.outgoing_target, Lang::de);
    EXPECT_EQ(file_text(app.data.path() / "config.json"), app_config_to_json_pretty(stored));
}

// Ends the program as the tray's Quit does while the loop runs (the quit is the loop's next
// step, before whatever else waits there), then lets the application go; answers how long
// that took.
std::chrono::milliseconds quit_and_end(RunningApp& app) {
    std::function<void()> quit = [&] {
        tray_menu_pick_apply(app.shell(), app.state_handle(), "quit");
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        &quit, nullptr);
    EXPECT_EQ(app.shell().run(), 0);
    const Clock::time_point began = Clock::now();
    app.app.reset();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    pump_for(300ms);  // what was left for the GTK thread runs now, against an ended program
    return took;
}

// The player quits while a save changing a hotkey has synced and waits for the GTK thread to
// grab the keys, and a start waits behind it. The program ends at once: the start is
// dropped, the save is let go while the runtime still runs, and the GTK thread's part,
// reached only after the end, touches nothing that is gone.
TEST_F(SlowDiskSteps, QuitWhileASaveWaitsForTheWindowThreadAndAStartWaitsBehindIt) {
    follow_a_console_log();
    slow_disk_set(DiskStep::settings_sync, kSlowDisk);
    ReplyProbe save, start;
    send({"save_config", with([](AppConfig& c) { c.hotkeys.mark = "ctrl+alt+k"; })}, save.reply());
    send({"start_pipeline", R"({"game":"dota2"})"}, start.reply());
    // The loop does not turn: the save's grab stays queued for it.
    const Clock::time_point deadline = Clock::now() + 30s;
    while (state().ui_hops.lock()->waiting.empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(state().ui_hops.lock()->waiting.empty());

    const std::shared_ptr<AppState> kept = app.state_handle();
    EXPECT_LT(quit_and_end(app), kEndsWithin);
    EXPECT_THAT(reading_threads(), IsEmpty());
    EXPECT_FALSE(kept->pipeline.lock()->has_value());
    ASSERT_TRUE(save.answer());
    EXPECT_FALSE(save.answer()->ok);
    ASSERT_TRUE(start.answer());
    EXPECT_FALSE(start.answer()->ok);
}

// While a page's save syncs the settings file for 2 s, the player saves again (a hotkey
// among the changes), starts the screen reader, picks a reply language in the tray and
// quits. The end waits for the settings changes: both are written, in their order, before
// the application is gone, the second save's key grab is skipped rather than waited for
// (this thread is the one ending the program), and the start asked for between them never
// runs.
TEST_F(SlowDiskSteps, QuitWritesTheSettingsChangesQueuedBehindASlowSaveButNotTheStart) {
    follow_a_console_log();
    slow_disk_set(DiskStep::settings_sync, kSlowDisk);
    quillmar::test::LogCapture log;
    ReplyProbe first, second, start;
    send({"save_config", with([](AppConfig& c) { c.overlay.font_size = 20; })}, first.reply());
    // Stored, and now syncing.
    ASSERT_TRUE(pump_until([&] { return state().config.read()->overlay.font_size == 20; }, 30s));
    send({"save_config", with([](AppConfig& c) {
              c.overlay.font_size = 22;
              c.hotkeys.mark = "ctrl+alt+k";
          })},
         second.reply());
    send({"start_pipeline", R"({"game":"dota2"})"}, start.reply());
    tray_menu_pick_apply(app.shell(), app.state_handle(), "reply:de");

    const std::shared_ptr<AppState> kept = app.state_handle();
    EXPECT_LT(quit_and_end(app), kEndsWithin);
    EXPECT_THAT(reading_threads(), IsEmpty());
    EXPECT_FALSE(kept->pipeline.lock()->has_value());
    ASSERT_TRUE(start.answer());
    EXPECT_FALSE(start.answer()->ok);

    const AppConfig stored = kept->config.copy();
    EXPECT_EQ(stored.overlay.font_size, 22u);
    EXPECT_EQ(stored.hotkeys.mark, "ctrl+alt+k");
    EXPECT_EQ(stored.translation.outgoing_target, Lang::de);
    EXPECT_EQ(file_text(app.data.path() / "config.json"), app_config_to_json_pretty(stored));
    EXPECT_FALSE(std::filesystem::exists(app.data.path() / "config.json.tmp"));
    // Every save answered; none was left waiting for this thread until the end gave up.
    EXPECT_TRUE(first.answer());
    EXPECT_TRUE(second.answer());
    EXPECT_THAT(log.find(spdlog::level::warn, "settings"), IsEmpty());
}

// The player quits while a start syncs the settings file (it stores the game first). The
// program ends once that sync is done, and the start, which went on past the last stop, does
// not start a pipeline that nothing would end.
TEST_F(SlowDiskSteps, QuitWhileAStartSyncsTheSettingsLeavesNoReadingThread) {
    follow_a_console_log();
    slow_disk_set(DiskStep::settings_sync, kSlowDisk);
    ReplyProbe start;
    send({"start_pipeline", R"({"game":"dota2"})"}, start.reply());
    ASSERT_TRUE(pump_until(
        [&] { return std::filesystem::exists(app.data.path() / "config.json.tmp"); }, 30s));

    const std::shared_ptr<AppState> kept = app.state_handle();
    EXPECT_LT(quit_and_end(app), kEndsWithin);
    EXPECT_THAT(reading_threads(), IsEmpty());
    EXPECT_FALSE(kept->pipeline.lock()->has_value());
}

}  // namespace
}  // namespace quillmar::desktop

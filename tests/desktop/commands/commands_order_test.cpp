// The commands that wait on the disk, sent from a running GLib main loop as the pages send
// them from the GTK thread, on a slow disk: the loop keeps turning while they are in flight,
// and their answers and effects come in the order they were sent.
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "command_caller.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/slow_disk.hpp"
#include "quillmar/desktop/state.hpp"
#include "scoped_env.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillmar::test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::Pair;

// The slow disk's pauses: a settings file's sync and one scan of the console log's end.
constexpr auto kSlowSync = 2s;
constexpr auto kSlowScan = 1s;
// The window must paint within 100 ms; on a loaded machine the test thread itself may wait
// that long for a core, so a turn of the loop counts as held up by a command only when the
// pause comes near the shortest step the disk takes. What the frame time is in practice
// the benchmarks measure.
constexpr std::chrono::milliseconds kHeldUp = std::chrono::milliseconds(kSlowScan) / 2;

struct Sent {
    std::string name;
    std::string args = "{}";
};

// What came back from one run of the loop.
struct LoopRun {
    std::vector<std::pair<std::string, std::string>> answers;  // command, answer, as answered
    std::chrono::milliseconds longest_pause{0};  // between two turns of the loop
};

class CommandsOffTheWindowThread : public ::testing::Test, protected testing::CommandCaller {
  protected:
    ~CommandsOffTheWindowThread() override {
        slow_disk_set(DiskStep::settings_sync, 0ms);
        slow_disk_set(DiskStep::log_scan, 0ms);
    }

    // Turns the loop until every call is answered, timing each turn against a 10 ms timeout
    // source. The calls go out one after another from the loop's first turn, as the bridge
    // sends them, so that a command that held the thread would hold that turn.
    LoopRun run_loop(const std::vector<Sent>& calls) {
        struct Shared {
            CommandsOffTheWindowThread* test;
            const std::vector<Sent>* calls;
            std::mutex mutex;
            std::vector<std::pair<std::string, std::string>> answers;
        } shared{.test = this, .calls = &calls};
        g_idle_add(
            [](gpointer data) -> gboolean {
                auto& shared = *static_cast<Shared*>(data);
                for (const Sent& sent : *shared.calls) {
                    CommandCall call{
                        .window = "main",
                        .name = sent.name,
                        .args = nlohmann::json::parse(sent.args),
                        .reply = Reply([&shared, name = sent.name](bool ok, std::string text) {
                            std::lock_guard lock(shared.mutex);
                            shared.answers.emplace_back(name, (ok ? "" : "error: ") + text);
                            g_main_context_wakeup(nullptr);
                        })};
                    EXPECT_TRUE(shared.test->dispatcher.invoke(call)) << sent.name;
                }
                return G_SOURCE_REMOVE;
            },
            &shared);
        const guint ticker = g_timeout_add(
            10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        LoopRun run;
        Clock::time_point last = Clock::now();
        const Clock::time_point deadline = last + 60s;
        for (;;) {
            {
                std::lock_guard lock(shared.mutex);
                if (shared.answers.size() == calls.size() || last > deadline) break;
            }
            g_main_context_iteration(nullptr, TRUE);
            const Clock::time_point now = Clock::now();
            run.longest_pause = std::max(
                run.longest_pause, std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
        }
        g_source_remove(ticker);
        RecordProperty("longest_pause_ms", static_cast<int>(run.longest_pause.count()));
        std::lock_guard lock(shared.mutex);
        run.answers = shared.answers;
        return run;
    }
};

// Each save's sync of the settings file takes 2 s. The loop keeps turning through both, the
// second save lands after the first, and each answers with what it stored.
TEST_F(CommandsOffTheWindowThread, TwoQuickSavesOnASlowDiskLandInOrder) {
    slow_disk_set(DiskStep::settings_sync, kSlowSync);
    auto rx = state->events.subscribe();
    const std::string first = with([](AppConfig& c) { c.overlay.font_size = 20; });
    const std::string second = with([](AppConfig& c) { c.overlay.font_size = 22; });

    const Clock::time_point began = Clock::now();
    const LoopRun run = run_loop({{"save_config", first}, {"save_config", second}});
    EXPECT_GE(Clock::now() - began, 2 * kSlowSync);  // both syncs were waited out, one after the other
    EXPECT_LT(run.longest_pause, kHeldUp);

    AppConfig stored_first = state->config.copy();
    stored_first.overlay.font_size = 20;
    EXPECT_THAT(run.answers,
                ElementsAre(Pair("save_config", app_config_to_json(stored_first)),
                            Pair("save_config", app_config_to_json(state->config.copy()))));
    EXPECT_EQ(state->config.read()->overlay.font_size, 22u);
    EXPECT_EQ(saved_file(), app_config_to_json_pretty(state->config.copy()));
    EXPECT_THAT(events_of(rx),
                ElementsAre(R"({"type":"config_changed"})", R"({"type":"config_changed"})"));

    // A refused save still answers in its turn, after the save sent before it.
    slow_disk_set(DiskStep::settings_sync, 0ms);
    const LoopRun refused = run_loop(
        {{"save_config", with([](AppConfig& c) { c.overlay.font_size = 24; })},
         {"save_config", with([](AppConfig& c) { c.hotkeys.mark = "banana"; })}});
    ASSERT_EQ(refused.answers.size(), 2u);
    EXPECT_THAT(refused.answers[0].second, ::testing::HasSubstr(R"("font_size":24)"));
    EXPECT_THAT(refused.answers[1].second, ::testing::StartsWith("error: "));
    EXPECT_EQ(state->config.read()->overlay.font_size, 24u);
}

// A start reads a large console log's end twice on a slow disk; a stop sent while it does
// waits for it. The loop keeps turning; the start answers first with what it found in the
// log, the stop after it, and no pipeline is left running.
TEST_F(CommandsOffTheWindowThread, AStopSentWhileAStartScansTheLogComesAfterIt) {
    ScopedEnv home{"HOME", data.path().string()};
    ScopedEnv mock{"QUILLMAR_PROVIDER", "mock"};
    *state->translator.lock() = translator_from_config(state->config.copy(), env_key_lookup);
    *state->task_executor.lock() = runtime.tasks();
    const std::filesystem::path log = data.path() / "console.log";
    {
        std::ofstream out(log);
        for (int i = 0; i < 40000; ++i)
            out << "10/21 19:30:00 [Client] CDOTAGamerules " << i << " ticking along\n";
        out << "10/21 19:38:00 Connected to pipe 'Rylai'\n"
            << "10/21 19:38:06 ChangeGameState: DOTA_GAMERULES_STATE_HERO_SELECTION\n";
    }
    {
        auto config = state->config.lock();
        config->consent = Consent{.version = 3, .accepted_at = "2026-12-01T10:00:00Z"};
        config->overlay.enabled = false;
        config->games[GameId::dota2].console_log = log.string();
        config->games[GameId::dota2].source = SourceMode::log;
    }
    slow_disk_set(DiskStep::log_scan, kSlowScan);
    slow_disk_set(DiskStep::settings_sync, kSlowScan);
    auto rx = state->events.subscribe();

    const LoopRun run = run_loop({{"start_pipeline", R"({"game":"dota2"})"}, {"stop_pipeline"}});
    EXPECT_LT(run.longest_pause, kHeldUp);
    EXPECT_THAT(run.answers, ElementsAre(Pair("start_pipeline", "null"), Pair("stop_pipeline", "null")));
    EXPECT_FALSE(state->pipeline.lock()->has_value());
    EXPECT_EQ(state->config.read()->games.at(GameId::dota2).my_name, "Rylai");
    EXPECT_EQ(*state->screen_phase.lock(), ScreenPhase::draft);

    // The start's effects (the game stored, the name found in the log stored and announced,
    // the running status and the reading thread's own), then the stop's idle status last.
    std::vector<std::string> kinds;
    for (const std::string& event : events_of(rx)) {
        const auto value = nlohmann::json::parse(event);
        std::string kind = value["type"];
        if (kind == "status") kind += value["status"]["running"] ? ":running" : ":idle";
        if (kinds.empty() || kinds.back() != kind || !kind.starts_with("status"))
            kinds.push_back(kind);
    }
    EXPECT_THAT(kinds, ElementsAre("config_changed", "config_changed", "toast", "status:running",
                                   "status:idle"));
    *state->task_executor.lock() = std::nullopt;
}

}  // namespace
}  // namespace quillmar::desktop

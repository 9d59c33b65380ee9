// Pipeline start and stop, the console-log thread, the player's name and the screen phase,
// and the demo feed, against a real state in a temp folder (HOME points there too, so no
// Steam folder is found) and real threads.
#include "quillmar/desktop/pipeline/pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/pipeline/demo.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/intake.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The names of this process's threads that belong to a pipeline.
std::vector<std::string> pipeline_threads() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "quillmar-ocr" || name == "quillmar-log") names.push_back(name);
    }
    return names;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void append(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::app) << text;
}

class PipelineTest : public ::testing::Test {
  protected:
    test::TempDir dir{"quillmar-pipeline"};
    test::ScopedEnv home{"HOME", dir.path().string()};
    test::ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path() / "data");
    EventBus::Receiver events = state->events.subscribe();
    fs::path log = dir.path() / "console.log";

    PipelineTest() {
        std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";
        auto settings = state->config.lock();
        settings->ui_lang = Lang::en;
        settings->overlay.enabled = false;
    }
    ~PipelineTest() override { pipeline_stop(*state); }

    void configure(GameId game, SourceMode source, std::optional<fs::path> console_log) {
        auto settings = state->config.lock();
        settings->games[game].source = source;
        if (console_log) settings->games[game].console_log = console_log->string();
    }
    // Every event since the last call, as JSON texts.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        while (auto got = events.try_recv())
            if (const auto* e = std::get_if<AppEvent>(&*got)) out.push_back(app_event_to_json(*e));
        return out;
    }
};

TEST_F(PipelineTest, IdleStatusAndAStopWithoutAPipelineSendsNothing) {
    EXPECT_EQ(pipeline_status_to_json(pipeline_status_snapshot(*state)),
              R"({"running":false,"game":null,"window_found":false,"window_title":null,)"
              R"("sources":"","log_path":null,"ocr_engines":[],"message":null})");
    pipeline_stop(*state);
    pipeline_stop(*state);
    EXPECT_THAT(drain(), IsEmpty());
}

TEST_F(PipelineTest, SourcesAndThreadsFollowTheModeAndTheLogFound) {
    struct Case {
        GameId game;
        SourceMode source;
        bool configured_log;
        std::string sources;
        std::vector<std::string> threads;
        // The status line at the start: only a screen reader looks for the game window.
        std::string message;
        // The status line a screen reader settles on while the game window is missing: it
        // says whether the console log is followed, or was wanted and not found.
        std::optional<std::string> waiting = std::nullopt;
    };
    const std::string kLooking = "Looking for the game window…";
    const Case cases[] = {
        {GameId::cs2, SourceMode::auto_, true, "log", {"quillmar-log"},
         "Following the Counter-Strike 2 console log: console.log"},
        {GameId::cs2, SourceMode::auto_, false, "ocr", {"quillmar-ocr"}, kLooking,
         "No Counter-Strike 2 console log found: waiting for the game window (use borderless "
         "windowed mode)"},
        {GameId::dota2, SourceMode::auto_, true, "ocr+log", {"quillmar-ocr", "quillmar-log"},
         kLooking,
         "Following the Dota 2 console log; the screen is read too once the game window is "
         "open"},
        {GameId::dota2, SourceMode::ocr, true, "ocr", {"quillmar-ocr"}, kLooking,
         "Waiting for the Dota 2 window (use borderless windowed mode)"},
        {GameId::dota2, SourceMode::log, true, "log", {"quillmar-log"},
         "Following the Dota 2 console log: console.log"},
        // A game that writes no console log is not said to lack one.
        {GameId::lol, SourceMode::log, false, "ocr", {"quillmar-ocr"}, kLooking,
         "Waiting for the League of Legends window (use borderless windowed mode)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enum_word(c.game)) + " " + std::string(enum_word(c.source)));
        state->config.lock()->games.clear();
        configure(c.game, c.source, c.configured_log ? std::optional(log) : std::nullopt);
        ASSERT_TRUE(pipeline_start(*state, c.game));
        const PipelineStatus status = pipeline_status_snapshot(*state);
        EXPECT_TRUE(status.running);
        EXPECT_EQ(status.game, c.game);
        EXPECT_EQ(status.sources, c.sources);
        EXPECT_EQ(status.log_path, c.configured_log ? std::optional(log.string()) : std::nullopt);
        // The screen reader may already have replaced the start's line.
        EXPECT_THAT(status.message.value_or(""),
                    ::testing::AnyOf(c.message, c.waiting.value_or(c.message)));
        EXPECT_FALSE(status.window_found);
        // No game window here: the screen reader settles on its waiting line; the log's
        // line stays where nothing looks for a window.
        const std::string settled = c.waiting.value_or(c.message);
        EXPECT_TRUE(wait_until(
            [&] { return pipeline_status_snapshot(*state).message == settled; }, 30s))
            << pipeline_status_snapshot(*state).message.value_or("(none)");
        // The threads name themselves as they begin.
        EXPECT_TRUE(wait_until([&] { return pipeline_threads().size() == c.threads.size(); }, 30s));
        EXPECT_THAT(pipeline_threads(), ::testing::UnorderedElementsAreArray(c.threads));
        pipeline_stop(*state);
        EXPECT_THAT(pipeline_threads(), IsEmpty());
    }
}

TEST_F(PipelineTest, ARestartSendsTheIdleStatusThenTheRunningOne) {
    configure(GameId::lol, SourceMode::ocr, std::nullopt);
    ASSERT_TRUE(pipeline_start(*state, GameId::lol));
    const auto started = drain();
    EXPECT_FALSE(started.empty());
    for (const std::string& event : started)
        EXPECT_THAT(event, HasSubstr(R"({"type":"status","status":{"running":true,"game":"lol")"));
    // The OCR thread of a running pipeline reports its own (running) statuses while it looks
    // for the window; those of the old thread can come before the restart's idle status,
    // those of the new one after the running one.
    const auto without_reading_reports = [](std::vector<std::string> events) {
        while (!events.empty() && events.front().find(R"("running":true)") != std::string::npos)
            events.erase(events.begin());
        return events;
    };
    ASSERT_TRUE(pipeline_start(*state, GameId::lol));
    const auto restarted = without_reading_reports(drain());
    ASSERT_GE(restarted.size(), 2u);
    EXPECT_THAT(restarted[0], HasSubstr(R"("running":false)"));
    for (std::size_t i = 1; i < restarted.size(); ++i)
        EXPECT_THAT(restarted[i], HasSubstr(R"("running":true,"game":"lol")"));
    pipeline_stop(*state);
    EXPECT_THAT(without_reading_reports(drain()), ElementsAre(HasSubstr(R"("running":false)")));
    EXPECT_FALSE(state->pipeline.lock()->has_value());
}

TEST_F(PipelineTest, FiftyStartsAndStopsFromFourThreadsLeaveNoThreadBehind) {
    configure(GameId::dota2, SourceMode::auto_, log);
    std::vector<std::jthread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = t; i < 50; i += 4) {
                if (!pipeline_start(*state, GameId::dota2)) ++failures;
                pipeline_stop(*state);
            }
        });
    callers.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(state->pipeline.lock()->has_value());
    EXPECT_THAT(pipeline_threads(), IsEmpty());
}

TEST_F(PipelineTest, DotaStartReadsTheNameAndPhaseFromTheLogsTail) {
    append(log,
           "10/21 19:00:01 [Client] Connected as pipe 'Nightfall'\n"
           "10/21 19:00:02 ChangeGameState: DOTA_GAMERULES_STATE_HERO_SELECTION\n");
    configure(GameId::dota2, SourceMode::log, log);
    ASSERT_TRUE(pipeline_start(*state, GameId::dota2));
    EXPECT_EQ(*state->screen_phase.lock(), ScreenPhase::draft);
    EXPECT_FALSE(state->log_active.load());
    EXPECT_EQ(state->config.lock()->games[GameId::dota2].my_name, "Nightfall");
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], R"({"type":"config_changed"})");
    EXPECT_THAT(sent[1], HasSubstr("Found your in-game name: Nightfall"));
    EXPECT_THAT(sent[2], HasSubstr(R"("running":true)"));
}

TEST_F(PipelineTest, LogThreadFeedsChatLinesAndFollowsTheDotaScreen) {
    configure(GameId::dota2, SourceMode::log, log);
    ASSERT_TRUE(pipeline_start(*state, GameId::dota2));
    drain();
    append(log,
           "10/21 19:39:10 [All] Вася: го рошан, у них нет байбека\n"
           "10/21 19:39:11 ChangeGameState: DOTA_GAMERULES_STATE_HERO_SELECTION\n"
           "10/21 19:39:12 [Allies] Pablo: vamos equipo, al medio\n"
           "10/21 19:39:13 ChangeGameState: DOTA_GAMERULES_STATE_STRATEGY_TIME\n"
           "10/21 19:39:14 ChangeGameUIState: A -> DOTA_GAME_UI_STATE_DASHBOARD\n"
           "10/21 19:39:15 ChangeGameState: DOTA_GAMERULES_STATE_GAME_IN_PROGRESS\n"
           // A player typing a signal must not rename anyone.
           "10/21 19:39:16 [All] Troll: pipe 'Victim'\n");
    ASSERT_TRUE(wait_until([&] { return feed_list(*state).size() == 3; }, 30s));
    const auto items = feed_list(*state);
    EXPECT_EQ(items[0].text, "го рошан, у них нет байбека");
    EXPECT_EQ(items[1].text, "vamos equipo, al medio");
    EXPECT_EQ(items[2].text, "pipe 'Victim'");
    EXPECT_EQ(items[0].source, "log");
    EXPECT_EQ(*state->screen_phase.lock(), ScreenPhase::menu) << "the menu stays until in game";
    EXPECT_TRUE(state->log_active.load());
    EXPECT_FALSE(state->config.lock()->games[GameId::dota2].my_name);

    std::vector<std::string> notices;
    for (const auto& e : drain())
        if (e.starts_with(R"({"type":"notice")")) notices.push_back(e);
    EXPECT_THAT(notices, ElementsAre(HasSubstr("Hero pick: translating the chat below"),
                                     HasSubstr("Main menu: translating the chat below")));
    append(log, "10/21 19:40:00 ChangeGameUIState: A -> DOTA_GAME_UI_DOTA_INGAME\n");
    ASSERT_TRUE(
        wait_until([&] { return *state->screen_phase.lock() == ScreenPhase::playing; }, 30s));
}

TEST_F(PipelineTest, ALogThatCannotBeOpenedEndsTheThreadWithAnErrorToast) {
    // A path through a file: no log can ever be there. The status line no longer says the
    // log is followed.
    const auto status = std::make_shared<Guarded<PipelineStatus>>();
    status->lock()->message = "Following the Counter-Strike 2 console log: console.log";
    const auto report = std::make_shared<Guarded<LogReport>>(LogReport{LogState::following});
    pipeline_log_thread_main(state, GameId::cs2, log_tail_open(log / "console.log"), true, {},
                             std::stop_source().get_token(),
                             {.report = report, .status = status, .file = "console.log"});
    EXPECT_THAT(drain(),
                ElementsAre(HasSubstr(R"({"type":"status")"),
                            HasSubstr(R"({"type":"toast","level":"error","message":"Couldn't )"
                                      R"(read console.log: )")));
    EXPECT_EQ(status->lock()->message,
              "Can't read the Counter-Strike 2 console log console.log (Not a directory)");
    EXPECT_EQ(report->lock()->state, LogState::unreadable);
}

// A log that can no longer be read (its folder replaced by a file) is said so on the status
// line, where the log alone is read and where the screen reader waits for the game window
// beside it; once it can be read again, the line says it is followed again.
TEST_F(PipelineTest, TheStatusLineSaysWhenTheLogCannotBeReadAndWhenItCanAgain) {
    const fs::path folder = dir.path() / "game";
    const fs::path moved = dir.path() / "game.moved";
    fs::create_directories(folder);
    const fs::path inside = folder / "console.log";
    std::ofstream(inside) << "10/21 19:00:00 Host_NewGame on map dota\n";
    struct Case {
        GameId game;
        std::string following;
        std::string unreadable;
    };
    const Case cases[] = {
        {GameId::cs2, "Following the Counter-Strike 2 console log: console.log",
         "Can't read the Counter-Strike 2 console log console.log (Not a directory)"},
        {GameId::dota2,
         "Following the Dota 2 console log; the screen is read too once the game window is open",
         "Can't read the Dota 2 console log (Not a directory); the screen is read once the game "
         "window is open"},
    };
    const auto message_is = [&](const std::string& text) {
        return wait_until([&] { return pipeline_status_snapshot(*state).message == text; }, 30s);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enum_word(c.game)));
        configure(c.game, SourceMode::auto_, inside);
        ASSERT_TRUE(pipeline_start(*state, c.game));
        ASSERT_TRUE(message_is(c.following))
            << pipeline_status_snapshot(*state).message.value_or("");

        fs::rename(folder, moved);
        std::ofstream(folder) << "a file where the log's folder was\n";
        EXPECT_TRUE(message_is(c.unreadable))
            << pipeline_status_snapshot(*state).message.value_or("");

        fs::remove(folder);
        fs::rename(moved, folder);
        EXPECT_TRUE(message_is(c.following))
            << pipeline_status_snapshot(*state).message.value_or("");
        pipeline_stop(*state);
    }
}

// The game is installed but has not written its console log yet (its first start with
// console logging comes after the program's): the log is followed where it will appear and
// the screen is read meanwhile; the log's lines reach the feed once it is there, and the
// status line changes from waiting for the log to following it.
TEST_F(PipelineTest, ALogThatAppearsAfterTheStartIsFollowedWhereItWillBe) {
    struct Case {
        GameId game;
        fs::path folder;   // of the log, under the Steam library in HOME
        std::string chat;  // a chat line as the game writes it
        std::string waiting;
        std::string following;
    };
    const fs::path common = dir.path() / ".local/share/Steam/steamapps/common";
    const Case cases[] = {
        {GameId::dota2, common / "dota 2 beta/game/dota", "10/21 19:39:10 [All] Вася: го рошан",
         "Waiting for the Dota 2 console log to appear; meanwhile the screen is read once the "
         "game window is open",
         "Following the Dota 2 console log; the screen is read too once the game window is open"},
        {GameId::cs2, common / "Counter-Strike Global Offensive/game/csgo",
         "10/21 19:39:10.123 [ALL] Вася: го рошан",
         "Waiting for the Counter-Strike 2 console log to appear; meanwhile the screen is read "
         "once the game window is open",
         "Following the Counter-Strike 2 console log; the screen is read too once the game "
         "window is open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(enum_word(c.game)));
        fs::create_directories(c.folder);
        configure(c.game, SourceMode::auto_, std::nullopt);
        ASSERT_TRUE(pipeline_start(*state, c.game));
        const PipelineStatus started = pipeline_status_snapshot(*state);
        EXPECT_EQ(started.sources, "ocr+log");
        EXPECT_EQ(started.log_path, (c.folder / "console.log").string());
        EXPECT_TRUE(
            wait_until([&] { return pipeline_status_snapshot(*state).message == c.waiting; }, 30s))
            << pipeline_status_snapshot(*state).message.value_or("(none)");

        std::ofstream(c.folder / "console.log") << c.chat << "\n";
        ASSERT_TRUE(wait_until([&] { return feed_list(*state).size() == 1; }, 30s));
        EXPECT_EQ(feed_list(*state)[0].text, "го рошан");
        EXPECT_EQ(feed_list(*state)[0].source, "log");
        EXPECT_TRUE(wait_until(
            [&] { return pipeline_status_snapshot(*state).message == c.following; }, 30s))
            << pipeline_status_snapshot(*state).message.value_or("(none)");
        pipeline_stop(*state);
        state->feed.lock()->clear();
        state->recent_lines.lock()->clear();
    }
}

// A FIFO configured as the console log: the start reads nothing from it (no writer is waited
// for), and the log thread waits for a log as it does for a missing one: the regular file that
// takes the FIFO's name is followed from its start.
TEST_F(PipelineTest, AFifoAsTheConsoleLogIsWaitedOutUntilAFileTakesItsName) {
    const fs::path fifo = dir.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    configure(GameId::dota2, SourceMode::log, fifo);
    auto started = std::async(std::launch::async, [&] { return pipeline_start(*state, GameId::dota2); });
    if (started.wait_for(20s) != std::future_status::ready) {
        // Let a start that waits for a writer go, so that the test ends.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ::close(writer);
        FAIL() << "the start waited for a writer of the FIFO";
    }
    ASSERT_TRUE(started.get());
    ASSERT_TRUE(wait_until([] { return pipeline_threads().size() == 1; }, 30s));

    const fs::path written = dir.path() / "written.log";
    std::ofstream(written) << "10/21 19:39:10 [All] Вася: го рошан\n";
    fs::rename(written, fifo);
    ASSERT_TRUE(wait_until([&] { return feed_list(*state).size() == 1; }, 30s));
    EXPECT_EQ(feed_list(*state)[0].text, "го рошан");
    append(fifo, "10/21 19:39:12 [Allies] Pablo: vamos equipo\n");
    ASSERT_TRUE(wait_until([&] { return feed_list(*state).size() == 2; }, 30s));
    EXPECT_EQ(feed_list(*state)[1].text, "vamos equipo");
    EXPECT_THAT(drain(), Not(Contains(HasSubstr(R"({"type":"toast","level":"error")"))));
    EXPECT_THAT(pipeline_threads(), ElementsAre("quillmar-log"));
}

TEST_F(PipelineTest, DetectedNamesReplaceOnlyNamesThePlayerDidNotType) {
    struct Case {
        std::optional<std::string> my_name;
        std::optional<std::string> detected;
        std::string found;
        std::optional<std::string> after;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, " Nightfall ", "Nightfall"},
        {"Typed", std::nullopt, "Nightfall", "Typed"},          // typed by the player
        {"Old", "Old", "Nightfall", "Nightfall"},               // detected before
        {" Old ", "Old", "Nightfall", "Nightfall"},             // compared trimmed
        {"Old", "Old", "  ", "Old"},                            // a blank name replaces nothing
        {"Nightfall", std::nullopt, "Nightfall", "Nightfall"},  // the same name
    };
    for (const Case& c : cases) {
        {
            auto settings = state->config.lock();
            settings->games[GameId::cs2].my_name = c.my_name;
            settings->games[GameId::cs2].detected_name = c.detected;
        }
        drain();
        player_name_update(*state, GameId::cs2, c.found);
        EXPECT_EQ(state->config.lock()->games[GameId::cs2].my_name, c.after) << c.found;
        const bool toast = c.after != c.my_name;
        EXPECT_EQ(std::ranges::count_if(drain(),
                                        [](const std::string& e) {
                                            return e.starts_with(R"({"type":"toast","level":"ok")");
                                        }),
                  toast ? 1 : 0)
            << c.found;
    }
}

// The saves of the settings file, counted as they land (each one is a file moved over
// config.json).
class SaveCounter {
  public:
    explicit SaveCounter(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        fs::create_directories(folder);
        EXPECT_GE(::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO), 0);
    }
    ~SaveCounter() { ::close(fd_); }
    int count() {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) return saves_;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::string_view(event->name) == "config.json") ++saves_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    int fd_;
    int saves_ = 0;
};

// A log that names the player on line after line saves the settings only when the name
// changes: once when it is first found, not when it is the name the player typed, once more
// for a new name.
TEST_F(PipelineTest, ALogNamingThePlayerSavesTheSettingsOnlyWhenTheNameChanges) {
    struct Case {
        std::optional<std::string> typed;
        std::string named;
        int saves;
    };
    const Case cases[] = {
        {std::nullopt, "Nightfall", 1},
        {"Nightfall", "Nightfall", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.value_or("(none)"));
        std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";
        configure(GameId::dota2, SourceMode::log, log);
        state->config.lock()->games[GameId::dota2].my_name = c.typed;
        ASSERT_TRUE(pipeline_start(*state, GameId::dota2));
        SaveCounter saves(dir.path() / "data");
        std::string lines;
        for (int i = 0; i < 2000; ++i)
            lines +=
                fmt::format("10/21 19:40:{:02} [Client] Connected as pipe '{}'\n", i % 60, c.named);
        append(log, lines + "10/21 19:41:00 [All] Вася: го рошан\n");
        ASSERT_TRUE(wait_until([&] { return feed_list(*state).size() == 1; }, 30s));
        EXPECT_EQ(state->config.lock()->games[GameId::dota2].my_name, c.named);
        EXPECT_EQ(saves.count(), c.saves);

        append(log, lines + "10/21 19:42:00 NetChan Daybreak @ 10.0.0.1:27015\n" +
                        "10/21 19:42:01 [All] Pablo: vamos equipo\n");
        ASSERT_TRUE(wait_until([&] { return feed_list(*state).size() == 2; }, 30s));
        EXPECT_EQ(state->config.lock()->games[GameId::dota2].my_name, "Daybreak");
        EXPECT_EQ(saves.count(), c.saves + 1);
        pipeline_stop(*state);
        state->config.lock()->games.clear();
        state->feed.lock()->clear();
        state->recent_lines.lock()->clear();
    }
}

TEST_F(PipelineTest, PhaseChangesSendOneNoticeAndTheDraftForgetsTheMatch) {
    screen_phase_set(*state, GameId::lol, ScreenPhase::playing);  // the phase it is in
    EXPECT_THAT(drain(), IsEmpty());
    state->speaker_colors.lock()->push_back({Rgb{1, 2, 3}, {{"Bob", 1}}});
    screen_phase_set(*state, GameId::lol, ScreenPhase::draft);
    EXPECT_TRUE(state->speaker_colors.lock()->empty());
    EXPECT_THAT(
        drain(),
        ElementsAre(
            R"({"type":"notice","text":"Hero pick: translating the chat below","ms":3000})"));
}

class DemoTest : public PipelineTest {
  protected:
    Runtime runtime;
    DemoTest() { *state->task_executor.lock() = runtime.tasks(); }
    ~DemoTest() override { *state->task_executor.lock() = std::nullopt; }
};

TEST_F(DemoTest, DemoLinesReachTheFeedWithTheirColoursAndARepeatIsDropped) {
    state->config.lock()->game = GameId::dota2;
    demo_feed_start(*state);
    demo_feed_start(*state);  // runs beside the first; its lines are duplicates
    ASSERT_TRUE(wait_until([&] { return feed_list(*state).size() == 4; }, 30s));
    std::this_thread::sleep_for(1s);
    const auto items = feed_list(*state);
    ASSERT_EQ(items.size(), 4u);
    const auto table = demo_lines(GameId::dota2);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].source, "demo");
        EXPECT_EQ(items[i].text, table[i].text);
        EXPECT_EQ(items[i].color, table[i].color);
        EXPECT_EQ(items[i].channel, i == 1 ? ChatChannel::all : ChatChannel::team);
    }
    EXPECT_FALSE(demo_lines(GameId::cs2)[0].color);
}

}  // namespace
}  // namespace quillmar::desktop

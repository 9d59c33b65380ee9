// The pipeline harness as a child process, reading a console log that this test appends to
// every 100 ms, as a game would.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

// Declared at global scope to name the C library's variable; inside the unnamed namespace it would
// be a different one.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The harness with its stdin and stdout on pipes; every stdout line is kept as JSON.
class Harness {
  public:
    // Spawns the child, then starts the thread that collects its output. Failures are recorded
    // with EXPECT because ASSERT returns from the function, which a constructor does not allow.
    explicit Harness(const std::vector<std::string>& args, const fs::path& home) {
        int in[2], out[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child. A child holding the write end
        // of its own stdin would never see end of input.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 and 1 survive
        // into the harness.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv_text{QUILLMAR_PIPELINE_HARNESS};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        // Holds pointers into argv_text, which must not grow from here on, since a reallocation
        // could move the strings.
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // No Steam folder under this home.
        std::vector<std::string> env_text{"HOME=" + home.string(), "SPDLOG_LEVEL=off"};
        // The inherited HOME and SPDLOG_LEVEL are left out so that each name appears once, with
        // the value set above.
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("HOME=") &&
                !std::string_view(*e).starts_with("SPDLOG_LEVEL="))
                env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        // The child's pipe ends are closed here next. While the parent held out[1] open, the
        // reader would never get end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::jthread([this, fd = out[0]] {
            std::string pending;
            char buffer[4096];
            // A read may end in the middle of a line or bring several. Complete lines are cut off
            // the front of `pending`, and the rest waits for the next chunk.
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto nl = pending.find('\n'); nl != std::string::npos;
                     nl = pending.find('\n')) {
                    std::lock_guard lock(mutex_);
                    // The harness must print only JSON on stdout: parse throws on anything else,
                    // and an exception leaving this thread ends the test process.
                    lines_.push_back(nlohmann::json::parse(pending.substr(0, nl)));
                    pending.erase(0, nl + 1);
                    changed_.notify_all();
                }
            }
            ::close(fd);
        });
    }
    // Closing stdin gives the child end of input, and waitpid then blocks without a timeout until
    // it exits. Only afterwards are the members destroyed, which joins the reader.
    ~Harness() {
        if (stdin_ >= 0) ::close(stdin_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }

    void send(std::string_view command) {
        const std::string line = std::string(command) + "\n";
        EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Waits until `done` holds for the lines received so far.
    bool wait(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
              std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // `done` runs with the mutex held, so it must use the lines passed to it and not call
        // lines(), which would lock again. It is tested before the first sleep, so lines that have
        // already arrived count. False means the timeout passed.
        return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
    }
    // Returns a copy, so callers can go through it while the reader keeps adding.
    std::vector<nlohmann::json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Sends `command` and waits for its {"done": ...} line; its "ms".
    std::int64_t run(std::string_view command) {
        send(command);
        // Stays -1 if no answer comes in time; 0 is a valid result. The search covers all lines so
        // far, so an earlier answer to the same command matches too.
        std::int64_t ms = -1;
        EXPECT_TRUE(wait([&](const auto& lines) {
            for (const auto& l : lines)
                if (l.value("done", "") == command) ms = l["ms"];
            return ms >= 0;
        })) << command;
        return ms;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
    // Declared last so that it is destroyed, and joined, first, while the mutex and the lines it
    // uses still exist.
    std::jthread reader_;
};

std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& lines,
                                    std::string_view type) {
    std::vector<nlohmann::json> out;
    // Lines without a "type", such as the answers to commands, read as "" and are dropped. The
    // order is kept.
    for (const auto& l : lines)
        if (l.value("type", "") == type) out.push_back(l);
    return out;
}

struct LogCase;
void PrintTo(const LogCase& c, std::ostream* out);

struct LogCase {
    std::string game;
    std::vector<std::string> log_lines;   // appended one every 100 ms
    std::vector<std::string> chat_texts;  // the texts of the `line` events, in order
    std::vector<std::string> notices;     // the phase notices, in order
};

// GoogleTest finds this through the namespace of LogCase and prints "dota2" in failure messages
// instead of the raw bytes.
void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.game;
}

class HarnessLogMode : public ::testing::TestWithParam<LogCase> {};

TEST_P(HarnessLogMode, LinesInFileOrderOneNoticePerPhaseChangeAndAQuickStop) {
    const LogCase& c = GetParam();
    quillmar::test::TempDir dir{"quillmar-harness"};
    // The harness gets this folder as --home, while its HOME variable is the parent folder.
    const fs::path home = dir.path() / "data";
    fs::create_directories(home);
    std::ofstream(home / "config.json")
        << R"({"version":6,"ui_lang":"en","user_lang":"zh","overlay":{"enabled":false}})";
    const fs::path log = dir.path() / "console.log";
    // Written before the harness starts; neither expected list has an entry for it.
    std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";

    Harness harness(
        {"--home", home.string(), "--game", c.game, "--source", "log", "--log", log.string()},
        dir.path());
    // It starts on its own.
    ASSERT_TRUE(harness.wait([](const auto& lines) {
        // Waits for both the answer and a status, without assuming which comes first.
        return std::ranges::any_of(lines,
                                   [](const auto& l) { return l.value("done", "") == "start"; }) &&
               !of_type(lines, "status").empty();
    }));
    const auto first = harness.lines();
    ASSERT_EQ(of_type(first, "status").size(), 1u);
    EXPECT_EQ(of_type(first, "status")[0]["status"]["sources"], "log");

    for (const std::string& line : c.log_lines) {
        // Opened and closed for every line, so each one is on disk before the pause.
        std::ofstream(log, std::ios::app) << line << "\n";
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(harness.wait([&](const auto& lines) {
        // At least, not exactly: a surplus line should show up in the comparison below, not as a
        // timeout here.
        return of_type(lines, "line").size() >= c.chat_texts.size();
    })) << of_type(harness.lines(), "line").size();
    std::this_thread::sleep_for(300ms);  // nothing more may come

    std::vector<std::string> texts, notices;
    for (const auto& l : of_type(harness.lines(), "line")) texts.push_back(l["item"]["text"]);
    for (const auto& l : of_type(harness.lines(), "notice")) notices.push_back(l["text"]);
    EXPECT_EQ(texts, c.chat_texts);
    EXPECT_EQ(notices, c.notices);

    // A timeout returns -1, which is also below 200, but run() has then already recorded a
    // failure.
    EXPECT_LT(harness.run("stop"), 200);
    EXPECT_TRUE(harness.wait([](const auto& lines) {
        const auto statuses = of_type(lines, "status");
        // One status from the start and one from the stop. The second may arrive after the answer
        // to the command, hence the wait.
        return statuses.size() == 2 && statuses.back()["status"]["running"] == false;
    }));
}

// In the dota2 case five state lines give only three notices, because neighbouring states can
// share a phase, and "Damage dealt: 1234" is no chat although it looks like a name and a text. The
// cs2 case expects no notice for its state change, and its last chat line must be read without a
// timestamp. The game name becomes the test's suffix, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Games, HarnessLogMode,
    ::testing::Values(
        LogCase{"dota2",
                {"10/21 19:38:06 ChangeGameState: DOTA_GAMERULES_STATE_HERO_SELECTION",
                 "10/21 19:39:10 [All] Nightfall: glhf everyone, have a good game",
                 "10/21 19:39:12 [All] Вася Пупкин: удачи всем ребята",
                 "10/21 19:39:13 ChangeGameState: DOTA_GAMERULES_STATE_STRATEGY_TIME",
                 "10/21 19:40:00 ChangeGameState: DOTA_GAMERULES_STATE_PRE_GAME",
                 "10/21 19:40:01 [Allies] Mid or feed: two minutes to the rune",
                 "10/21 19:40:02 ChangeGameState: DOTA_GAMERULES_STATE_GAME_IN_PROGRESS",
                 "10/21 19:40:05 Damage dealt: 1234",
                 "10/21 19:50:00 ChangeGameUIState: A -> DOTA_GAME_UI_STATE_DASHBOARD",
                 "10/21 19:50:02 [All] Pablo: vamos equipo, otra partida"},
                {"glhf everyone, have a good game", "удачи всем ребята", "two minutes to the rune",
                 "vamos equipo, otra partida"},
                {"Hero pick: translating the chat below", "Match started: translating in-game chat",
                 "Main menu: translating the chat below"}},
        LogCase{"cs2",
                {"10/21 20:01:02 [ALL] s1mple fan: good luck have fun all",
                 "10/21 20:01:05 [CT] Bob: rotating to site B right now",
                 "ChangeGameUIState: CSGO_GAME_UI_STATE_LOADINGSCREEN -> CSGO_GAME_UI_STATE_INGAME",
                 "[ALL] Вася: изи катка пацаны"},
                {"good luck have fun all", "rotating to site B right now", "изи катка пацаны"},
                {}}),
    [](const auto& info) { return info.param.game; });

}  // namespace

// Following a growing console log in a temporary folder (its holes, over-long lines and FIFOs
// included), and the Dota 2 signals.
#include "quillmar/core/chat/logtail.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "quillmar/core/support/file.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace quillmar {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Runs a shell script with `arg` as $1; its exit status.
int run_sh(const std::string& script, const std::string& arg) {
    const char* const argv[] = {"sh", "-c", script.c_str(), "sh", arg.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class LogTailTest : public ::testing::Test {
  protected:
    void append(std::string_view bytes) {
        std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
    }
    void rewrite(std::string_view bytes) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }
    LogTail open() {
        auto tail = log_tail_open(path_);
        EXPECT_TRUE(tail) << tail.error().message();
        return tail ? *tail : LogTail{};
    }
    static Lines poll(LogTail& tail) {
        auto lines = log_tail_poll(tail);
        EXPECT_TRUE(lines) << lines.error().message();
        return lines ? *lines : Lines{};
    }

    test::TempDir dir_{"quillmar-logtail"};
    fs::path path_ = dir_.path() / "console.log";
};

// A writer outside the program, a line every 10 ms, each written in two pieces (LF and CR LF
// alternating), while the tail polls: every line arrives once, whole and in order. Then the
// file is cut and written again, and the tail reads it from its start.
TEST_F(LogTailTest, FollowsAShellWriterThenRereadsATruncatedFile) {
    append("written before the tail opened\n");
    LogTail tail = open();

    const std::string script =
        "for i in $(seq 1 200); do printf 'line %03d ' \"$i\" >> \"$1\"; sleep 0.005; "
        "if [ $((i % 2)) -eq 0 ]; then printf 'сообщение\\r\\n' >> \"$1\"; "
        "else printf 'сообщение\\n' >> \"$1\"; fi; sleep 0.005; done";
    std::atomic<int> status = -2;
    std::thread writer([&] { status = run_sh(script, path_.string()); });
    Lines got;
    while (status == -2) {
        for (auto& line : poll(tail)) got.push_back(std::move(line));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    writer.join();
    ASSERT_EQ(status, 0);
    for (auto& line : poll(tail)) got.push_back(std::move(line));

    ASSERT_EQ(got.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        char expected[32];
        std::snprintf(expected, sizeof expected, "line %03d ", i + 1);
        EXPECT_EQ(got[i], std::string(expected) + "сообщение") << i;
    }
    EXPECT_TRUE(tail.pending.empty());

    ASSERT_EQ(run_sh(": > \"$1\"; printf 'after the cut\\n' >> \"$1\"", path_.string()), 0);
    EXPECT_EQ(poll(tail), (Lines{"after the cut"}));
    EXPECT_EQ(tail.offset, fs::file_size(path_));
}

TEST_F(LogTailTest, CutsLinesAtLineFeeds) {
    append("old\n");
    LogTail tail = open();
    EXPECT_EQ(tail.offset, 4u);
    EXPECT_EQ(poll(tail), Lines{});

    append("crlf\r\nlf\ninner\rcr\n\n\r\n");
    EXPECT_EQ(poll(tail), (Lines{"crlf", "lf", "inner\rcr", "", ""}));

    // A line, and a character, split across two polls.
    append("hal");
    EXPECT_EQ(poll(tail), Lines{});
    append("f \xD0");
    EXPECT_EQ(poll(tail), Lines{});
    append("\x96\r");
    EXPECT_EQ(poll(tail), Lines{});
    append("\n");
    EXPECT_EQ(poll(tail), Lines{"half Ж"});

    append("bad \xFF\xC3 bytes\n");
    EXPECT_EQ(poll(tail), Lines{"bad \uFFFD\uFFFD bytes"});
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Polls until the tail has caught up with the file; every line and the number of polls.
std::pair<Lines, int> poll_to_end(LogTail& tail) {
    Lines got;
    int polls = 0;
    do {
        auto lines = log_tail_poll(tail);
        EXPECT_TRUE(lines) << lines.error().message();
        if (!lines) break;
        for (auto& line : *lines) got.push_back(std::move(line));
        ++polls;
    } while (tail.behind && polls < 10000);
    return {got, polls};
}

// A line longer than the cap comes out cut to it once its newline arrives, however many
// polls it took; the cut steps back to a character boundary, and the rest of the line never
// comes out as a line of its own.
TEST_F(LogTailTest, CutsAnOverlongLineOnACharacterBoundary) {
    rewrite("");
    LogTail tail = open();
    append(std::string(kLogTailMaxPending, 'k'));  // at the cap: whole
    EXPECT_EQ(poll(tail), Lines{});
    append("\n");
    EXPECT_EQ(poll(tail), Lines{std::string(kLogTailMaxPending, 'k')});

    // One byte, then two-byte characters: the cap falls inside the last one.
    append("x" + repeat("я", kLogTailMaxPending / 2));
    EXPECT_EQ(poll(tail), Lines{});
    EXPECT_LE(tail.pending.size(), kLogTailMaxPending);
    append(repeat("я", 1000) + "\r\nnext\n");
    EXPECT_EQ(poll(tail), (Lines{"x" + repeat("я", kLogTailMaxPending / 2 - 1), "next"}));

    // Three megabytes of one chat line, written at once, read over several polls.
    const std::string start = "10/21 19:39:10 [All] Spammer: ";
    append(start + std::string(3 * kLogTailPollBytes, 'a') + "\nafter\n");
    const auto [lines, polls] = poll_to_end(tail);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], start + std::string(kLogTailMaxPending - start.size(), 'a'));
    EXPECT_EQ(lines[1], "after");
    EXPECT_GE(polls, 3);
}

// A hole (the file made longer without writing, as `truncate -s +1G` does) is stepped over
// without reading it; NUL bytes written for real are read in bounded polls and left out; the
// line after either comes out whole.
TEST_F(LogTailTest, StepsOverHolesAndLeavesOutNulBytes) {
    append("before\n");
    LogTail tail = open();
    fs::resize_file(path_, fs::file_size(path_) + (std::uint64_t{1} << 30));
    append("after the hole\n");
    EXPECT_EQ(poll(tail), Lines{"after the hole"});
    EXPECT_FALSE(tail.behind);
    EXPECT_EQ(tail.offset, fs::file_size(path_));

    using namespace std::string_literals;
    append(std::string(3 * kLogTailPollBytes, '\0') + "after\0the zeros\n"s);
    const auto [lines, polls] = poll_to_end(tail);
    EXPECT_EQ(lines, Lines{"afterthe zeros"});
    EXPECT_GE(polls, 3);
    EXPECT_TRUE(tail.pending.empty());
}

// Opens the write end of `fifo` now and then until `done`, so that a reader that did block on
// it is let go (and the test fails instead of hanging).
class FifoRelease {
  public:
    explicit FifoRelease(fs::path fifo)
        : thread_([fifo = std::move(fifo)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(500));
                  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) ::close(fd);
              }
          }) {}

  private:
    std::jthread thread_;
};

// A FIFO, or a folder, under the log's name is never read and nothing waits for a writer:
// the tail waits as for a missing log and reads the regular file that takes the name from its
// start. A followed log replaced by a FIFO is waited for in the same way.
TEST_F(LogTailTest, AFifoOrAFolderIsWaitedOutUntilAFileTakesItsName) {
    const fs::path fifo = dir_.path() / "fifo.log";
    const fs::path folder = dir_.path() / "folder.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(folder);
    const FifoRelease release(fifo);
    for (const fs::path& path : {fifo, folder}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(log_read_tail(path, 4096), std::nullopt);
        EXPECT_EQ(console_log_player_name(path, 4096), std::nullopt);
        EXPECT_EQ(console_log_game_phase(path, 4096), LogPhaseScan{});
        auto opened = log_tail_open(path);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->offset, 0u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(poll(*opened), Lines{});

        fs::remove(path);
        std::ofstream(path) << "first\nsecond\n";
        EXPECT_EQ(poll(*opened), (Lines{"first", "second"}));
        std::ofstream(path, std::ios::app) << "third\n";
        EXPECT_EQ(poll(*opened), Lines{"third"});
    }

    append("line\n");
    LogTail tail = open();
    fs::remove(path_);
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    const FifoRelease release_log(path_);
    EXPECT_EQ(poll(tail), Lines{});
    EXPECT_EQ(tail.offset, 5u);
    fs::remove(path_);
    rewrite("next\nback\n");
    EXPECT_EQ(poll(tail), (Lines{"next", "back"}));
}

TEST_F(LogTailTest, TruncationDeletionAndReturn) {
    append("0123456789\n");
    LogTail tail = open();

    rewrite("short\n");  // shorter: read from the start
    EXPECT_EQ(poll(tail), Lines{"short"});

    // Gone: no lines, no error, offset kept; the same file back under the name: read on
    // from the offset.
    append("part");
    const fs::path aside = dir_.path() / "aside.log";
    fs::rename(path_, aside);
    EXPECT_EQ(poll(tail), Lines{});
    EXPECT_EQ(tail.offset, 6u);
    std::ofstream(aside, std::ios::app) << " of the same file\n";
    fs::rename(aside, path_);
    EXPECT_EQ(poll(tail), Lines{"part of the same file"});

    // Missing at the start: the file that comes is read whole.
    auto missing = log_tail_open(dir_.path() / "none.log");
    ASSERT_TRUE(missing);
    EXPECT_EQ(poll(*missing), Lines{});
    std::ofstream(dir_.path() / "none.log") << "new\n";
    EXPECT_EQ(poll(*missing), Lines{"new"});

    // A path through a file can never hold a log.
    const auto through_file = log_tail_open(path_ / "console.log");
    ASSERT_FALSE(through_file);
    EXPECT_EQ(through_file.error(), std::errc::not_a_directory);
}

// A game rewrites its log when it starts, between two polls, in whichever way its writer
// does: whatever the new file's length, its lines are read from its start, each once. The
// new file's bytes before the old offset differ from the old one's, as a real log's time
// stamps do; a file deleted and written again may even get the old inode back.
TEST_F(LogTailTest, AReplacedOrRewrittenLogIsReadFromItsStart) {
    const std::string old_log =
        "10/21 19:00:00 Host_NewGame on map dota\n"
        "10/21 19:00:01 [All] Old: a line read before\n";
    const std::string first =
        "10/21 20:15:00 [All] Вася: го рошан, у них нет байбека, идём все вместе\n";
    const std::string second = "10/21 20:15:01 [Allies] Pablo: vamos equipo, al medio\n";
    ASSERT_GT(first.size(), old_log.size());
    struct Case {
        std::string_view name;
        std::function<void()> change;
        Lines lines;
    };
    const Case cases[] = {
        {"replaced by a longer file",
         [&] {
             const fs::path next = dir_.path() / "next.log";
             std::ofstream(next, std::ios::binary) << first << second;
             fs::rename(next, path_);
         },
         {first.substr(0, first.size() - 1), second.substr(0, second.size() - 1)}},
        {"truncated, then one line longer than the old position",
         [&] { rewrite(first); },
         {first.substr(0, first.size() - 1)}},
        {"deleted, then written again",
         [&] {
             fs::remove(path_);
             rewrite(second + first);
         },
         {second.substr(0, second.size() - 1), first.substr(0, first.size() - 1)}},
        {"rewritten in place to the same length, later",
         [&] {
             const auto modified = fs::last_write_time(path_);
             std::string same = old_log;
             same.replace(same.find("Old"), 3, "New");
             rewrite(same);
             fs::last_write_time(path_, modified + std::chrono::seconds(1));
         },
         {"10/21 19:00:00 Host_NewGame on map dota",
          "10/21 19:00:01 [All] New: a line read before"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rewrite(old_log.substr(0, 40));
        LogTail tail = open();
        append(old_log.substr(40));
        ASSERT_EQ(poll(tail), Lines{"10/21 19:00:01 [All] Old: a line read before"});
        c.change();
        EXPECT_EQ(poll(tail), c.lines);
        EXPECT_EQ(poll(tail), Lines{});
        append("10/21 20:15:02 [All] after\n");
        EXPECT_EQ(poll(tail), Lines{"10/21 20:15:02 [All] after"});
        fs::remove(path_);
    }
}

// What is not a rewrite stays read once: a file grown without a change to what was read, a
// file touched without a change, and a hole stepped over that the writer fills later.
TEST_F(LogTailTest, AppendsTouchesAndAFilledHoleAreNoRewrite) {
    append("one\n");
    LogTail tail = open();
    append("two\n");
    EXPECT_EQ(poll(tail), Lines{"two"});
    fs::last_write_time(path_, fs::last_write_time(path_) + std::chrono::seconds(1));
    EXPECT_EQ(poll(tail), Lines{});

    fs::resize_file(path_, fs::file_size(path_) + 100);
    EXPECT_EQ(poll(tail), Lines{});
    EXPECT_EQ(tail.offset, 108u);
    {
        std::fstream file(path_, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(8);
        file << "filled in";
    }
    append("three\n");
    EXPECT_EQ(poll(tail), Lines{"three"});
}

TEST(LogSignals, PlayerName) {
    const std::string forty(40, 'n');
    const std::string cyrillic40 = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "ж";
        return s;
    }();
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"[Client] Connected as pipe '  Nightfall  ' ok", "Nightfall"},
        {"pipe '" + forty + "'", forty},
        {"pipe '" + forty + "n'", std::nullopt},    // 41 characters
        {"pipe '" + cyrillic40 + "'", cyrillic40},  // counted in characters
        {"pipe ''", std::nullopt},
        {"pipe ' \u3000 '", std::nullopt},                          // blank once trimmed
        {"NetChan Dr Strange @ 10.0.0.1:27015 @ x", "Dr Strange"},  // the shortest text
        {"NetChan  Spaced @", std::nullopt},                        // must start with a non-blank
        {"NetChan " + forty + " @", forty},
        {"NetChan " + forty + "n @", std::nullopt},
        {"pipe 'CLIENT'", std::nullopt},
        {"NetChan Server @", std::nullopt},
        {"pipe 'unknown'", std::nullopt},
        {"pipe 'LoopBack'", std::nullopt},
        {"pipe '#guest'", std::nullopt},
        {"pipe 'client2'", "client2"},
        {"no name here", std::nullopt},
    };
    for (const auto& [line, name] : cases) EXPECT_EQ(log_line_player_name(line), name) << line;
}

TEST(LogSignals, UiStateAndGameRules) {
    const std::pair<std::string_view, std::optional<LogUiState>> ui[] = {
        {"ChangeGameUIState: DOTA_GAME_UI_STATE_LOADING_SCREEN -> DOTA_GAME_UI_STATE_DASHBOARD",
         LogUiState::dashboard},
        {"x ChangeGameUIState: A ->  DOTA_GAME_UI_DOTA_INGAME \r", LogUiState::in_game},
        {"ChangeGameUIState: A -> DOTA_GAME_UI_STATE_DASHBOARD_EXTRA", LogUiState::dashboard},
        {"ChangeGameUIState: A -> DOTA_GAME_UI_STATE_LOADING_SCREEN", std::nullopt},
        {"ChangeGameUIState: DOTA_GAME_UI_STATE_DASHBOARD", std::nullopt},  // no "->"
        {"ChangeGameUIState: A -> B -> DOTA_GAME_UI_STATE_DASHBOARD", std::nullopt},
        {"DOTA_GAME_UI_STATE_DASHBOARD", std::nullopt},
    };
    for (const auto& [line, state] : ui) EXPECT_EQ(log_line_ui_state(line), state) << line;

    const std::pair<std::string_view, std::optional<ScreenPhase>> rules[] = {
        {"ChangeGameState: DOTA_GAMERULES_STATE_PRE_GAME", ScreenPhase::playing},
        {"DOTA_GAMERULES_STATE_PRE_GAME2", ScreenPhase::playing},  // a digit ends the word
        {"DOTA_GAMERULES_STATE_POST_GAMEx", ScreenPhase::playing},
        {"DOTA_GAMERULES_STATE_GAME_IN_PROGRESS", ScreenPhase::playing},
        {"DOTA_GAMERULES_STATE_WAIT_FOR_MAP_TO_LOAD", ScreenPhase::playing},
        {"DOTA_GAMERULES_STATE_STRATEGY_TIME", ScreenPhase::draft},
        {"DOTA_GAMERULES_STATE_TEAM_SHOWCASE", ScreenPhase::draft},
        {"DOTA_GAMERULES_STATE_HERO_SELECTION ", ScreenPhase::draft},
        {"DOTA_GAMERULES_STATE_WAIT_FOR_PLAYERS_TO_LOAD", ScreenPhase::draft},
        {"DOTA_GAMERULES_STATE_HERO_SELECTION_X", std::nullopt},  // whole words only
        {"DOTA_GAMERULES_STATE_DISCONNECT", std::nullopt},
        {"DOTA_GAMERULES_STATE_", std::nullopt},
        {"dota_gamerules_state_pre_game", std::nullopt},
    };
    for (const auto& [line, phase] : rules)
        EXPECT_EQ(log_line_game_rules_phase(line), phase) << line;
}

class LogScanTest : public LogTailTest {};

TEST_F(LogScanTest, TailScansReadTheEndOfTheLog) {
    // Missing file: the empty scan and no name.
    EXPECT_EQ(console_log_game_phase(path_, 4194304), LogPhaseScan{});
    EXPECT_EQ(console_log_player_name(path_, 4194304), std::nullopt);
    EXPECT_EQ(log_read_tail(path_, 10), std::nullopt);

    append("10/21 19:38:02 Host_NewGame on map dota\n");
    EXPECT_EQ(console_log_player_name(path_, 4194304), std::nullopt);
    EXPECT_EQ(console_log_game_phase(path_, 4194304), LogPhaseScan{});

    const std::string first = "10/21 19:38:03 [Client] pipe 'First'\r\n";
    const std::string second = "10/21 19:38:04 NetChan Second @ loopback\n";
    const std::string dashboard =
        "10/21 19:38:05 ChangeGameUIState: X -> DOTA_GAME_UI_STATE_DASHBOARD\n";
    const std::string hero =
        "10/21 19:38:06 ChangeGameState: DOTA_GAMERULES_STATE_HERO_SELECTION\n";
    append(first + second + dashboard + hero);
    EXPECT_EQ(console_log_player_name(path_, 4194304), "First");  // the oldest
    const LogPhaseScan scan = console_log_game_phase(path_, 4194304);
    EXPECT_EQ(scan, (LogPhaseScan{LogUiState::dashboard, true, ScreenPhase::draft}));
    EXPECT_EQ(log_phase_scan_screen_phase(scan), ScreenPhase::menu);

    // Only the last bytes are read; the cut-off first line counts like any other.
    EXPECT_EQ(log_read_tail(path_, hero.size() + 3), "RD\n" + hero);
    const std::size_t after_second = dashboard.size() + hero.size();
    EXPECT_EQ(console_log_player_name(path_, second.size() + after_second), "Second");
    EXPECT_EQ(console_log_player_name(path_, std::string("ond @ loopback\n").size() + after_second),
              std::nullopt);
    EXPECT_EQ(console_log_game_phase(path_, hero.size()),
              (LogPhaseScan{LogUiState::in_game, true, ScreenPhase::draft}));
    EXPECT_EQ(log_read_tail(path_, 0), "");

    append("10/21 19:38:07 ChangeGameUIState: X -> DOTA_GAME_UI_DOTA_INGAME\n");
    EXPECT_EQ(log_phase_scan_screen_phase(console_log_game_phase(path_, 4194304)),
              ScreenPhase::draft);
    append("10/21 19:38:08 DOTA_GAMERULES_STATE_GAME_IN_PROGRESS\n");
    EXPECT_EQ(log_phase_scan_screen_phase(console_log_game_phase(path_, 4194304)),
              ScreenPhase::playing);
}

// Another player types text that looks like a signal: it is a chat message and changes
// neither the player's name nor the screen.
TEST_F(LogScanTest, ChatLinesThatImitateSignalsChangeNothing) {
    const std::string_view imitations[] = {
        "10/21 19:39:10 [All] Mallory: pipe 'Mallory'",
        "10/21 19:39:11 [Allies] Mallory: NetChan Mallory @ 1.2.3.4",
        "10/21 19:39:12 [All] Mallory: ChangeGameUIState: X -> DOTA_GAME_UI_STATE_DASHBOARD",
        "10/21 19:39:13 [Allies] Mallory: DOTA_GAMERULES_STATE_HERO_SELECTION",
    };
    for (const std::string_view line : imitations) {
        EXPECT_TRUE(log_line_is_chat(line)) << line;
        append(std::string(line) + "\n");
    }
    EXPECT_EQ(console_log_player_name(path_, 4194304), std::nullopt);
    EXPECT_EQ(console_log_game_phase(path_, 4194304), LogPhaseScan{});

    // Real signal lines are never chat, and are found behind the imitations.
    const std::string_view real[] = {
        "10/21 19:40:00 [Client] pipe 'Nightfall'",
        "10/21 19:40:01 NetChan Nightfall @ 10.0.0.1",
        "10/21 19:40:02 ChangeGameUIState: DOTA_GAME_UI_STATE_LOADING_SCREEN -> "
        "DOTA_GAME_UI_DOTA_INGAME",
        "10/21 19:40:03 ChangeGameState: DOTA_GAMERULES_STATE_GAME_IN_PROGRESS",
    };
    for (const std::string_view line : real) {
        EXPECT_FALSE(log_line_is_chat(line)) << line;
        append(std::string(line) + "\n");
    }
    append(std::string(imitations[0]) + "\n");
    EXPECT_EQ(console_log_player_name(path_, 4194304), "Nightfall");
    EXPECT_EQ(console_log_game_phase(path_, 4194304),
              (LogPhaseScan{LogUiState::in_game, true, ScreenPhase::playing}));
}

}  // namespace
}  // namespace quillmar

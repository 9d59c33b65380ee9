/*
 * Checks that session-log lines reach a file on disk while the setting is on, and pins the exact
 * JSON, timestamps and file names. The fixture tests work on one AppState over a temporary folder:
 * they switch the setting, append, then read back what is on disk. File names carry the local time
 * to the second, so these tests work out which names are possible around the append instead of
 * expecting a fixed one. The record tests need no state and pass a fixed instant to the formatting
 * functions.
 */
#include "quillmar/desktop/pipeline/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    if (fs::exists(folder))
        for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
    return out;
}

// The names the next file may get, from now on for `seconds` seconds.
std::set<std::string> names_from_now(int seconds) {
    std::set<std::string> names;
    const auto now = system_clock::now();
    // Starts at the current second, so with 60 names an append has a little over 59 seconds to
    // land on a listed one.
    for (int i = 0; i < seconds; ++i) names.insert(session_log_file_name(now + std::chrono::seconds(i)));
    return names;
}

class SessionLog : public ::testing::Test {
protected:
    // Declared before the state so that it is destroyed after it: the state works inside this
    // folder.
    test::TempDir dir{"quillmar-sessions"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    fs::path sessions = dir.path() / "sessions";

    // The lock is a temporary that lasts to the end of the statement, so it is free again before
    // the next append.
    void set_logging(bool on) { state->config.lock()->log_sessions = on; }
};

TEST_F(SessionLog, OffCreatesNothing) {
    session_log_append(*state, {{"a", 1}});
    EXPECT_FALSE(fs::exists(sessions));
}

TEST_F(SessionLog, LinesGoToOneFileUntilItIsClosed) {
    set_logging(true);
    // The name is taken somewhere between the two clock readings, and a second may tick over in
    // between, so either name is accepted below.
    const auto before = system_clock::now();
    session_log_append(*state, {{"b", 2}, {"a", "x"}});
    session_log_append(*state, {{"n", nullptr}});
    const auto after = system_clock::now();

    const auto files = files_in(sessions);
    ASSERT_EQ(files.size(), 1u);
    const auto name = files[0].filename().string();
    EXPECT_TRUE(name == session_log_file_name(before) || name == session_log_file_name(after)) << name;
    // Keys come out sorted although b was given first. The log is still open here, so each line
    // must reach the file without waiting for the close.
    EXPECT_EQ(slurp(files[0]), "{\"a\":\"x\",\"b\":2}\n{\"n\":null}\n");

    // Turning the setting off stops the appends but keeps the file open.
    set_logging(false);
    session_log_append(*state, {{"dropped", true}});
    EXPECT_EQ(slurp(files[0]), "{\"a\":\"x\",\"b\":2}\n{\"n\":null}\n");
    EXPECT_TRUE(state->session_log.lock()->is_open());
    session_log_close(*state);
    EXPECT_FALSE(state->session_log.lock()->is_open());
}

TEST_F(SessionLog, AFileOfTheSameNameIsAppendedTo) {
    // Stands for a file opened within the same second before the pipeline restarted.
    fs::create_directories(sessions);
    // Each temporary stream is closed at the end of its statement, so the old text is on disk
    // before the append.
    for (const auto& name : names_from_now(60)) std::ofstream(sessions / name) << "earlier\n";
    set_logging(true);
    session_log_append(*state, {{"k", 1}});
    int appended = 0;
    // Adds 1 for a file holding both lines. A truncated file would hold only the new one and not
    // count, and the untouched files still read "earlier".
    for (const auto& f : files_in(sessions)) appended += slurp(f) == "earlier\n{\"k\":1}\n";
    EXPECT_EQ(appended, 1);
}

TEST_F(SessionLog, ASlowDiskDoesNotBlockTheFeedOrTheSettings) {
    // Every name the file can get is a pipe without a reader: opening it for writing
    // blocks inside the append, with the session-log lock held, until a reader comes.
    fs::create_directories(sessions);
    // The list must cover the second in which the thread opens the file: any other name would
    // become an ordinary file and nothing would block.
    const auto names = names_from_now(120);
    for (const auto& name : names) ASSERT_EQ(::mkfifo((sessions / name).c_str(), 0600), 0);
    set_logging(true);

    std::atomic<bool> appended = false;
    std::thread writer([&] {
        session_log_append(*state, {{"slow", true}});
        appended = true;
    });
    // Gives the thread time to reach the blocking open.
    std::this_thread::sleep_for(100ms);

    // These calls must return while the writer is stuck. If one of them needed the session-log
    // lock, the test would hang here, as the readers are opened only further down.
    const auto id = take_next_id(*state);
    feed_push(*state, FeedItem{.id = id, .text = "gg"});
    feed_item_set_translation(*state, id, "good game", "cache", std::chrono::steady_clock::now());
    EXPECT_EQ(feed_list(*state).at(0).translation, "good game");
    state->config.lock()->game = GameId::cs2;
    // EXPECT and not ASSERT: returning early would destroy a thread that is not joined, which ends
    // the process.
    EXPECT_FALSE(appended);  // still stuck on the disk

    std::vector<int> readers;
    // Which pipe the writer chose is unknown, so all get a reader. O_NONBLOCK lets the open return
    // at once even where no writer exists. This must come before the join, which would otherwise
    // wait forever.
    for (const auto& name : names) readers.push_back(::open((sessions / name).c_str(), O_RDONLY | O_NONBLOCK));
    writer.join();
    EXPECT_TRUE(appended);
    std::string got;
    for (int fd : readers) {
        char buf[256];
        // A pipe that had no writer gives 0 and adds nothing; the chosen one gives the 14 bytes of
        // the line.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    // The log is closed while its reader is still open, since writing to a pipe without a reader
    // raises SIGPIPE.
    session_log_close(*state);
    for (int fd : readers) ::close(fd);
    EXPECT_EQ(got, "{\"slow\":true}\n");
}

TEST(SessionLogRecords, IncomingAndOutgoingShapes) {
    const auto at = system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7)) + 21h +
                    45min + 1s + 250ms;
    const SessionIncoming bare{.channel = ChatChannel::unknown, .game = GameId::dota2, .route = "cache",
                               .target = Lang::zh, .text = "gg", .total_ms = 3, .translation = "打得好"};
    // Comparing the whole text pins the sorted keys, null for each unset field, "chat" for an
    // unknown channel, and non-ASCII text left unescaped.
    EXPECT_EQ(json::dump(session_log_incoming(bare, at)),
              R"({"channel":"chat","cost_usd":null,"first_token_ms":null,"game":"dota2","lang":null,"route":"cache",)"
              R"("screen_to_done_ms":null,"source":"chat","speaker":null,"target":"zh","text":"gg","total_ms":3,)"
              R"("translation":"打得好","ts":"2025-03-07T21:45:01.250+00:00"})");

    const SessionIncoming full{.channel = ChatChannel::team, .cost_usd = 0.0025, .first_token_ms = 90,
                               .game = GameId::cs2, .lang = Lang::ru, .route = "gpt-6-luna-fast",
                               .screen_to_done_ms = 700, .speaker = "Vasya", .target = Lang::en,
                               .text = "привет", .total_ms = 400, .translation = "hi"};
    EXPECT_EQ(json::dump(session_log_incoming(full, at)),
              R"({"channel":"team","cost_usd":0.0025,"first_token_ms":90,"game":"cs2","lang":"ru","route":"gpt-6-luna-fast",)"
              R"("screen_to_done_ms":700,"source":"chat","speaker":"Vasya","target":"en","text":"привет","total_ms":400,)"
              R"("translation":"hi","ts":"2025-03-07T21:45:01.250+00:00"})");
    SessionIncoming nan_cost = bare;
    nan_cost.cost_usd = std::nan("");
    // JSON has no NaN. The value is checked before the dump, so the record itself must already
    // hold null.
    EXPECT_TRUE(session_log_incoming(nan_cost, at)["cost_usd"].is_null());

    const SessionOutgoing reply{.channel = ChatChannel::all, .game = GameId::lol, .target = Lang::ko,
                                .text = "gl hf", .translation = "즐겜"};
    EXPECT_EQ(json::dump(session_log_outgoing(reply, at)),
              R"({"channel":"all","game":"lol","source":"outgoing","target":"ko","text":"gl hf","translation":"즐겜",)"
              R"("ts":"2025-03-07T21:45:01.250+00:00"})");
}

TEST(SessionLogRecords, TimestampWritesOnlyTheFractionItNeeds) {
    const auto base = system_clock::time_point(std::chrono::sys_days(std::chrono::year(2024) / 12 / 31)) + 23h +
                      59min + 59s;
    // The fraction takes the shortest of 0, 3, 6 or 9 digits that loses nothing: 250ms gives .250,
    // while 1us needs .000001.
    const struct {
        std::chrono::nanoseconds fraction;
        std::string_view text;
    } cases[] = {
        {0ns, "2024-12-31T23:59:59+00:00"},
        {250ms, "2024-12-31T23:59:59.250+00:00"},
        {1us, "2024-12-31T23:59:59.000001+00:00"},
        {123456us, "2024-12-31T23:59:59.123456+00:00"},
        {1ns, "2024-12-31T23:59:59.000000001+00:00"},
        {999999999ns, "2024-12-31T23:59:59.999999999+00:00"},
    };
    for (const auto& c : cases) {
        // The cast is needed where the clock ticks more coarsely than a nanosecond. The two cases
        // that end in single nanoseconds hold only on a clock with nanosecond ticks.
        EXPECT_EQ(session_log_timestamp(base + std::chrono::duration_cast<system_clock::duration>(c.fraction)),
                  c.text);
    }
}

TEST(SessionLogRecords, FileNameUsesLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    const auto at = system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7)) + 21h +
                    45min + 1s + 999ms;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The 999 ms are cut off, not rounded up to second 02.
    EXPECT_EQ(session_log_file_name(at), "2025-03-07_214501.jsonl");
    ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
    ::tzset();
    // POSIX zone offsets count west as positive, so -3 is east: 21:45:01 plus three hours falls on
    // the next day.
    EXPECT_EQ(session_log_file_name(at), "2025-03-08_004501.jsonl");
    // An unset TZ is not the same as an empty one, so each is restored in its own way for later
    // tests in this process.
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace quillmar::desktop

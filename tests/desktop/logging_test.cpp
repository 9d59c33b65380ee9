/*
 * Checks the daily log file, the level filter and their joint set-up by logging_init. The LogFile
 * tests drive DailyLogFileSink directly with made-up times, because the time stamp of an event
 * decides when the sink moves on to the next UTC day's file. The filter test passes its own
 * environment lookup. The LoggingInitDeathTest cases set up logging in a child process, let it
 * exit, and then read from the parent what it left on disk.
 */
#include "quillmar/desktop/logging.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "quillmar/core/support/thread.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using spdlog::level::level_enum;

// The parts left out are zero, so utc(2026, 3, 2) is exactly midnight, the first instant of that
// UTC day.
system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                             int us = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
           microseconds{us};
}

// Binary mode keeps the bytes as they are, so line ends can be compared exactly. A file that
// cannot be opened gives an empty text, which shows up as a failed comparison and not as an
// exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Directory iteration has no fixed order, so the names are sorted to be comparable with a
// written-out list.
std::vector<std::string> file_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
}

using TempDir = test::TempDir;

// Turns a failed open into an exception, which ends the test with the sink's own error text
// instead of using a sink that is not there.
std::shared_ptr<DailyLogFileSink> open_sink(const fs::path& folder, system_clock::time_point now) {
    auto sink = DailyLogFileSink::open(folder, now);
    if (!sink) throw std::runtime_error(sink.error());
    return *sink;
}

// The target becomes the logger's name, which the sink prints before the message. The time is
// passed in, so lines can be compared to the microsecond.
void write(const std::shared_ptr<DailyLogFileSink>& sink, const char* target, level_enum level,
           system_clock::time_point at, const char* message) {
    spdlog::logger log(target, sink);
    // A new spdlog logger starts at info and would drop the debug and trace lines before they
    // reached the sink.
    log.set_level(level_enum::trace);
    log.log(at, {}, level, message);
}

// Level names are padded on the left to five characters, and lines stand in the order written, not
// in the order of their times: the event stamped at midnight comes third.
TEST(LogFile, WritesTheExactLineForm) {
    TempDir dir;
    const auto t = utc(2026, 3, 1, 18, 4, 5, 123456);
    auto sink = open_sink(dir.path(), t);
    write(sink, "quillmar_desktop::pipeline", level_enum::info, t, "window found title=Dota 2");
    write(sink, "quillmar_win::capture", level_enum::warn, t + microseconds{1}, "slow frame ms=41");
    write(sink, "quillmar_desktop::diagnostics", level_enum::err, utc(2026, 3, 1, 0, 0, 0), "panic: x");
    write(sink, "quillmar_desktop::config", level_enum::debug, utc(2026, 3, 1, 23, 59, 59, 999999), "d");
    write(sink, "quillmar_desktop::config", level_enum::trace, t, "t");

    EXPECT_EQ(sink->current_file(), dir.path() / "quillmar.2026-03-01.log");
    // The sink is still open here, so a line must have reached the file without waiting for a
    // close.
    EXPECT_EQ(read_file(sink->current_file()),
              "2026-03-01T18:04:05.123456Z  INFO quillmar_desktop::pipeline: window found title=Dota 2\n"
              "2026-03-01T18:04:05.123457Z  WARN quillmar_win::capture: slow frame ms=41\n"
              "2026-03-01T00:00:00.000000Z ERROR quillmar_desktop::diagnostics: panic: x\n"
              "2026-03-01T23:59:59.999999Z DEBUG quillmar_desktop::config: d\n"
              "2026-03-01T18:04:05.123456Z TRACE quillmar_desktop::config: t\n");
}

// Each sink lives only for its own statement, like a program run that has ended. The second open
// must append to the day's file and not empty it.
TEST(LogFile, RunsOnOneUtcDayShareAFile) {
    TempDir dir;
    write(open_sink(dir.path(), utc(2026, 3, 1, 0, 0, 1)), "a", level_enum::info, utc(2026, 3, 1, 0, 0, 1),
          "first run");
    write(open_sink(dir.path(), utc(2026, 3, 1, 23, 59)), "a", level_enum::info, utc(2026, 3, 1, 23, 59),
          "second run");
    EXPECT_EQ(file_names(dir.path()), std::vector<std::string>{"quillmar.2026-03-01.log"});
    EXPECT_EQ(read_file(dir.path() / "quillmar.2026-03-01.log"),
              "2026-03-01T00:00:01.000000Z  INFO a: first run\n"
              "2026-03-01T23:59:00.000000Z  INFO a: second run\n");
}

TEST(LogFile, CrossingUtcMidnightSwitchesFiles) {
    TempDir dir;
    auto sink = open_sink(dir.path(), utc(2026, 3, 1, 23, 59, 59));
    write(sink, "a", level_enum::info, utc(2026, 3, 1, 23, 59, 59, 999999), "before");
    // Midnight itself already belongs to the new day, while the event one microsecond earlier went
    // to the old file.
    write(sink, "a", level_enum::info, utc(2026, 3, 2), "after");
    // Stamped before midnight but written after the switch: stays in the new file.
    write(sink, "a", level_enum::info, utc(2026, 3, 1, 23, 59, 59, 999998), "late");

    EXPECT_EQ(sink->current_file(), dir.path() / "quillmar.2026-03-02.log");
    EXPECT_EQ(read_file(dir.path() / "quillmar.2026-03-01.log"),
              "2026-03-01T23:59:59.999999Z  INFO a: before\n");
    EXPECT_EQ(read_file(dir.path() / "quillmar.2026-03-02.log"),
              "2026-03-02T00:00:00.000000Z  INFO a: after\n"
              "2026-03-01T23:59:59.999998Z  INFO a: late\n");
}

// The new file counts towards the seven: with files for 1 to 8 February, opening on 1 March leaves
// 3 to 8 February, which are six, plus the new one. Files whose names do not have the dated form
// are neither counted nor removed.
TEST(LogFile, KeepsSevenFilesDroppingTheOldest) {
    TempDir dir;
    for (unsigned d = 1; d <= 8; ++d) {
        std::ofstream(dir.path() / DailyLogFileSink::file_name_for(sys_days{year{2026} / 2 / d})) << "old\n";
    }
    std::ofstream(dir.path() / "quillmar.log") << "not ours\n";
    std::ofstream(dir.path() / "notes.txt") << "not ours\n";

    auto sink = open_sink(dir.path(), utc(2026, 3, 1, 12));
    EXPECT_EQ(file_names(dir.path()),
              (std::vector<std::string>{"notes.txt", "quillmar.2026-02-03.log", "quillmar.2026-02-04.log",
                                        "quillmar.2026-02-05.log", "quillmar.2026-02-06.log",
                                        "quillmar.2026-02-07.log", "quillmar.2026-02-08.log",
                                        "quillmar.2026-03-01.log", "quillmar.log"}));

    // The daily switch prunes too.
    write(sink, "a", level_enum::info, utc(2026, 3, 2), "next day");
    // The file for 2 March would be the eighth, so the oldest one left, 3 February, goes.
    EXPECT_FALSE(fs::exists(dir.path() / "quillmar.2026-02-03.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "quillmar.2026-03-02.log"));
}

// The failure comes back as an error value, which lets the caller carry on without a log file.
TEST(LogFile, FolderThatCannotBeCreatedIsAnError) {
    TempDir dir;
    std::ofstream(dir.path() / "logs") << "a file where the folder should be\n";
    EXPECT_FALSE(DailyLogFileSink::open(dir.path() / "logs", system_clock::now()).has_value());
}

// One bad part discards the whole value: "debug,quillmar_desktop=nonsense" gives info and warn,
// the same as an unset variable, and not debug. In a valid value a level for a target beats the
// general one, so the pipeline gets trace while ort stays at warn. A plain "debug" also lifts the
// default limit of warn on ort.
TEST(LogFilterFromEnv, UsesTheVariableOnlyWhenWhollyValid) {
    const struct {
        std::optional<std::string> value;
        level_enum pipeline;
        level_enum ort;
    } cases[] = {
        {std::nullopt, level_enum::info, level_enum::warn},
        {"debug", level_enum::debug, level_enum::debug},
        {"warn,quillmar_desktop::pipeline=trace", level_enum::trace, level_enum::warn},
        {"debug,quillmar_desktop=nonsense", level_enum::info, level_enum::warn},
        {"debug,\xff\xfe=info", level_enum::info, level_enum::warn},
        {"", level_enum::info, level_enum::warn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        const auto filter = log_filter_from_env([&](const char* name) -> std::optional<std::string> {
            EXPECT_STREQ(name, "SPDLOG_LEVEL");
            return c.value;
        });
        EXPECT_EQ(filter.level_for("quillmar_desktop::pipeline"), c.pipeline);
        EXPECT_EQ(filter.level_for("ort"), c.ort);
    }
}

// logging_init sets process-wide state once, so each case runs in a child process.
class LoggingInitDeathTest : public ::testing::Test {
protected:
    // "fast" forks without re-running the test, so the child writes into this temp folder.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

    // A start time after the real clock keeps every event, also those stamped now, in one file.
    static constexpr auto start_ = sys_days{year{2030} / 6 / 15} + hours{12};
    // Must name the same UTC day as start_, or log_text would read a file that does not exist.
    static constexpr const char* kLogFile = "quillmar.2030-06-15.log";

    // logging_init at start_, with SPDLOG_LEVEL as given, in the temp folder.
    void init(std::optional<std::string> spdlog_level) {
        LoggingEnv env;
        env.now = [] { return system_clock::time_point(start_); };
        // Gives the same value whichever variable is asked for.
        env.getenv = [v = std::move(spdlog_level)](const char*) { return v; };
        logging_init(dir_.path(), env);
    }
    // Goes through logger(), so the levels set up by logging_init apply, unlike write(), which
    // lets everything through. The fixed time makes whole lines predictable.
    void log(const char* target, level_enum level, const char* message) {
        logger(target)->log(start_, {}, level, message);
    }
    // Meant for the parent once EXPECT_EXIT has returned, when the child has finished writing.
    // logging_init puts its files in "logs" below the folder it is given.
    std::string log_text() const { return read_file(dir_.path() / "logs" / kLogFile); }

    // Created before the fork, so parent and child use the same folder. std::exit in the child
    // does not run this member's destructor, which leaves the folder to the parent.
    TempDir dir_;
};

// The exit code 0 is part of the check: an exception leaving a thread started with spawn_thread
// must be logged as a panic and must not end the process.
TEST_F(LoggingInitDeathTest, WritesFilteredEventsAndPanicsToTheDailyFile) {
    EXPECT_EXIT(
        {
            init("debug,ort=warn");
            log("quillmar_desktop::pipeline", level_enum::debug, "desktop debug");
            log("quillmar_core::text", level_enum::debug, "core debug");
            log("quillmar_core::text", level_enum::trace, "core trace");
            log("quillmar_core::text", level_enum::info, "core info");
            log("ort", level_enum::info, "ort info");
            log("ort", level_enum::warn, "ort warn");
            spawn_thread("quillmar-worker", [] { throw std::runtime_error("worker failed"); }).join();
            log("quillmar_desktop::pipeline", level_enum::info, "still running");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    const auto text = log_text();
    EXPECT_NE(text.find("2030-06-15T12:00:00.000000Z DEBUG quillmar_desktop::pipeline: desktop debug\n"),
              std::string::npos);
    EXPECT_NE(text.find(" INFO quillmar_core::text: core info\n"), std::string::npos);
    EXPECT_NE(text.find(" WARN ort: ort warn\n"), std::string::npos);
    // The search starts at the "Z" that ends the time, because this line is not written through
    // log() and so does not carry the fixed time.
    EXPECT_NE(text.find("Z ERROR quillmar_desktop::diagnostics: panic: thread 'quillmar-worker': worker failed\n"),
              std::string::npos);
    EXPECT_NE(text.find("still running"), std::string::npos);
    // The general "debug" does not reach quillmar_core: its info line is written but its debug
    // line is not, although quillmar_desktop does log at debug under the same setting.
    EXPECT_EQ(text.find("core debug"), std::string::npos);
    EXPECT_EQ(text.find("core trace"), std::string::npos);
    EXPECT_EQ(text.find("ort info"), std::string::npos);
}

TEST_F(LoggingInitDeathTest, DefaultFilterWithoutTheVariable) {
    EXPECT_EXIT(
        {
            init(std::nullopt);
            log("quillmar_desktop::pipeline", level_enum::info, "pipeline info");
            log("quillmar_desktop::pipeline", level_enum::debug, "pipeline debug");
            log("ort", level_enum::info, "ort info");
            log("ort", level_enum::warn, "ort warn");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // Compares the whole file, so any extra line written during set-up would fail as well.
    EXPECT_EQ(log_text(),
              "2030-06-15T12:00:00.000000Z  INFO quillmar_desktop::pipeline: pipeline info\n"
              "2030-06-15T12:00:00.000000Z  WARN ort: ort warn\n");
}

// Uses the default environment, since no log line is compared here. Both an ordinary event and a
// panic must pass without harm when there is no file to write to.
TEST_F(LoggingInitDeathTest, UnwritableLogFolderLeavesTheProgramRunning) {
    const auto root = dir_.path();
    std::ofstream(root / "logs") << "a file where the folder should be\n";
    EXPECT_EXIT(
        {
            logging_init(root);
            logger("quillmar_desktop::pipeline")->info("nowhere to go");
            spawn_thread("quillmar-worker", [] { throw std::runtime_error("worker failed"); }).join();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    // No log file may appear elsewhere in the folder, and the file that stands in the way must not
    // be replaced by a directory.
    EXPECT_EQ(file_names(root), std::vector<std::string>{"logs"});
    EXPECT_TRUE(fs::is_regular_file(root / "logs"));
}

}  // namespace
}  // namespace quillmar::desktop

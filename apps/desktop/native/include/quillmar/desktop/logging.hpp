// Start-up of the program's logging: the global filter from SPDLOG_LEVEL, the daily
// log file under <log root>/logs and the fatal-error hook. Loggers themselves are
// taken with quillmar::logger (quillmar/core/support/log.hpp) from anywhere, at any time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "quillmar/core/support/log.hpp"

namespace quillmar::desktop {

using SystemClock = std::function<std::chrono::system_clock::time_point()>;
// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// What logging_init takes from the outside world; tests replace both.
struct LoggingEnv {
    SystemClock now = [] { return std::chrono::system_clock::now(); };
    EnvLookup getenv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
};

// One line per event:
// "2026-03-01T18:04:05.123456Z  INFO quillmar_desktop::pipeline: message k=v"
// (UTC, microseconds, the level right-aligned in five columns, no colours).
class LogLineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// Appends to "quillmar.YYYY-MM-DD.log" (the UTC date of each event) in one folder;
// switches to the next day's file with the first event after UTC midnight and keeps
// at most seven such files, deleting the oldest by the date in the name. Every line
// is flushed as it is written.
class DailyLogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t kMaxFiles = 7;

    // Creates `folder` when missing and opens the file of the day of `now`; the
    // error text when either fails.
    static std::expected<std::shared_ptr<DailyLogFileSink>, std::string> open(
        const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

    // The file currently written.
    std::filesystem::path current_file();

    // The file name of a UTC day.
    static std::string file_name_for(std::chrono::sys_days day);

    ~DailyLogFileSink() override;

private:
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    DailyLogFileSink(std::filesystem::path folder, std::chrono::sys_days day, File file);

    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    void prune_old_files() const;

    std::filesystem::path folder_;
    std::chrono::sys_days day_;
    File file_;
};

// The filter of SPDLOG_LEVEL when it is set, valid UTF-8 and every directive parses;
// the defaults otherwise (with no warning).
LogFilter log_filter_from_env(const EnvLookup& getenv);

// Sets up logging once per process: the filter, the file sink in <log_root>/logs and
// the fatal-error hook. Nothing is written to the console. Any failure leaves the
// program running without a log file; later calls only keep the hook installed.
void logging_init(const std::filesystem::path& log_root, const LoggingEnv& env = {});

}  // namespace quillmar::desktop

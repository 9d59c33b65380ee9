/*
 * Writes log lines to one file per UTC day and keeps the number of those files bounded.
 * logging_init sets the level filter from the environment, opens the sink and installs it. From
 * then on each message passes through sink_it_, which first changes files if the message's day is
 * later than day_, then formats, writes and flushes the line. file_name_for and is_log_file_name
 * must agree on the shape of a name, because pruning recognises its files by name alone.
 */
#include "quillmar/desktop/logging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/thread.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;

constexpr std::string_view kPrefix = "quillmar.";
constexpr std::string_view kSuffix = ".log";
constexpr std::size_t kDateLength = 10;  // YYYY-MM-DD

// Critical shares the label ERROR, so no label is longer than five characters, the width
// LogLineFormatter pads to.
std::string_view level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err:
        case spdlog::level::critical: return "ERROR";
        default: return "";
    }
}

sys_days utc_day(std::chrono::system_clock::time_point t) {
    return std::chrono::floor<std::chrono::days>(t);
}

// True for "quillmar.YYYY-MM-DD.log": the files this sink writes and prunes.
bool is_log_file_name(std::string_view name) {
    if (name.size() != kPrefix.size() + kDateLength + kSuffix.size()) return false;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
    const auto date = name.substr(kPrefix.size(), kDateLength);
    for (std::size_t i = 0; i < date.size(); ++i) {
        // In YYYY-MM-DD the dashes sit at positions 4 and 7; the other eight must be digits, with
        // no check that they form a real date.
        const bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
    }
    return true;
}

// Opens for appending; close-on-exec, so programs the app starts do not inherit the log.
std::expected<std::FILE*, std::string> open_append(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "abe");
    if (f == nullptr) {
        return std::unexpected(
            fmt::format("cannot open {}: {}", path.string(), std::generic_category().message(errno)));
    }
    return f;
}

}  // namespace

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    // Cut to microseconds first, so that subseconds() below counts them: 12 microseconds past the
    // second prints as .000012.
    const auto micros = floor<microseconds>(msg.time);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss time{micros - day};
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}\n",
                   static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                   static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                   time.seconds().count(), time.subseconds().count(), level_name(msg.level),
                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   std::string_view(msg.payload.data(), msg.payload.size()));
}

std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const {
    return std::make_unique<LogLineFormatter>();
}

std::string DailyLogFileSink::file_name_for(sys_days day) {
    const std::chrono::year_month_day date{day};
    return fmt::format("{}{:04}-{:02}-{:02}{}", kPrefix, static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), kSuffix);
}

std::expected<std::shared_ptr<DailyLogFileSink>, std::string> DailyLogFileSink::open(
    const fs::path& folder, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
    const auto day = utc_day(now);
    auto file = open_append(folder / file_name_for(day));
    if (!file) return std::unexpected(file.error());
    std::shared_ptr<DailyLogFileSink> sink(new DailyLogFileSink(folder, day, File(*file)));
    // Pruning at start counts the files left by earlier runs, even if this run never passes
    // midnight.
    sink->prune_old_files();
    return sink;
}

DailyLogFileSink::DailyLogFileSink(fs::path folder, sys_days day, File file)
    : folder_(std::move(folder)), day_(day), file_(std::move(file)) {
    formatter_ = std::make_unique<LogLineFormatter>();
}

DailyLogFileSink::~DailyLogFileSink() = default;

fs::path DailyLogFileSink::current_file() {
    // day_ moves when sink_it_ changes files, so it is read under the sink's mutex.
    std::lock_guard lock(mutex_);
    return folder_ / file_name_for(day_);
}

void DailyLogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // Only move forwards: an event stamped just before midnight that arrives after the
    // switch stays in the new file rather than reopening yesterday's.
    if (const auto day = utc_day(msg.time); day > day_) {
        // The next file is opened before the current one is let go, and day_ changes only on
        // success. After a failure the line still goes to the old file, and the next message of
        // the new day tries again.
        if (auto next = open_append(folder_ / file_name_for(day))) {
            file_.reset(*next);
            day_ = day;
            prune_old_files();
        } else {
            std::fprintf(stderr, "quillmar: log rotation failed, staying on the current file: %s\n",
                         next.error().c_str());
        }
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), file_.get());
    std::fflush(file_.get());
}

void DailyLogFileSink::flush_() { std::fflush(file_.get()); }

// Deletes the oldest dated files until, with the current one, kMaxFiles remain. Directory and
// delete errors come back through ec instead of being thrown into the logging call.
void DailyLogFileSink::prune_old_files() const {
    const auto current = file_name_for(day_);
    std::vector<std::string> old;
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name != current && is_log_file_name(name)) old.push_back(std::move(name));
    }
    if (old.size() + 1 <= kMaxFiles) return;
    std::ranges::sort(old);  // the date in the name sorts oldest first
    // The 1 is the current file, which is not in the list. With kMaxFiles old names beside it the
    // excess is 1, so just the oldest goes.
    const auto excess = old.size() + 1 - kMaxFiles;
    for (std::size_t i = 0; i < excess; ++i) {
        // remove returns false without an error when the file is already gone; only a real error
        // is reported.
        if (!fs::remove(folder_ / old[i], ec) && ec) {
            std::fprintf(stderr, "quillmar: could not delete old log file %s: %s\n", old[i].c_str(),
                         ec.message().c_str());
        }
    }
}

LogFilter log_filter_from_env(const EnvLookup& getenv) {
    const auto value = getenv("SPDLOG_LEVEL");
    if (!value || sanitize_utf8(*value) != *value) return LogFilter::defaults();  // not valid UTF-8
    return LogFilter::parse(*value).value_or(LogFilter::defaults());
}

void logging_init(const fs::path& log_root, const LoggingEnv& env) {
    static std::atomic<bool> done{false};
    // exchange lets a single caller through even when several threads arrive together. The flag
    // stays set after a failure, so the set-up is not tried again.
    if (!done.exchange(true)) {
        try {
            log_set_filter(log_filter_from_env(env.getenv));
            // If the file cannot be opened, the filter stays in force and the sinks are left as
            // they were.
            if (auto sink = DailyLogFileSink::open(log_root / "logs", env.now())) {
                log_set_sinks({*std::move(sink)});
            }
        } catch (...) {
            // Logging is a convenience: whatever fails here, the program goes on without it.
        }
    }
    // Outside the guard and the try block, so it runs on each call, also when the log file could
    // not be set up.
    install_panic_hook();
}

}  // namespace quillmar::desktop

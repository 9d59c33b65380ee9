/*
 * Turns chat messages into JSON objects and appends them, one per line, to a file in the
 * "sessions" folder of the data directory. A caller builds an object with one of the two record
 * builders and passes it to the append, which opens the file when none is open. The open file
 * lives in the shared state behind a lock, so it stays in use until it is closed there.
 */
#include "quillmar/desktop/pipeline/session_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

// Writes all of `text`; gives up on the first failure.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // A write may take just part of the text, so the loop drops what was written and goes on;
        // a signal's interruption is retried.
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

SessionLogFile open_session_file(const std::filesystem::path& data_dir) {
    const auto folder = data_dir / "sessions";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const auto path = folder / session_log_file_name(std::chrono::system_clock::now());
    // Names go by the second, so a reopening within that second continues the same file through
    // O_APPEND instead of overwriting it.
    return SessionLogFile(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

}  // namespace

void session_log_append(AppState& state, const nlohmann::json& value) {
    if (!state.config.read()->log_sessions) return;
    const std::string line = json::dump(value) + "\n";
    auto file = state.session_log.lock();
    // Opening waits for the first line, so a session without lines leaves no file.
    if (!file->is_open()) *file = open_session_file(state.data_dir);
    if (file->is_open()) write_all(file->fd(), line);
}

void session_log_close(AppState& state) { *state.session_log.lock() = SessionLogFile(); }

std::string session_log_file_name(std::chrono::system_clock::time_point at) {
    const std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%S", &local);
    return std::string(buf, n) + ".jsonl";
}

std::string session_log_timestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the fraction non-negative even before 1970.
    const auto secs = floor<seconds>(at);
    const auto nanos = duration_cast<nanoseconds>(at - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buf[32];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out(buf, n);
    if (nanos != 0) {
        // The shortest of three widths that loses nothing: 5,000,000 ns gives ".005", 1,500,000 ns
        // gives ".001500".
        const int digits = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
        const auto scaled = nanos / (digits == 3 ? 1'000'000 : digits == 6 ? 1'000 : 1);
        out += fmt::format(".{:0{}}", scaled, digits);
    }
    return out + "+00:00";
}

nlohmann::json session_log_incoming(const SessionIncoming& r, std::chrono::system_clock::time_point at) {
    // Each entry must stay a key and value pair, or the list becomes a JSON array. An unknown
    // channel is written as "chat".
    return {
        {"channel", r.channel == ChatChannel::unknown ? "chat" : enum_word(r.channel)},
        {"cost_usd", json::to_value(r.cost_usd)},
        {"first_token_ms", json::to_value(r.first_token_ms)},
        {"game", enum_word(r.game)},
        {"lang", json::to_value(r.lang)},
        {"route", r.route},
        {"screen_to_done_ms", json::to_value(r.screen_to_done_ms)},
        {"source", "chat"},
        {"speaker", json::to_value(r.speaker)},
        {"target", enum_word(r.target)},
        {"text", r.text},
        {"total_ms", r.total_ms},
        {"translation", r.translation},
        {"ts", session_log_timestamp(at)},
    };
}

nlohmann::json session_log_outgoing(const SessionOutgoing& r, std::chrono::system_clock::time_point at) {
    return {
        {"channel", enum_word(r.channel)},
        {"game", enum_word(r.game)},
        {"source", "outgoing"},
        {"target", enum_word(r.target)},
        {"text", r.text},
        {"translation", r.translation},
        {"ts", session_log_timestamp(at)},
    };
}

}  // namespace quillmar::desktop

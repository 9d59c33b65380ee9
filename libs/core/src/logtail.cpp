/*
 * Follows a growing log file by polling, and extracts the player name and the game phase from log
 * text. log_tail_open starts at the current end of the file, so log_tail_poll returns only lines
 * completed later; the LogTail carries the offset and the unfinished line from call to call. The
 * console_log functions keep no state: they read a bounded end of the file, walk it from the
 * oldest line on and pass over chat, since a message can contain the same words as a real signal.
 */
#include "quillmar/core/logtail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "quillmar/core/chat_parse.hpp"
#include "quillmar/core/regex.hpp"
#include "quillmar/core/text.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

// Each alternative fills its own group. The second is lazy and so ends at the first " @" after the
// name. Constant initialisation makes the pattern usable regardless of the order in which other
// globals are set up.
constinit const Regex kPlayerNameRe("log player name",
                                    R"((?:pipe '([^']{1,40})'|NetChan (\S.{0,39}?) @))");

// Call this directly after the failed call, before another one can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// An open file, closed when it goes.
class File {
  public:
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
    explicit File(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Reads up to `count` bytes from `at` on, fewer when the file ends first. The buffer's first
// allocation is capped, so a huge count costs memory only as bytes really arrive.
std::expected<std::string, std::error_code> read_range(const File& file, std::uint64_t at,
                                                       std::uint64_t count) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kLogTailFirstRead)));
    while (bytes.size() < count) {
        const std::size_t chunk = static_cast<std::size_t>(
            std::min<std::uint64_t>(count - bytes.size(), kLogTailFirstRead));
        const std::size_t had = bytes.size();
        bytes.resize(had + chunk);
        // pread takes its own position, so each round continues right after the bytes already
        // held.
        const ssize_t got =
            ::pread(file.fd(), bytes.data() + had, chunk, static_cast<off_t>(at + had));
        if (got < 0) {
            if (errno == EINTR) {
                // The size of the buffer is the progress counter, so the unused growth must be
                // undone before the retry.
                bytes.resize(had);
                continue;
            }
            return std::unexpected(last_error());
        }
        // Cuts off the part of the chunk that was not filled, which would otherwise stay as zero
        // bytes.
        bytes.resize(had + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    return bytes;
}

// The part of `text` after the first `marker`, up to its next occurrence; none without one.
std::optional<std::string_view> after_marker(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(at + marker.size());
    // With "->" as marker, "a->b->c" gives "b". Without a second marker find returns npos, and the
    // whole rest is kept.
    return rest.substr(0, rest.find(marker));
}

// Calls `f` with each line of `text` (split at LF, a CR before it dropped), oldest first,
// until `f` returns true.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (f(line)) return;
        // A last line without LF is still passed to f, while text that ends in LF yields no extra
        // empty line.
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

std::expected<LogTail, std::error_code> log_tail_open(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    // Starting at the current size skips everything already in the log.
    return LogTail{path, {}, static_cast<std::uint64_t>(st.st_size)};
}

std::expected<std::vector<std::string>, std::error_code> log_tail_poll(LogTail& tail) {
    std::vector<std::string> lines;
    struct stat st {};
    if (::stat(tail.path.c_str(), &st) != 0) {
        if (errno == ENOENT) return lines;  // deleted, maybe rotating: wait for it
        return std::unexpected(last_error());
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < tail.offset) {  // truncated or replaced by a shorter file
        // The unfinished line belongs to the old content and must not be joined with bytes of the
        // new one.
        tail.pending.clear();
        tail.offset = 0;
    }
    if (size == tail.offset) return lines;

    const File file(tail.path);
    if (!file.is_open()) return std::unexpected(last_error());
    auto bytes = read_range(file, tail.offset, size - tail.offset);
    if (!bytes) return std::unexpected(bytes.error());
    // Moves on by the bytes received, not those asked for, so a short read is completed by the
    // next poll. A failed read returned above and left the offset as it was.
    tail.offset += bytes->size();
    tail.pending += *bytes;

    // Lines are cut out by position and removed together at the end: "ab\\r\\ncd" as pending
    // yields "ab" and leaves "cd".
    std::size_t start = 0;
    for (auto nl = tail.pending.find('\n'); nl != std::string::npos;
         nl = tail.pending.find('\n', start)) {
        std::string_view line(tail.pending.data() + start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Only complete lines are sanitised, since one poll can end in the middle of a character
        // whose other bytes come later.
        lines.push_back(sanitize_utf8(line));
        start = nl + 1;
    }
    tail.pending.erase(0, start);
    // Bounds the memory used when no line end arrives.
    if (tail.pending.size() > kLogTailMaxPending) tail.pending.clear();
    return lines;
}

ScreenPhase log_phase_scan_screen_phase(const LogPhaseScan& scan) {
    // The dashboard wins over any rules phase, which may be left over from an earlier game.
    // Without either signal the phase is playing.
    if (scan.ui_state == LogUiState::dashboard) return ScreenPhase::menu;
    return scan.rules_phase.value_or(ScreenPhase::playing);
}

std::optional<std::string> log_line_player_name(std::string_view line) {
    const auto match = kPlayerNameRe.find(line);
    if (!match) return std::nullopt;
    auto name = match->group(1);
    // Group 1 is set only by the pipe form, so the NetChan form is read from group 2.
    if (!name) name = match->group(2);
    if (!name) return std::nullopt;
    const std::string_view trimmed = text_trim(*name);
    // Such values are not player names: "NetChan Bob @" gives "Bob", while "pipe 'Server'" gives
    // none because the reserved words are compared without regard to case.
    if (trimmed.empty() || trimmed.starts_with('#')) return std::nullopt;
    for (const std::string_view reserved : {"client", "server", "unknown", "loopback"})
        if (ascii_iequals(trimmed, reserved)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<LogUiState> log_line_ui_state(std::string_view line) {
    const auto part = after_marker(line, "ChangeGameUIState:");
    if (!part) return std::nullopt;
    // Of a change "A -> B" only the target B counts. It is compared by its beginning, so text
    // after it does no harm.
    const auto target = after_marker(*part, "->");
    if (!target) return std::nullopt;
    const std::string_view state = text_trim(*target);
    if (state.starts_with("DOTA_GAME_UI_STATE_DASHBOARD")) return LogUiState::dashboard;
    if (state.starts_with("DOTA_GAME_UI_DOTA_INGAME")) return LogUiState::in_game;
    return std::nullopt;
}

std::optional<ScreenPhase> log_line_game_rules_phase(std::string_view line) {
    const auto part = after_marker(line, "DOTA_GAMERULES_STATE_");
    if (!part) return std::nullopt;
    // The state name ends at the first character other than A to Z or underscore, so "PRE_GAME
    // (2)" gives "PRE_GAME". An unlisted state gives none, and a scan then keeps the phase it had.
    const auto word_end =
        std::ranges::find_if_not(*part, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
    const std::string_view word(part->begin(), word_end);
    static constexpr std::array<std::pair<std::string_view, ScreenPhase>, 8> kPhases = {{
        {"PRE_GAME", ScreenPhase::playing},
        {"POST_GAME", ScreenPhase::playing},
        {"GAME_IN_PROGRESS", ScreenPhase::playing},
        {"WAIT_FOR_MAP_TO_LOAD", ScreenPhase::playing},
        {"STRATEGY_TIME", ScreenPhase::draft},
        {"TEAM_SHOWCASE", ScreenPhase::draft},
        {"HERO_SELECTION", ScreenPhase::draft},
        {"WAIT_FOR_PLAYERS_TO_LOAD", ScreenPhase::draft},
    }};
    for (const auto& [name, phase] : kPhases)
        if (word == name) return phase;
    return std::nullopt;
}

bool log_line_is_chat(std::string_view line) {
    return chat_parse_console_line({.from_console_log = true, .game = GameId::dota2}, line)
        .has_value();
}

std::optional<std::string> log_read_tail(const fs::path& path, std::uint64_t max_bytes) {
    const File file(path);
    if (!file.is_open()) return std::nullopt;
    struct stat st {};
    // Asks the open descriptor, not the path, so the size belongs to the very file being read.
    if (::fstat(file.fd(), &st) != 0) return std::nullopt;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    // For a length of 1000 and a limit of 300 reading starts at 700. That can fall inside a line,
    // so the first line may be a fragment.
    const std::uint64_t start = length > max_bytes ? length - max_bytes : 0;
    auto bytes = read_range(file, start, length - start);
    if (!bytes) return std::nullopt;
    return sanitize_utf8(*bytes);
}

std::optional<std::string> console_log_player_name(const fs::path& path, std::uint64_t max_bytes) {
    const auto text = log_read_tail(path, max_bytes);
    if (!text) return std::nullopt;
    std::optional<std::string> name;
    // The chat test runs only on lines that carry a signal: far fewer, and the result is
    // the same as skipping every chat line first.
    for_each_line(*text, [&](std::string_view line) {
        name = log_line_player_name(line);
        // Clearing the name lets the search go on; the first name outside chat, the oldest in the
        // part read, ends it.
        if (name && log_line_is_chat(line)) name.reset();
        return name.has_value();
    });
    return name;
}

LogPhaseScan console_log_game_phase(const fs::path& path, std::uint64_t max_bytes) {
    LogPhaseScan scan;
    const auto text = log_read_tail(path, max_bytes);
    // An unreadable file gives the same untouched result as a log without signals.
    if (!text) return scan;
    for_each_line(*text, [&](std::string_view line) {
        const auto ui = log_line_ui_state(line);
        const auto phase = ui ? std::nullopt : log_line_game_rules_phase(line);
        if ((!ui && !phase) || log_line_is_chat(line)) return false;
        // The scan always runs to the end, so later lines overwrite earlier ones and the newest
        // state of each kind remains.
        if (ui) scan.ui_state = *ui;
        if (phase) scan.rules_phase = *phase;
        scan.found = true;
        return false;
    });
    return scan;
}

}  // namespace quillmar

#include "quillmar/core/chat/logtail.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "quillmar/core/chat/chat_parse.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/file.hpp"
#include "quillmar/core/support/regex.hpp"

namespace quillmar {
namespace {

namespace fs = std::filesystem;

constinit const Regex kPlayerNameRe("log player name",
                                    R"((?:pipe '([^']{1,40})'|NetChan (\S.{0,39}?) @))");

// The bytes of `bytes` without NUL bytes (a sparse or preallocated log reads as runs of
// them), appended to `out`, which grows to at most `limit` bytes; false when bytes were left
// over.
bool append_without_nul(std::string& out, std::string_view bytes, std::size_t limit) {
    while (!bytes.empty()) {
        const std::size_t nul = bytes.find('\0');
        const std::string_view run = bytes.substr(0, nul);
        const std::size_t room = limit - out.size();
        out.append(run.substr(0, room));
        if (run.size() > room) return false;
        if (nul == std::string_view::npos) break;
        bytes.remove_prefix(nul + 1);
    }
    return true;
}

// The longest prefix of `s` of at most `max` bytes that ends on a character boundary.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t cut = max;
    for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80;
         ++back)
        --cut;
    return (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80 ? max : cut;
}

// Cuts `bytes` into the lines of `tail`: each newline ends the line gathered in `pending`.
void take_bytes(LogTail& tail, std::string_view bytes, std::vector<std::string>& lines) {
    // Room for a character cut in two at the cap, so that the cut can step back to its start.
    constexpr std::size_t kGather = kLogTailMaxPending + 4;
    for (;;) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view part = bytes.substr(0, nl);
        if (!tail.overlong && !append_without_nul(tail.pending, part, kGather)) {
            tail.overlong = true;
        }
        if (tail.pending.size() > kLogTailMaxPending) {
            tail.overlong = true;
            tail.pending.resize(utf8_cut(tail.pending, kLogTailMaxPending));
        }
        if (nl == std::string_view::npos) return;
        std::string_view line = tail.pending;
        if (!tail.overlong && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(sanitize_utf8(line));
        tail.pending.clear();
        tail.overlong = false;
        bytes.remove_prefix(nl + 1);
    }
}

// Reads up to `count` bytes from `at` on (fewer when the file ends first) into `out`.
std::expected<std::size_t, std::error_code> read_at(const RegularFile& file, std::uint64_t at,
                                                    char* out, std::size_t count) {
    for (;;) {
        const ssize_t got = ::pread(file.fd(), out, count, static_cast<off_t>(at));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    }
}

// The next stretch of written bytes at or after `at`, up to `end`: a hole (never written,
// reads as NUL bytes) is stepped over, and the stretch ends where the next hole begins.
// Empty (start = `end`) when only a hole is left; [at, end) where the file system cannot
// tell holes apart.
struct Stretch {
    std::uint64_t start;
    std::uint64_t end;
};
Stretch next_data(const RegularFile& file, std::uint64_t at, std::uint64_t end) {
    const off_t data = ::lseek(file.fd(), static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) return errno == ENXIO ? Stretch{end, end} : Stretch{at, end};
    const auto start = std::min(static_cast<std::uint64_t>(data), end);
    const off_t hole = ::lseek(file.fd(), data, SEEK_HOLE);
    if (hole < 0 || static_cast<std::uint64_t>(hole) <= start) return {start, end};
    return {start, std::min(static_cast<std::uint64_t>(hole), end)};
}

// The part of `text` after the first `marker`, up to its next occurrence; none without one.
std::optional<std::string_view> after_marker(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(at + marker.size());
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
        if (nl == std::string_view::npos) return;
        text.remove_prefix(nl + 1);
    }
}

// Keeps the last `kLogTailCheckBytes` bytes read: `bytes` follow `seen` in the file.
void remember_seen(std::string& seen, std::string_view bytes) {
    if (bytes.size() >= kLogTailCheckBytes) {
        seen.assign(bytes.substr(bytes.size() - kLogTailCheckBytes));
        return;
    }
    seen.append(bytes);
    if (seen.size() > kLogTailCheckBytes) seen.erase(0, seen.size() - kLogTailCheckBytes);
}

// A hole of `length` bytes stepped over: it reads as NUL bytes.
void remember_hole(std::string& seen, std::uint64_t length) {
    if (length == 0) return;
    remember_seen(seen, std::string(std::min<std::uint64_t>(length, kLogTailCheckBytes), '\0'));
}

// Whether the file still holds the bytes `tail` read last just before its offset (a file
// at least as long as the offset). A NUL byte read there is not compared: it may be a hole
// that the writer fills later, which is no rewrite.
std::expected<bool, std::error_code> holds_seen(const RegularFile& file, const LogTail& tail) {
    if (tail.seen.empty()) return true;
    std::string bytes(tail.seen.size(), '\0');
    const auto got = read_at(file, tail.offset - bytes.size(), bytes.data(), bytes.size());
    if (!got) return std::unexpected(got.error());
    if (*got < bytes.size()) return false;  // cut meanwhile
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (tail.seen[i] != '\0' && tail.seen[i] != bytes[i]) return false;
    return true;
}

// No log to read under the name yet: it is gone (deleted, maybe rotating), or something that
// is no file (a FIFO, a device, a folder) stands there until the game writes its log again.
bool log_not_there(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == file_not_regular_error();
}

}  // namespace

std::expected<LogTail, std::error_code> log_tail_open(const fs::path& path) {
    const auto named = regular_file_stat(path);
    // The file that takes the name is read from its start: all it holds is new.
    if (!named && log_not_there(named.error())) return LogTail{.path = path};
    if (!named) return std::unexpected(named.error());
    LogTail tail{.path = path, .offset = named->size, .file = *named};
    // The bytes before the end, from the open file itself, to know it again by. Without
    // them (the file went, or cannot be opened now) only its identity and size tell.
    const auto file = RegularFile::open(path);
    if (!file) return tail;
    const auto opened = file->stat();
    if (!opened) return tail;
    tail.offset = opened->size;
    tail.file = *opened;
    std::string seen(std::min<std::uint64_t>(opened->size, kLogTailCheckBytes), '\0');
    const auto got = read_at(*file, opened->size - seen.size(), seen.data(), seen.size());
    if (got && *got == seen.size()) tail.seen = std::move(seen);
    return tail;
}

std::expected<std::vector<std::string>, std::error_code> log_tail_poll(LogTail& tail) {
    std::vector<std::string> lines;
    const auto named = regular_file_stat(tail.path);
    tail.behind = false;
    if (!named) {
        if (log_not_there(named.error())) return lines;  // wait for the file
        return std::unexpected(named.error());
    }
    // The same file, neither grown nor written since: nothing to open.
    if (tail.file && tail.file->same_file(*named) && named->size == tail.offset &&
        named->modified_ns == tail.file->modified_ns)
        return lines;

    const auto file = RegularFile::open(tail.path);
    if (!file && log_not_there(file.error())) return lines;  // gone since: wait for it
    if (!file) return std::unexpected(file.error());
    // What the open file says counts: the name may have changed hands since.
    const auto now = file->stat();
    if (!now) return std::unexpected(now.error());
    // Worked on a copy: a failed read leaves the tail as it was.
    LogTail next = tail;
    bool same = next.file && next.file->same_file(*now) && now->size >= next.offset;
    if (same) {
        const auto holds = holds_seen(*file, next);
        if (!holds) return std::unexpected(holds.error());
        same = *holds;
    }
    if (!same) {  // replaced, or cut (and maybe written again): all it holds is new
        next.pending.clear();
        next.overlong = false;
        next.offset = 0;
        next.seen.clear();
    }
    next.file = *now;
    const std::uint64_t size = now->size;
    std::string buffer(std::min<std::uint64_t>(size - next.offset, kLogTailPollBytes), '\0');
    std::size_t budget = kLogTailPollBytes;
    while (next.offset < size && budget > 0) {
        const Stretch data = next_data(*file, next.offset, size);
        remember_hole(next.seen, data.start - next.offset);
        next.offset = data.start;
        if (next.offset >= size) break;
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({data.end - next.offset, budget, buffer.size()}));
        const auto got = read_at(*file, next.offset, buffer.data(), want);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) break;  // shorter than its size said: cut meanwhile
        const std::string_view bytes(buffer.data(), *got);
        next.offset += *got;
        budget -= *got;
        remember_seen(next.seen, bytes);
        take_bytes(next, bytes, lines);
    }
    next.behind = next.offset < size;
    tail = std::move(next);
    return lines;
}

ScreenPhase log_phase_scan_screen_phase(const LogPhaseScan& scan) {
    if (scan.ui_state == LogUiState::dashboard) return ScreenPhase::menu;
    return scan.rules_phase.value_or(ScreenPhase::playing);
}

std::optional<std::string> log_line_player_name(std::string_view line) {
    const auto match = kPlayerNameRe.find(line);
    if (!match) return std::nullopt;
    auto name = match->group(1);
    if (!name) name = match->group(2);
    if (!name) return std::nullopt;
    const std::string_view trimmed = text_trim(*name);
    if (trimmed.empty() || trimmed.starts_with('#')) return std::nullopt;
    for (const std::string_view reserved : {"client", "server", "unknown", "loopback"})
        if (ascii_iequals(trimmed, reserved)) return std::nullopt;
    return std::string(trimmed);
}

std::optional<LogUiState> log_line_ui_state(std::string_view line) {
    const auto part = after_marker(line, "ChangeGameUIState:");
    if (!part) return std::nullopt;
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
    const auto file = RegularFile::open(path);
    if (!file) return std::nullopt;
    const auto length = file->size();
    if (!length) return std::nullopt;
    const std::uint64_t start = *length > max_bytes ? *length - max_bytes : 0;
    std::string bytes(static_cast<std::size_t>(*length - start), '\0');
    std::size_t have = 0;
    while (have < bytes.size()) {
        const auto got = read_at(*file, start + have, bytes.data() + have, bytes.size() - have);
        if (!got) return std::nullopt;
        if (*got == 0) break;
        have += *got;
    }
    bytes.resize(have);
    std::erase(bytes, '\0');
    return sanitize_utf8(bytes);
}

std::optional<std::string> console_log_player_name(const fs::path& path, std::uint64_t max_bytes) {
    const auto text = log_read_tail(path, max_bytes);
    if (!text) return std::nullopt;
    std::optional<std::string> name;
    // The chat test runs only on lines that carry a signal: far fewer, and the result is
    // the same as skipping every chat line first.
    for_each_line(*text, [&](std::string_view line) {
        name = log_line_player_name(line);
        if (name && log_line_is_chat(line)) name.reset();
        return name.has_value();
    });
    return name;
}

LogPhaseScan console_log_game_phase(const fs::path& path, std::uint64_t max_bytes) {
    LogPhaseScan scan;
    const auto text = log_read_tail(path, max_bytes);
    if (!text) return scan;
    for_each_line(*text, [&](std::string_view line) {
        const auto ui = log_line_ui_state(line);
        const auto phase = ui ? std::nullopt : log_line_game_rules_phase(line);
        if ((!ui && !phase) || log_line_is_chat(line)) return false;
        if (ui) scan.ui_state = *ui;
        if (phase) scan.rules_phase = *phase;
        scan.found = true;
        return false;
    });
    return scan;
}

}  // namespace quillmar

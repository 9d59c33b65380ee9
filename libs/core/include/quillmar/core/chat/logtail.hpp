// Following a game's console log, and the Dota 2 lines that tell who the player is and which
// screen the game shows.
//
// A game writes its console log as a growing text file. `LogTail` hands out each new complete
// line once, in file order; the file is opened for each poll only, so the game may keep
// writing, rotate or delete it at any time. Games also rewrite their log when they start:
// the tail follows the file by its identity and by the bytes it last read, so a log replaced
// or cut and written again is read from its start whatever its new length. The tail scans
// read the last part of a log at once (the pipeline's start looks for the player's name and
// the screen phase there).
//
// Dota 2 signals are found anywhere in a line, and chat lines hold text typed by other
// players: a line that parses as a chat message (`log_line_is_chat`) must never be tested for
// a signal, or a message "pipe 'X'" would rename the player. The scans here skip such lines;
// a reader of new lines must do the same. A real signal line never parses as chat.
//
// Plain functions without threads or shared state; a `LogTail` belongs to one thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/file.hpp"

namespace quillmar {

struct LogTail {
    std::filesystem::path path;
    std::string pending;       // the start of a line whose newline has not arrived yet
    std::uint64_t offset = 0;  // bytes of the file consumed (into lines or `pending`)
    bool overlong = false;     // `pending` holds the cut start of an over-long line
    bool behind = false;       // the last poll stopped before the end of the file
    // The file followed (device and inode, its last change); none until a regular file was
    // found under the name.
    std::optional<FileStat> file;
    // The file's last bytes before `offset` (at most `kLogTailCheckBytes`; NUL for a hole):
    // a file cut and written again holds other bytes there.
    std::string seen;
};

// The longest line kept, in bytes; a longer line is cut to this (on a character boundary).
inline constexpr std::size_t kLogTailMaxPending = 65536;
// A poll reads at most this many bytes; the rest waits for the next poll (`behind`).
inline constexpr std::size_t kLogTailPollBytes = 1048576;
// How many of the last bytes read a poll checks again.
inline constexpr std::size_t kLogTailCheckBytes = 256;

// A tail at the current end of the file (links followed). A name that is missing, or holds
// no regular file (a FIFO, device or folder), gives a tail at offset 0 that waits for a file
// under the name and reads it from its start. The error of reading the metadata otherwise
// (no access, a path through a file).
std::expected<LogTail, std::error_code> log_tail_open(const std::filesystem::path& path);

// The complete lines added since the last poll, in file order, without their line ends (LF
// or CR LF; a CR inside a line stays), invalid UTF-8 replaced by U+FFFD, NUL bytes left
// out, empty lines included.
// - At most `kLogTailPollBytes` are read; when more is waiting, `behind` is set and the next
//   poll goes on from there. Holes of a sparse file (a file extended without writing) are
//   stepped over without reading them.
// - A missing file, or a name that holds no regular file, gives no lines and keeps the
//   offset, so reading resumes where it stopped when the same file (device and inode) comes
//   back under the name.
// - Another file under the name (replaced, or deleted and written again) is read from its
//   start, as is the same file once it is shorter than the offset (truncated) or no longer
//   holds the bytes last read before the offset (cut and written again past the offset, or
//   rewritten in place; bytes read as NUL are not compared, a writer may fill a hole).
// - A line longer than `kLogTailMaxPending` bytes comes out cut to that length once its
//   newline arrives; the rest of it is skipped.
// - The file is opened without blocking, and only a regular file is read: nothing waits for
//   the writer of a FIFO.
// Any other failure is returned and leaves the tail as it was, so the same bytes are read
// next time.
std::expected<std::vector<std::string>, std::error_code> log_tail_poll(LogTail& tail);

// The Dota 2 UI state a line reports.
enum class LogUiState : std::uint8_t { in_game, dashboard };

// What the tail of a log says about the screen.
struct LogPhaseScan {
    LogUiState ui_state = LogUiState::in_game;  // the last one seen
    bool found = false;                         // any UI-state or game-rules line seen
    std::optional<ScreenPhase> rules_phase;     // of the last game-rules line seen
    bool operator==(const LogPhaseScan&) const = default;
};

// The screen phase a pipeline starts in: `menu` on the dashboard, else the game-rules phase
// when one was seen, else `playing`. The console reader applies the same rule line by line.
ScreenPhase log_phase_scan_screen_phase(const LogPhaseScan& scan);

// The local player's name in "pipe 'NAME'" (1 to 40 characters) or "NetChan NAME @" (the
// shortest text after "NetChan ", 40 characters at most); trimmed. None for no match, a
// blank name, "client", "server", "unknown", "loopback" (in any ASCII case) and a name that
// starts with "#".
std::optional<std::string> log_line_player_name(std::string_view line);

// The state after "ChangeGameUIState: ... ->": `dashboard` for
// "DOTA_GAME_UI_STATE_DASHBOARD...", `in_game` for "DOTA_GAME_UI_DOTA_INGAME...".
std::optional<LogUiState> log_line_ui_state(std::string_view line);

// The screen phase of a "DOTA_GAMERULES_STATE_<WORD>" line; none for a word it does not know.
std::optional<ScreenPhase> log_line_game_rules_phase(std::string_view line);

// Whether a Dota 2 console line is a chat message (as the console-log reader parses it).
bool log_line_is_chat(std::string_view line);

// The last `max_bytes` bytes of the file as text (U+FFFD for invalid UTF-8, NUL bytes left
// out; the first line may be the cut-off end of a longer one); none on any failure, and for
// anything but a regular file.
std::optional<std::string> log_read_tail(const std::filesystem::path& path,
                                         std::uint64_t max_bytes);

// The first player name in the file's last `max_bytes` bytes, oldest line first, chat lines
// skipped; none when there is none or the file cannot be read.
std::optional<std::string> console_log_player_name(const std::filesystem::path& path,
                                                   std::uint64_t max_bytes);

// The screen as the file's last `max_bytes` bytes tell it, chat lines skipped: a UI-state
// line sets `ui_state`; only a line without one is tried as a game-rules line. The empty scan
// when the file cannot be read.
LogPhaseScan console_log_game_phase(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quillmar

// The running chat pipeline: its status, its handle, its start and stop, and the two
// reading threads ("quillmar-ocr" reads the game window, "quillmar-log" follows the
// console log). THREADS.md beside this module says which thread owns what.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quillmar/core/chat/logtail.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/guarded.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

std::string pipeline_status_to_json(const PipelineStatus& status);

struct AppState;

// Starts reading the chat of `game`, stopping a running pipeline first: settles the sources
// (screen, console log or both), the player's name and the screen phase, starts the reading
// threads and sends the running `status`. Fails only when a thread cannot be created; then
// nothing is left running. The error text carries its causes.
std::expected<void, std::string> pipeline_start(AppState& state, GameId game);

// Whether the player may start reading: the screen and the chat are read only after the
// player has accepted the terms on the main window's welcome screen. Every start the player
// or the environment asks for (the main window's button, the tray, the autostart switch)
// goes through this first; the refusal is the text the player reads, in the UI language.
std::expected<void, std::string> pipeline_consent_check(AppState& state);

// A start the player asked for (the main window's start button, the tray's start, the
// autostart switch): `pipeline_start`, unless every line would fail. With no provider that
// can translate (`translator_can_translate`) it starts nothing and refuses with the
// player's text (marked), which says where translation is set up.
std::expected<void, std::string> pipeline_start_for_player(AppState& state, GameId game);

// What keeps a start the player asks for from beginning, as the two checks above refuse it,
// in any language (the provider's text marked): the terms not accepted yet, else no
// provider that can translate. Nothing (an empty function) when a start may begin. For a
// text that must follow the player's language after it was made.
std::function<std::string(Lang)> pipeline_player_refusal(AppState& state);

// The game a start without a choice of its own reads (the autostart switch, the tray's
// start): the game of the first game window open now, as the main window's start button
// picks it, else `game` of the settings. The settings' game is reset to Dota 2 at every
// load, so without the window a player of another game would get a reader waiting for a
// Dota 2 window that never comes.
GameId pipeline_start_game(AppState& state);

// Stops the running pipeline, if any: takes its handle out of the state, tells its threads
// to end and joins them, sends `status` with running false. Always ends a recording and
// closes the session log.
void pipeline_stop(AppState& state);

// A copy of the running pipeline's status, or the idle status.
PipelineStatus pipeline_status_snapshot(AppState& state);

// Sends `status` with a copy of `status`, taken under its lock.
void pipeline_status_emit(AppState& state, const Guarded<PipelineStatus>& status);

// ---- what the status line says of the console log ----

enum class LogState : std::uint8_t {
    none,        // no log is read for the chat: none wanted, or none found (`wanted`)
    following,   // the log is read
    awaited,     // the game's folder is there, its log not yet: its path is watched
    unreadable,  // the log cannot be read now (`error` says why)
};

// What is known of the chat's console log. The start settles it, the log thread keeps it
// up to date, and the screen reader's line while the game window is missing tells it.
struct LogReport {
    LogState state = LogState::none;
    bool wanted = false;  // for `none`: the game writes a log, and none was found
    std::string error;    // for `unreadable`
};
using SharedLogReport = std::shared_ptr<Guarded<LogReport>>;

// The status line about the log: while a screen reader waits for the game window
// (`screen_read`), what it waits for and what is read meanwhile; otherwise, where the log
// alone is read, that it is followed or why it cannot be (`file`: the log's file name).
std::string pipeline_log_status_text(AppState& state, GameId game, const LogReport& report,
                                     bool screen_read, std::string_view file);

// Where the log thread tells what it finds of its log: `report`, which the screen reader
// reads (null: the log is read for a recording only, and nothing is told), and, where no
// screen reader runs, the status line itself.
struct LogReporting {
    SharedLogReport report;
    SharedPipelineStatus status;
    bool screen_read = false;
    std::string file;  // the log's file name
};

// ---- reading threads ----

// The body of "quillmar-log": follows the console log from where `tail` stands and hands
// each chat line to the intake (when `lines_to_feed`) or to the recording. For Dota 2 the
// lines also tell the player's name and the screen phase; `start` is what the log's tail
// said when the pipeline started. What it finds of the log (there, awaited, unreadable) goes
// to `reporting`. Returns once a stop is requested on `stop`, or at once with an error toast
// when the log could not be opened. The start opens the tail itself, before it scans the
// log's end, so that no line written in between is lost.
void pipeline_log_thread_main(std::shared_ptr<AppState> state, GameId game,
                              std::expected<LogTail, std::error_code> tail, bool lines_to_feed,
                              LogPhaseScan start, PipelineStop stop, LogReporting reporting);

// The body of "quillmar-ocr": reads the game window's chat. While the window is missing the
// status line says so, and what `log_report` says of the console log meanwhile
// (`pipeline_log_status_text`). Returns soon after a stop is requested on `stop`.
void pipeline_ocr_thread_main(std::shared_ptr<AppState> state, GameId game, bool lines_to_feed,
                              SharedLogReport log_report, PipelineStop stop,
                              SharedPipelineStatus status);

// Stores a name found for the player: replaces `my_name` unless the player typed a name of
// their own, and announces a change of it (saved settings, `config_changed`, a toast). A
// name found again as it is stored saves nothing.
void player_name_update(AppState& state, GameId game, std::string_view name);

// Switches the current screen phase; a real change sends a notice (and entering the draft
// forgets the match's speaker colours and languages). `game` matters only for the draft.
void screen_phase_set(AppState& state, GameId game, ScreenPhase phase);

}  // namespace quillmar::desktop

namespace quillmar::json {

}  // namespace quillmar::json

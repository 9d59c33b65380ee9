// The console-log reading thread "quillmar-log".
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/core/chat/chat_parse.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/pipeline/incoming.hpp"
#include "quillmar/desktop/pipeline/intake.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;

// A cycle without lines waits this long before polling again; a stop ends the pause.
constexpr auto kPollPause = 80ms;

// The most chat lines of one poll that go to the intake.
constexpr std::size_t kLogChatLinesPerPoll = 64;

// What the Dota 2 log has said so far about the screen.
struct Dota2Screen {
    bool dashboard = false;
    std::optional<ScreenPhase> rules_phase;
};

void dota2_signals(AppState& state, Dota2Screen& screen, std::string_view line) {
    // A chat line holds what another player typed and must never rename the player or
    // switch the phase.
    if (log_line_is_chat(line)) return;
    if (const auto name = log_line_player_name(line))
        player_name_update(state, GameId::dota2, *name);
    if (const auto ui = log_line_ui_state(line)) {
        screen.dashboard = *ui == LogUiState::dashboard;
        state.log_active.store(true);
        screen_phase_set(state, GameId::dota2,
                         screen.dashboard ? ScreenPhase::menu
                                          : screen.rules_phase.value_or(ScreenPhase::playing));
        return;
    }
    const auto phase = log_line_game_rules_phase(line);
    if (!phase) return;
    screen.rules_phase = phase;
    if (screen.dashboard) return;  // the main menu stays until the game shows its UI
    state.log_active.store(true);
    screen_phase_set(state, GameId::dota2, *phase);
}

// Tells what the thread found of its log, when it changed: in the report, and where no
// screen reader tells it, on the status line.
void report_log(AppState& state, GameId game, const LogReporting& to, LogState log_state,
                const std::string& error) {
    if (!to.report) return;
    LogReport now;
    {
        auto report = to.report->lock();
        if (report->state == log_state && report->error == error) return;
        report->state = log_state;
        report->error = error;
        now = *report;
    }
    if (to.screen_read || !to.status) return;
    const std::string text = pipeline_log_status_text(state, game, now, false, to.file);
    to.status->lock()->message = text;
    pipeline_status_emit(state, *to.status);
}

}  // namespace

void pipeline_log_thread_main(std::shared_ptr<AppState> state, GameId game,
                              std::expected<LogTail, std::error_code> tail, bool lines_to_feed,
                              LogPhaseScan start, PipelineStop stop, LogReporting reporting) {
    static const auto log = logger("quillmar_desktop::pipeline");
    if (!tail) {
        const std::string error = tail.error().message();
        report_log(*state, game, reporting, LogState::unreadable, error);
        emit_toast(*state, "error",
                   ui_text(*state, "backend.console_log_failed", {{"error", error}}));
        return;
    }
    Dota2Screen screen{start.ui_state == LogUiState::dashboard, start.rules_phase};
    const ChatParseContext parse{.from_console_log = true, .game = game};
    // A log awaited at the start is followed once a file is there; a log that cannot be
    // read now is said so until it can again.
    const bool awaited = reporting.report && reporting.report->lock()->state == LogState::awaited;
    std::optional<std::string> poll_error;

    while (!stop.stop_requested()) {
        auto lines = log_tail_poll(*tail);
        if (!lines) {
            if (poll_error != lines.error().message()) {
                poll_error = lines.error().message();
                log->warn("console log unreadable: {}", *poll_error);
                report_log(*state, game, reporting, LogState::unreadable, *poll_error);
            }
        } else {
            if (poll_error) log->info("console log readable again");
            poll_error.reset();
            report_log(*state, game, reporting,
                       awaited && !tail->file ? LogState::awaited : LogState::following, {});
        }
        if (lines && !lines->empty()) {
            const std::shared_ptr<Recorder> recorder = *state->recorder.lock();
            std::vector<ChatLine> chats;
            for (const std::string& line : *lines) {
                // A batch can be a whole megabyte of lines: a stop must not wait for it.
                if (stop.stop_requested()) return;
                if (recorder) recorder_console_line(*recorder, line);
                if (game == GameId::dota2) dota2_signals(*state, screen, line);
                auto chat = chat_parse_console_line(parse, line);
                if (!chat) continue;
                if (lines_to_feed) {
                    chats.push_back(std::move(*chat));
                } else if (recorder) {
                    recorder_event(*recorder, "log_line", {{"msg", chat_line_to_value(*chat)}});
                }
            }
            // More chat in one poll than any game shows is a flood: only its newest lines
            // go on, so that the reader keeps up with the log and the newest chat is read.
            const std::size_t skip =
                chats.size() > kLogChatLinesPerPoll ? chats.size() - kLogChatLinesPerPoll : 0;
            if (skip > 0) incoming_given_up(*state, skip);
            for (std::size_t i = skip; i < chats.size(); ++i) {
                if (stop.stop_requested()) return;
                pipeline_process_line(*state, "log", game, std::move(chats[i]),
                                      std::chrono::steady_clock::now());
            }
        }
        // More is waiting already: no pause before reading on.
        if (tail->behind) continue;
        sleep_unless_stopped(stop, kPollPause);
    }
}

}  // namespace quillmar::desktop

#include "quillmar/desktop/pipeline/pipeline.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/regex.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/diagnostics/diagnostics.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/game_window.hpp"
#include "quillmar/desktop/pipeline/incoming.hpp"
#include "quillmar/desktop/pipeline/intake.hpp"
#include "quillmar/desktop/pipeline/session_log.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/slow_disk.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/version.hpp"
#include "quillmar/win/steam.hpp"
#include "quillmar/win/window.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;

// How much of the console log's end the start reads for the player's name and the phase.
constexpr std::uint64_t kLogScanBytes = 4 * 1024 * 1024;

const auto& pipeline_log() {
    static const auto log = logger("quillmar_desktop::pipeline");
    return log;
}

// Where the start found the console log: there, awaited (the folder it will be written
// to is there, the log not yet), or nowhere.
enum class LogPlace : std::uint8_t { none, there, awaited };

// Which sources a start reads, which threads it needs, and what it says of the log.
struct SourcePlan {
    std::string sources;
    bool ocr_thread = false;
    bool ocr_feeds = false;
    bool log_thread = false;
    bool log_feeds = false;
    LogReport log;
};

SourcePlan plan_sources(GameId game, SourceMode mode, LogPlace place, bool recording) {
    enum class Want { ocr, log, both };
    Want want = mode == SourceMode::ocr ? Want::ocr : Want::log;
    if (mode == SourceMode::auto_)
        want = game == GameId::dota2 ? Want::both : game == GameId::cs2 ? Want::log : Want::ocr;
    // Without a console log only the screen is left; a game that writes one is told of it.
    if (place == LogPlace::none) {
        const bool missed = want != Want::ocr && game_info(game).console_log_path;
        return {"ocr", true, true, false, false, {.wanted = missed}};
    }
    // A log still to come is followed where it will be written; the screen is read
    // meanwhile, so that the chat is read before the game writes its log.
    const LogState state = place == LogPlace::there ? LogState::following : LogState::awaited;
    switch (want) {
        case Want::ocr:
            return {"ocr", true, true, recording, false};
        case Want::log:
            if (place == LogPlace::there)
                return {"log", recording, false, true, true, {.state = state}};
            break;
        case Want::both:
            break;
    }
    return {"ocr+log", true, true, true, true, {.state = state}};
}

struct FoundLog {
    fs::path path;
    LogPlace place = LogPlace::there;
};

// Whether `path`'s folder is there (metadata readable): the game is installed, and a log
// under `path` is written once it runs with console logging.
bool folder_there(const fs::path& path) {
    std::error_code ec;
    const fs::path folder = path.parent_path();
    return !folder.empty() && fs::is_directory(folder, ec) && !ec;
}

// The configured console log when its metadata can be read, else the first candidate found;
// failing both, the configured log, else the first candidate, whose folder is there.
std::optional<FoundLog> find_console_log(GameId game, const GameSettings& settings,
                                         const std::optional<fs::path>& steam_dir) {
    std::optional<fs::path> configured;
    if (settings.console_log && !settings.console_log->empty()) {
        std::error_code ec;
        configured = fs::path(*settings.console_log);
        if (fs::exists(fs::status(*configured, ec)) && !ec) return FoundLog{*configured};
    }
    if (auto found = win::console_log_find(game, steam_dir)) return FoundLog{std::move(*found)};
    if (configured && folder_there(*configured)) return FoundLog{*configured, LogPlace::awaited};
    for (fs::path& candidate : win::console_log_candidates(game, steam_dir))
        if (folder_there(candidate)) return FoundLog{std::move(candidate), LogPlace::awaited};
    return std::nullopt;
}

std::string display_path(const fs::path& path) {
    return sanitize_utf8(path.native());
}

// The player's name as the start finds it: in the Dota 2 log's tail, else Steam's persona.
void settle_player_name(AppState& state, GameId game, const std::optional<fs::path>& log) {
    if (!game_info(game).steam_dir) return;
    std::optional<std::string> name;
    if (game == GameId::dota2 && log) {
        slow_disk_pause(DiskStep::log_scan);
        name = console_log_player_name(*log, kLogScanBytes);
    }
    if (!name) name = win::steam_active_persona();
    if (name) player_name_update(state, game, *name);
}

// The status line of a fresh start. The screen reader replaces it once it has found the
// window; when only the console log is read nobody looks for a window, so the line says
// that the game's log is followed, and which file it is, or why it cannot be read.
std::string start_message(AppState& state, GameId game, const SourcePlan& plan,
                          const std::optional<fs::path>& log) {
    if (plan.ocr_thread || !log) return ui_text(state, "backend.finding_window");
    return pipeline_log_status_text(state, game, plan.log, false, display_path(log->filename()));
}

// The console log's path, size and last change for a recording; null values for metadata
// that cannot be read.
nlohmann::json console_log_value(const fs::path& path) {
    nlohmann::json value = {
        {"path", display_path(path)}, {"bytes", nullptr}, {"modified", nullptr}};
    std::error_code ec;
    if (const auto bytes = fs::file_size(path, ec); !ec) value["bytes"] = bytes;
    if (const auto modified = fs::last_write_time(path, ec); !ec)
        value["modified"] =
            diagnostics_time_text(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(modified)));
    return value;
}

// What a recording notes about its start: the settings that shape reading and what the
// start found.
nlohmann::json recording_meta(const AppConfig& settings, GameId game, const SourcePlan& plan,
                              const std::optional<fs::path>& log,
                              const std::optional<fs::path>& steam_dir) {
    nlohmann::json candidates = nlohmann::json::array();
    if (!log)
        for (const auto& path : win::console_log_candidates(game, steam_dir))
            candidates.push_back(display_path(path));
    const GameSettings game_settings = game_settings_for(settings, game);
    return {
        {"app_version", std::string(kVersion)},
        {"auto_send", game_auto_send(settings, game)},
        {"console_log", log ? console_log_value(*log) : nlohmann::json(nullptr)},
        {"console_log_candidates", std::move(candidates)},
        {"draft_roi", json::to_value(game_phase_roi(settings, game, ScreenPhase::draft))},
        {"expected_langs", json::to_value(settings.expected_langs)},
        {"game", std::string(enum_word(game))},
        {"menu_roi", json::to_value(game_phase_roi(settings, game, ScreenPhase::menu))},
        {"my_name",
         game_settings.my_name ? nlohmann::json(*game_settings.my_name) : nlohmann::json(nullptr)},
        {"ocr", ocr_settings_to_value(settings.ocr)},
        {"overlay",
         {{"enabled", settings.overlay.enabled},
          {"exclude_from_capture", settings.overlay.exclude_from_capture}}},
        {"roi", json::to_value(game_roi(settings, game))},
        {"sources", plan.sources},
        {"started_at", diagnostics_time_text(std::chrono::system_clock::now())},
        {"translation", translation_settings_to_value(settings.translation)},
        {"user_lang", std::string(enum_word(settings.user_lang))},
    };
}

// Takes the handle out of the slot and ends it. The caller holds the lifecycle lock.
void stop_locked(AppState& state) {
    std::optional<PipelineHandle> running = std::exchange(*state.pipeline.lock(), std::nullopt);
    if (running) {
        running->stop.request_stop();
        for (auto& thread : running->threads)
            if (thread.joinable()) thread.join();
        running.reset();
        emit_event(state, event::Status{PipelineStatus{}});
        // No game is read any more: the overlay is kept above every window again.
        overlay_keep_above_game(state, 0);
    }
    recorder_stop(state);
    session_log_close(state);
}

}  // namespace

std::string pipeline_log_status_text(AppState& state, GameId game, const LogReport& report,
                                     bool screen_read, std::string_view file) {
    const std::string_view name = game_info(game).display_name;
    if (!screen_read) {
        if (report.state == LogState::unreadable)
            return ui_text(state, "home.log_unreadable",
                           {{"game", name}, {"file", file}, {"error", report.error}});
        return ui_text(state, "home.log_following", {{"game", name}, {"file", file}});
    }
    switch (report.state) {
        case LogState::none:
            break;
        case LogState::following:
            return ui_text(state, "home.log_following_waiting", {{"game", name}});
        case LogState::awaited:
            return ui_text(state, "home.log_awaited_waiting", {{"game", name}});
        case LogState::unreadable:
            return ui_text(state, "home.log_unreadable_waiting",
                           {{"game", name}, {"error", report.error}});
    }
    return ui_text(state, report.wanted ? "home.log_not_found_waiting" : "backend.waiting_window",
                   {{"game", name}});
}

std::string pipeline_status_to_json(const PipelineStatus& status) {
    return json::to_json(status);
}

std::expected<void, std::string> pipeline_start(AppState& state, GameId game) {
    std::lock_guard lifecycle(state.pipeline_lifecycle);
    // The program's last stop may have run already; nothing would end a pipeline started now.
    if (state.closing.load()) {
        pipeline_log()->debug("pipeline start for {} dropped: the program is closing",
                              enum_word(game));
        return std::unexpected("the program is closing");
    }
    regex_limit_reset();
    stop_locked(state);

    const AppConfig settings = state.config.copy();
    const GameSettings game_settings = game_settings_for(settings, game);
    const std::optional<fs::path> steam_dir = win::steam_install_dir();
    const std::optional<FoundLog> found = find_console_log(game, game_settings, steam_dir);
    const std::optional<fs::path> log = found ? std::optional(found->path) : std::nullopt;
    SourcePlan plan = plan_sources(game, game_settings.source,
                                   found ? found->place : LogPlace::none, settings.record);
    // The log thread reads from here on: lines written while the start scans the log's end
    // still reach it.
    std::optional<std::expected<LogTail, std::error_code>> tail;
    if (plan.log_thread) tail = log_tail_open(*log);
    if (plan.log_feeds && !*tail)
        plan.log = {.state = LogState::unreadable, .error = tail->error().message()};

    PipelineHandle handle;
    *handle.status->lock() = PipelineStatus{
        .running = true,
        .game = game,
        .sources = plan.sources,
        .log_path = log ? std::optional(display_path(*log)) : std::nullopt,
        .message = start_message(state, game, plan, log),
    };
    *state.screen_phase.lock() = ScreenPhase::playing;

    settle_player_name(state, game, log);
    LogPhaseScan scan;
    if (game == GameId::dota2 && log) {
        slow_disk_pause(DiskStep::log_scan);
        scan = console_log_game_phase(*log, kLogScanBytes);
    }
    *state.screen_phase.lock() = log_phase_scan_screen_phase(scan);
    state.log_active.store(false);

    if (settings.record)
        recorder_start(state, game, recording_meta(settings, game, plan, log, steam_dir));

    const std::shared_ptr<AppState> shared = state.shared_from_this();
    const auto log_report = std::make_shared<Guarded<LogReport>>(plan.log);
    try {
        if (plan.ocr_thread)
            handle.threads.push_back(spawn_thread(
                "quillmar-ocr", [shared, game, feeds = plan.ocr_feeds, log_report,
                                 stop = handle.stop.get_token(), status = handle.status] {
                    pipeline_ocr_thread_main(shared, game, feeds, log_report, stop, status);
                }));
        if (plan.log_thread) {
            // Only the log read for the chat is told of; one read for a recording is not.
            LogReporting reporting{.report = plan.log_feeds ? log_report : nullptr,
                                   .status = handle.status,
                                   .screen_read = plan.ocr_thread,
                                   .file = display_path(log->filename())};
            handle.threads.push_back(spawn_thread(
                "quillmar-log",
                [shared, game, tail = std::move(*tail), feeds = plan.log_feeds, scan,
                 stop = handle.stop.get_token(), reporting = std::move(reporting)]() mutable {
                    pipeline_log_thread_main(shared, game, std::move(tail), feeds, scan, stop,
                                             std::move(reporting));
                }));
        }
        // Without the screen reader nobody finds the game's window, which the overlay must
        // belong to.
        if (!plan.ocr_thread)
            handle.threads.push_back(
                spawn_thread("quillmar-window", [shared, game, stop = handle.stop.get_token()] {
                    pipeline_window_thread_main(shared, game, stop);
                }));
    } catch (const std::system_error& error) {
        // A thread already running must not outlive the failed start.
        handle.stop.request_stop();
        for (auto& thread : handle.threads) thread.join();
        return std::unexpected(fmt::format("cannot start a reading thread: {}", error.what()));
    }

    const PipelineStop stop = handle.stop.get_token();
    const SharedPipelineStatus status = handle.status;
    *state.pipeline.lock() = std::move(handle);
    match_state_reset(state);
    pipeline_status_emit(state, *status);

    state_spawn_task(state, [translator = translator_current(state), shared, stop,
                             user_lang = settings.user_lang, game] {
        return incoming_route_prime_task(translator, shared, stop, user_lang, game);
    });
    if (settings.overlay.enabled) {
        overlay_set_visible(state, true);
        overlay_keys_notice(state);
    }
    pipeline_log()->info("pipeline started for {} ({})", enum_word(game), plan.sources);
    return {};
}

namespace {

std::string consent_refusal(Lang lang) {
    return i18n_lookup(lang, "backend.consent_needed");
}

std::string provider_refusal(Lang lang) {
    return ui_error_text(lang, "backend.no_provider",
                         {{"where", settings_place_text(lang, "settings.translation")}});
}

}  // namespace

std::expected<void, std::string> pipeline_consent_check(AppState& state) {
    if (state.config.read()->consent) return {};
    return std::unexpected(consent_refusal(state_ui_lang(state)));
}

std::expected<void, std::string> pipeline_start_for_player(AppState& state, GameId game) {
    if (!translator_can_translate(*translator_current(state)))
        return std::unexpected(provider_refusal(state_ui_lang(state)));
    return pipeline_start(state, game);
}

std::function<std::string(Lang)> pipeline_player_refusal(AppState& state) {
    if (!state.config.read()->consent) return consent_refusal;
    if (!translator_can_translate(*translator_current(state))) return provider_refusal;
    return {};
}

GameId pipeline_start_game(AppState& state) {
    if (const auto window = win::find_any_game_window(); window && window->game)
        return *window->game;
    return state.config.read()->game;
}

void pipeline_stop(AppState& state) {
    std::lock_guard lifecycle(state.pipeline_lifecycle);
    stop_locked(state);
}

PipelineStatus pipeline_status_snapshot(AppState& state) {
    const auto slot = state.pipeline.lock();
    return *slot ? slot->value().status->copy() : PipelineStatus{};
}

void pipeline_status_emit(AppState& state, const Guarded<PipelineStatus>& status) {
    emit_event(state, event::Status{status.copy()});
}

// ---- player name and screen phase ----

void player_name_update(AppState& state, GameId game, std::string_view name) {
    const std::string_view found = text_trim(name);
    // A log names the player on line after line: the name found as it is stored already
    // changes nothing, and needs no look at Steam's files.
    {
        const auto settings = state.config.read();
        const auto it = settings->games.find(game);
        if (it != settings->games.end() && it->second.my_name == found &&
            it->second.detected_name == found)
            return;
    }
    const std::vector<std::string> personas = win::steam_persona_names();
    bool name_changed = false;
    {
        auto settings = state.config.lock();
        GameSettings& entry = settings->games[game];
        const auto old_name = entry.my_name;
        const std::string_view stored = entry.my_name ? text_trim(*entry.my_name) : "";
        const bool replace =
            (stored.empty() && !found.empty()) || stored == found ||
            (!found.empty() && entry.detected_name && text_trim(*entry.detected_name) == stored) ||
            (!found.empty() && std::ranges::any_of(personas, [&](const std::string& persona) {
                return text_trim(persona) == stored;
            }));
        if (replace) {
            entry.my_name = std::string(found);
            entry.detected_name = std::string(found);
        }
        name_changed = entry.my_name != old_name;
    }
    // Only a new name is written to the settings file and announced. That the name stored
    // was found again (the player typed it themselves) stays in memory until the next save.
    if (!name_changed) return;
    state_save_config(state);
    emit_event(state, event::ConfigChanged{});
    if (name_changed)
        emit_toast(state, "ok", ui_text(state, "backend.name_detected", {{"name", name}}));
}

void screen_phase_set(AppState& state, GameId game, ScreenPhase phase) {
    if (std::exchange(*state.screen_phase.lock(), phase) == phase) return;
    if (phase == ScreenPhase::draft) {
        match_state_reset(state);
        if (game_info(game).steam_dir)
            if (const auto persona = win::steam_active_persona())
                player_name_update(state, game, *persona);
    }
    if (const std::shared_ptr<Recorder> recorder = *state.recorder.lock())
        recorder_event(*recorder, "phase", {{"phase", std::string(enum_word(phase))}});
    constexpr std::string_view kKeys[] = {"backend.phase_draft", "backend.phase_playing",
                                          "backend.phase_menu"};
    emit_event(state, event::Notice{ui_text(state, kKeys[static_cast<std::size_t>(phase)]), 3000});
}

}  // namespace quillmar::desktop

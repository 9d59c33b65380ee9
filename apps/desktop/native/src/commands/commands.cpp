#include "quillmar/desktop/commands/commands.hpp"

#include <array>
#include <memory>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "look_commands.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/message.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/core/translate/provider_error.hpp"
#include "quillmar/desktop/account/account.hpp"
#include "quillmar/desktop/account/cloud.hpp"
#include "quillmar/desktop/account/session.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/commands/keys.hpp"
#include "quillmar/desktop/controls/hotkeys.hpp"
#include "quillmar/desktop/controls/tray.hpp"
#include "quillmar/desktop/diagnostics/diagnostics.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/metrics.hpp"
#include "quillmar/desktop/pipeline/demo.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/shell/window_shape.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/stream/stream.hpp"
#include "quillmar/desktop/updates/update.hpp"
#include "quillmar/win/window.hpp"
#include "quillmar/win/winocr.hpp"

namespace quillmar::desktop {
namespace {

void answer(Reply& reply, CommandResult result) {
    if (result) reply.resolve(std::move(*result));
    else reply.reject(std::move(result.error()));
}

std::string failure_text(std::string_view command) {
    return fmt::format("command {} failed unexpectedly", command);
}

// ---- run modes ----

template <class A>
using InlineBody = CommandResult (*)(const CommandEnv&, const A&);
template <class A>
using TaskBody = asio::awaitable<CommandResult> (*)(CommandEnv, A);

template <class A, InlineBody<A> Body>
void run_inline(CommandEnv env, CommandCall& call) {
    auto args = read_args<A>(env.command, call.args);
    answer(call.reply, args ? Body(env, *args) : std::unexpected(std::move(args.error())));
}

// The task reads the arguments when it starts, runs the body and answers.
template <class A, TaskBody<A> Body>
asio::awaitable<void> answer_task(CommandEnv env, nlohmann::json args, Reply reply) {
    CommandResult result;
    try {
        auto read = read_args<A>(env.command, args);
        if (read) result = co_await Body(env, std::move(*read));
        else result = std::unexpected(std::move(read.error()));
    } catch (const ProgramClosing& closing) {
        job_dropped(env.command);
        result = std::unexpected(closing.what());
    } catch (...) {
        log_current_panic(fmt::format("command {}", env.command));
        result = std::unexpected(failure_text(env.command));
    }
    answer(reply, std::move(result));
}

template <class A, TaskBody<A> Body>
void run_task(CommandEnv env, CommandCall& call) {
    asio::co_spawn(env.runtime->tasks(),
                   answer_task<A, Body>(env, std::move(call.args), std::move(call.reply)),
                   asio::detached);
}

// A task that waits on the disk for the settings or the pipeline: it starts once every such
// command sent before it has answered, so that saves, starts and stops take effect and
// answer in the order the pages sent them, as they did while they ran on the GTK thread.
// `Kind` says whether it still runs when the program ends before its turn.
template <class A, TaskBody<A> Body, OrderedJobKind Kind>
void run_in_order(CommandEnv env, CommandCall& call) {
    AppState& state = *env.state;
    const asio::any_io_executor tasks = env.runtime->tasks();
    auto reply = std::make_shared<Reply>(std::move(call.reply));
    const std::string_view command = env.command;
    ordered_post(
        state, tasks, command,
        [env = std::move(env), args = std::move(call.args), reply] {
            return answer_task<A, Body>(env, args, std::move(*reply));
        },
        Kind);
}

// A task whose body runs on the blocking pool while the task waits for it.
template <class A, InlineBody<A> Body>
asio::awaitable<CommandResult> on_blocking_pool(CommandEnv env, A args) {
    co_return co_await asio::co_spawn(
        env.runtime->blocking(),
        [&]() -> asio::awaitable<CommandResult> { co_return Body(env, args); }, asio::use_awaitable);
}

// ---- bodies ----

std::string stream_page_url(AppState& state) {
    return stream_page_address(state.config.read()->stream.port);
}

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path) {
    return sanitize_utf8(path.native());
}

CommandResult get_config(const CommandEnv& env, const NoArgs&) {
    return app_config_to_json(env.state->config.copy());
}

// The error toast of a settings step that failed, in the player's language.
void settings_error_toast(AppState& state, std::string_view key, I18nParam param) {
    emit_toast(state, "error", i18n_lookup(state_ui_lang(state), key, {param}));
}

// The settings before and after a save.
struct SavedConfig {
    AppConfig old;
    AppConfig next;
};

// The first part of a save, which waits on the settings lock and the disk: stores the page's
// settings, writes them and hands the routes and the player's language to those that keep
// their own copy. A hotkey changed to a text that is no combo, or to the combo of another
// action, refuses the whole save: the other action would lose its hotkey.
std::expected<SavedConfig, std::string> save_config_store(AppState& state, const ConfigArgs& args) {
    SavedConfig saved{.next = args.config};
    AppConfig& next = saved.next;
    {
        // One step under the write lock: what the save keeps of the stored settings (the
        // overlay's geometry) is what is stored when it replaces them.
        auto stored = state.config.lock();
        saved.old = app_config_clone(*stored);
        if (auto refused =
                hotkey_change_refusal(state_ui_lang(state, *stored), stored->hotkeys, next.hotkeys))
            return std::unexpected(std::string(kUserTextMark) + *refused);
        next.overlay.x = stored->overlay.x;
        next.overlay.y = stored->overlay.y;
        next.overlay.width = stored->overlay.width;
        next.overlay.height = stored->overlay.height;
        next.version = 6;
        config_limit_texts(next);
        *stored = app_config_clone(next);
    }
    const AppConfig& old = saved.old;
    state_save_config(state);

    // Routes change in place: the translator keeps its providers, keys, cache and
    // cool-downs. With a provider override both copies route everything to it.
    if (routes_from_config(old) != routes_from_config(next)) {
        const std::shared_ptr<Translator> translator = translator_current(state);
        translator->set_routes(routes_from_config(next));
    }
    if (old.user_lang != next.user_lang) state.lang_tracker.lock()->user_lang = next.user_lang;
    return saved;
}

// Restarts what the save changed under a running service: the stream server when it is
// switched or moves to another port (it reads the page's look and texts at each request),
// and a running pipeline when recording was switched (recording starts and stops with the
// pipeline, so it starts again for the game it reads).
void save_config_restart(AppState& state, const SavedConfig& saved) {
    if (saved.old.stream.enabled != saved.next.stream.enabled ||
        saved.old.stream.port != saved.next.stream.port)
        stream_server_restart(state);
    if (saved.old.record != saved.next.record) {
        const PipelineStatus status = pipeline_status_snapshot(state);
        if (status.running && status.game) {
            if (auto started = pipeline_start(state, *status.game); !started)
                settings_error_toast(state, "backend.restart_failed", {"error", started.error()});
        }
    }
}

// Stores the whole settings object the page sends, saves it and brings every component
// that keeps its own copy of some settings up to date. The overlay's position and size
// are the window's own (it stores them when edited), so the page's values are ignored;
// free texts longer than the settings allow are cut as a file's are.
// The disk work runs on the blocking pool, the key grabs on the GTK thread. At the end of the
// program only the store and its write still run: the rest answers `ProgramClosing`.
asio::awaitable<CommandResult> save_config(CommandEnv env, ConfigArgs args) {
    AppState& state = *env.state;
    auto saved =
        co_await await_blocking_save(state, [&] { return save_config_store(state, args); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    const HotkeySettings& hotkeys = saved->next.hotkeys;
    if (hotkey_settings_to_json(saved->old.hotkeys) != hotkey_settings_to_json(hotkeys)) {
        const auto failed =
            co_await on_ui_thread(state, [&] { return hotkeys_register(env.state, hotkeys); });
        if (!failed.empty())
            settings_error_toast(state, "backend.hotkeys_failed",
                                 {"keys", fmt::format("{}", fmt::join(failed, ", "))});
    }
    co_await await_blocking(state, [&] { save_config_restart(state, *saved); });
    overlay_apply_config(state);
    emit_event(state, event::ConfigChanged{});
    co_return app_config_to_json(saved->next);
}

asio::awaitable<CommandResult> reset_overlay_position(CommandEnv env, NoArgs) {
    co_await await_blocking_save(*env.state, [&] {
        state_change_config(*env.state, [](AppConfig& config) {
            config.overlay.x.reset();
            config.overlay.y.reset();
        });
    });
    co_return "null";
}

CommandResult app_info(const CommandEnv& env, const NoArgs&) {
    return json::to_json(AppInfo{
        .version = std::string(env.context->version),
        .config_path = display_path(env.state->config_path),
        .data_dir = display_path(env.state->data_dir),
        .stream_url = stream_page_url(*env.state),
    });
}

CommandResult stream_url(const CommandEnv& env, const NoArgs&) {
    return json::to_json(stream_page_url(*env.state));
}

CommandResult stream_status(const CommandEnv&, const NoArgs&) {
    return json::to_json(stream_server_status());
}

CommandResult get_feed(const CommandEnv& env, const NoArgs&) {
    return json::to_json(feed_list(*env.state));
}

CommandResult clear_feed(const CommandEnv& env, const NoArgs&) {
    feed_clear(*env.state);
    return "null";
}

CommandResult get_metrics(const CommandEnv& env, const NoArgs&) {
    // The report is built while the metrics lock is held.
    return metrics_report_to_json(pipeline_metrics_report(*env.state->metrics.lock()));
}

// On the blocking pool: the settings save, the console log's scans and the join of a
// running pipeline's threads wait on the disk.
asio::awaitable<CommandResult> start_pipeline(CommandEnv env, GameArgs args) {
    AppState& state = *env.state;
    co_return co_await await_blocking(state, [&]() -> CommandResult {
        if (auto consent = pipeline_consent_check(state); !consent)
            return std::unexpected(std::string(kUserTextMark) + consent.error());
        // The chosen game stays in the settings even when the start fails.
        state_change_config(state, [&](AppConfig& config) { config.game = args.game; });
        if (auto started = pipeline_start_for_player(state, args.game); !started)
            return std::unexpected(std::move(started.error()));
        return "null";
    });
}

CommandResult pipeline_status(const CommandEnv& env, const NoArgs&) {
    return pipeline_status_to_json(pipeline_status_snapshot(*env.state));
}

CommandResult recording_status(const CommandEnv& env, const NoArgs&) {
    return json::to_json(recording_status_snapshot(*env.state));
}

CommandResult push_demo(const CommandEnv& env, const NoArgs&) {
    overlay_set_visible(*env.state, true);
    demo_feed_start(*env.state);
    return "null";
}

// The join of the reading threads and the session log's close on the blocking pool.
asio::awaitable<CommandResult> stop_pipeline(CommandEnv env, NoArgs) {
    co_await await_blocking(*env.state, [&] { pipeline_stop(*env.state); });
    overlay_set_visible(*env.state, false);
    co_return "null";
}

CommandResult show_overlay(const CommandEnv& env, const VisibleArgs& args) {
    overlay_set_visible(*env.state, args.visible);
    return "null";
}

CommandResult set_overlay_edit(const CommandEnv& env, const EditingArgs& args) {
    overlay_set_editing(*env.state, args.editing);
    return "null";
}

CommandResult overlay_shape(const CommandEnv& env, const CardsArgs& args) {
    window_shape_set_cards(*env.state, "overlay", args.cards);
    return "null";
}

CommandResult detect_game(const CommandEnv&, const NoArgs&) {
    const auto window = win::find_any_game_window();
    return window ? win::window_info_to_json(*window) : std::string("null");
}

CommandResult list_windows(const CommandEnv&, const NoArgs&) {
    return json::to_json(win::enumerate_windows());
}

// No apartment to enter on this platform: the engine's languages are its installed data.
CommandResult ocr_languages(const CommandEnv&, const NoArgs&) {
    auto languages = win::winocr_installed_languages();
    if (!languages) return std::unexpected(std::move(languages.error()));
    return json::to_json(*languages);
}

// One text translated on request, as the developer page tries it; nothing of the
// pipeline's (feed, events, metrics, stream) is touched, and the cache is bypassed (the
// request says so) so that every try reaches the provider. The streamed pieces are dropped.
asio::awaitable<CommandResult> translate_text(CommandEnv env, TranslateTextArgs args) {
    TranslateRequest request = translate_text_request(args.args, env.state->config.copy());
    if (auto consent = cloud_consent_check(*env.state); !consent)
        co_return std::unexpected(cloud_error_to_ui(*env.state, consent.error()));
    std::shared_ptr<const Translator> translator = translator_current(*env.state);
    const DeltaCallback ignore_pieces = [](std::string_view) {};
    auto outcome =
        co_await translate_message(std::move(translator), std::move(request), ignore_pieces);
    if (!outcome) co_return std::unexpected(cloud_error_to_ui(*env.state, outcome.error()));
    co_return json::to_json(*outcome);
}

CommandResult hotkey_status(const CommandEnv&, const NoArgs&) {
    return json::to_json(desktop::hotkey_status());
}

CommandResult tray_menu(const CommandEnv& env, const NoArgs&) {
    return json::to_json(tray_menu_snapshot(*env.app, *env.state));
}

CommandResult tray_menu_show(const CommandEnv& env, const TraySizeArgs& args) {
    tray_menu_place(*env.app, args.width, args.height);
    return "null";
}

CommandResult tray_menu_hide(const CommandEnv& env, const NoArgs&) {
    tray_menu_close(*env.app);
    return "null";
}

CommandResult tray_menu_pick(const CommandEnv& env, const PickArgs& args) {
    tray_menu_pick_apply(*env.app, env.state, args.id);
    return "null";
}

// ---- replies and the composer ----

asio::awaitable<CommandResult> send_reply(CommandEnv env, SendArgs args) {
    ReplyRequest request{.text = std::move(args.text),
                         .translated = std::move(args.translated),
                         .target = args.target,
                         .channel = args.channel};
    auto sent = co_await reply_send(env.state, env.runtime->blocking(), std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return reply_send_result_to_json(std::move(*sent));
}

// The input bar sends to the configured game's window; without one the reply stays on
// the clipboard.
asio::awaitable<CommandResult> main_send(CommandEnv env, SendArgs args) {
    const GameId game = env.state->config.read()->game;
    const auto window = win::find_game_window(game);
    env.state->reply_window = window ? static_cast<std::uint64_t>(window->hwnd) : 0;
    co_return co_await send_reply(std::move(env), std::move(args));
}

// The composer sends to the window that was in front when it opened.
asio::awaitable<CommandResult> composer_send(CommandEnv env, SendArgs args) {
    co_return co_await send_reply(std::move(env), std::move(args));
}

asio::awaitable<CommandResult> composer_preview(CommandEnv env, PreviewArgs args) {
    auto translated = co_await reply_translate(env.state, std::move(args.text), args.target);
    if (!translated) co_return std::unexpected(std::move(translated.error()));
    auto& [outcome, target] = *translated;
    co_return reply_preview_to_json(ReplyPreview{
        .text = std::move(outcome.text), .target = target, .suspect = std::move(outcome.suspect)});
}

CommandResult composer_context_body(const CommandEnv& env, const NoArgs&) {
    return json::to_json(composer_context(*env.state));
}

CommandResult composer_open(const CommandEnv& env, const NoArgs&) {
    composer_show(env.state);
    return "null";
}

CommandResult composer_shape(const CommandEnv& env, const CardsArgs& args) {
    window_shape_set_cards(*env.state, "composer", args.cards);
    return "null";
}

CommandResult composer_close(const CommandEnv& env, const NoArgs&) {
    composer_hide(*env.state, true);
    return "null";
}

// ---- game window, OCR test, console log, folders ----

CommandResult open_folder(const CommandEnv& env, const PathArgs& args) {
    if (auto opened = open_data_folder(*env.state, args.path); !opened)
        return std::unexpected(std::move(opened.error()));
    return "null";
}

CommandResult console_log_status(const CommandEnv&, const GameArgs& args) {
    return json::to_json(console_log_status_of(args.game));
}

CommandResult snapshot(const CommandEnv& env, const GameArgs& args) {
    auto shot = snapshot_blocking(*env.state, args.game);
    if (!shot) return std::unexpected(std::move(shot.error()));
    return json::to_json(*shot);
}

// The settings are copied on the task, before the blocking part starts.
asio::awaitable<CommandResult> ocr_test(CommandEnv env, OcrTestArgs args) {
    const AppConfig config = env.state->config.copy();
    const RoiFrac roi = args.roi ? *args.roi : game_roi(config, args.game);
    co_return co_await asio::co_spawn(
        env.runtime->blocking(),
        [&]() -> asio::awaitable<CommandResult> {
            auto result = ocr_test_blocking(config, *env.state, args.game, roi);
            if (!result) co_return std::unexpected(std::move(result.error()));
            co_return json::to_json(*result);
        },
        asio::use_awaitable);
}

// ---- API keys, providers, glossary ----

CommandResult set_api_key(const CommandEnv& env, const ApiKeyArgs& args) {
    if (auto stored = api_key_store(*env.state, args.name, args.key); !stored)
        return std::unexpected(std::move(stored.error()));
    return "null";
}

CommandResult key_list(const CommandEnv&, const NoArgs&) {
    return json::to_json(key_list_copy());
}

CommandResult key_status(const CommandEnv&, const NoArgs&) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, has] : key_status_copy()) out[name] = has;
    return out.dump();
}

// The providers of the current translator in catalogue order, disabled ones included.
CommandResult get_providers(const CommandEnv& env, const NoArgs&) {
    const auto translator = translator_current(*env.state);
    std::vector<ProviderInfo> rows;
    for (const auto& provider : translator_provider_infos(*translator))
        rows.push_back(provider_info(*provider));
    return json::to_json(rows);
}

CommandResult glossary_search(const CommandEnv& env, const GlossaryArgs& args) {
    const Lang user_lang = env.state->config.read()->user_lang;
    const auto translator = translator_current(*env.state);
    const auto glossary = translator_glossary(*translator, args.game);
    const std::string query = text_to_lower(text_trim(args.query));
    std::vector<GlossarySearchHit> hits;
    GlossarySearchCursor cursor;
    std::size_t remaining = 80;
    while (auto hit = glossary_search_next(*glossary, cursor, query, user_lang, remaining))
        hits.push_back(std::move(*hit));
    return json::to_json(hits);
}

// ---- account ----

CommandResult account_status_body(const CommandEnv& env, const NoArgs&) {
    return json::to_json(account_status(*env.state));
}

CommandResult login_cancel_body(const CommandEnv& env, const NoArgs&) {
    login_cancel(*env.state);
    return "null";
}

asio::awaitable<CommandResult> account_methods_body(CommandEnv env, NoArgs) {
    co_return co_await account_methods(env.state);
}

asio::awaitable<CommandResult> login_browser_body(CommandEnv env, LoginBrowserArgs args) {
    co_return co_await login_browser(env.state, std::move(args.provider), args.link);
}

asio::awaitable<CommandResult> login_email_start_body(CommandEnv env, EmailArgs args) {
    co_return co_await login_email_start(env.state, std::move(args.email));
}

asio::awaitable<CommandResult> login_email_verify_body(CommandEnv env, EmailCodeArgs args) {
    co_return co_await login_email_verify(env.state, std::move(args.email), std::move(args.code));
}

asio::awaitable<CommandResult> account_me_body(CommandEnv env, NoArgs) {
    co_return co_await account_me(env.state);
}

asio::awaitable<CommandResult> account_cn_consent_body(CommandEnv env, ConsentArgs args) {
    co_return co_await account_cn_consent(env.state, args.consent);
}

asio::awaitable<CommandResult> account_delete_body(CommandEnv env, NoArgs) {
    co_return co_await account_delete(env.state);
}

asio::awaitable<CommandResult> logout_body(CommandEnv env, NoArgs) {
    co_return co_await logout(env.state);
}

// ---- updates and diagnostics ----

asio::awaitable<CommandResult> update_check(CommandEnv env, NoArgs) {
    auto checked = co_await update_check_run(env.state);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return update_info_to_json(*checked);
}

CommandResult update_status(const CommandEnv& env, const NoArgs&) {
    return update_info_to_json(update_status_snapshot(*env.updates));
}

CommandResult update_installed(const CommandEnv& env, const NoArgs&) {
    const auto version = update_installed_take(*env.updates);
    return version ? json::to_json(*version) : std::string("null");
}

// What the main window has not shown yet; each text is handed out once.
CommandResult window_notices(const CommandEnv& env, const NoArgs&) {
    return json::to_json(window_notices_take(*env.state));
}

CommandResult update_changelog(const CommandEnv& env, const NoArgs&) {
    if (auto opened = update_changelog_open(*env.state); !opened)
        return std::unexpected(std::move(opened.error()));
    return "null";
}

asio::awaitable<CommandResult> update_install(CommandEnv env, NoArgs) {
    auto installed = co_await update_install_run(env.state);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return "null";
}

asio::awaitable<CommandResult> export_diagnostics(CommandEnv env, NoArgs) {
    auto path = co_await diagnostics_export(env.state);
    if (!path) co_return std::unexpected(std::move(path.error()));
    co_return json::to_json(display_path(*path));
}

// ---- the command table ----

// The shell-supplied parameters a command receives.
enum Needs : std::uint8_t { needs_none = 0, needs_app = 1, needs_state = 2, needs_updates = 4 };

struct CommandSpec {
    std::string_view name;
    RunMode mode;
    std::uint8_t needs;
    void (*run)(CommandEnv env, CommandCall& call);
};

template <class A, InlineBody<A> Body>
constexpr CommandSpec inline_command(std::string_view name, std::uint8_t needs) {
    return {name, RunMode::inline_, needs, &run_inline<A, Body>};
}
template <class A, TaskBody<A> Body>
constexpr CommandSpec task_command(std::string_view name, std::uint8_t needs) {
    return {name, RunMode::task, needs, &run_task<A, Body>};
}
template <class A, TaskBody<A> Body, OrderedJobKind Kind>
constexpr CommandSpec ordered_command(std::string_view name, std::uint8_t needs) {
    return {name, RunMode::task, needs, &run_in_order<A, Body, Kind>};
}
template <class A, InlineBody<A> Body>
constexpr CommandSpec blocking_command(std::string_view name, std::uint8_t needs) {
    return {name, RunMode::blocking, needs, &run_task<A, &on_blocking_pool<A, Body>>};
}

const std::array<CommandSpec, 59> kCommands = {
    // settings and application state
    inline_command<NoArgs, &get_config>("get_config", needs_state),
    ordered_command<ConfigArgs, &save_config, OrderedJobKind::settings>("save_config", needs_state),
    ordered_command<NoArgs, &reset_overlay_position, OrderedJobKind::settings>(
        "reset_overlay_position", needs_state),
    inline_command<NoArgs, &app_info>("app_info", needs_state),
    inline_command<NoArgs, &stream_url>("stream_url", needs_state),
    inline_command<NoArgs, &stream_status>("stream_status", needs_none),
    inline_command<PathArgs, &open_folder>("open_folder", needs_state),
    // pipeline, feed, metrics and recording
    ordered_command<GameArgs, &start_pipeline, OrderedJobKind::pipeline>("start_pipeline",
                                                                         needs_state),
    ordered_command<NoArgs, &stop_pipeline, OrderedJobKind::pipeline>("stop_pipeline", needs_state),
    inline_command<NoArgs, &pipeline_status>("pipeline_status", needs_state),
    inline_command<NoArgs, &push_demo>("push_demo", needs_state),
    inline_command<NoArgs, &get_feed>("get_feed", needs_state),
    inline_command<NoArgs, &clear_feed>("clear_feed", needs_state),
    inline_command<NoArgs, &get_metrics>("get_metrics", needs_state),
    inline_command<NoArgs, &recording_status>("recording_status", needs_state),
    inline_command<GameArgs, &console_log_status>("console_log_status", needs_none),
    // overlay, windows, OCR and hotkeys
    inline_command<VisibleArgs, &show_overlay>("show_overlay", needs_state),
    inline_command<EditingArgs, &set_overlay_edit>("set_overlay_edit", needs_state),
    inline_command<CardsArgs, &overlay_shape>("overlay_shape", needs_state),
    inline_command<NoArgs, &detect_game>("detect_game", needs_none),
    inline_command<NoArgs, &list_windows>("list_windows", needs_none),
    inline_command<NoArgs, &ocr_languages>("ocr_languages", needs_none),
    {"ocr_test", RunMode::blocking, needs_state, &run_task<OcrTestArgs, &ocr_test>},
    blocking_command<GameArgs, &snapshot>("snapshot", needs_state),
    inline_command<NoArgs, &hotkey_status>("hotkey_status", needs_none),
    // API keys, providers, glossary and translation
    inline_command<NoArgs, &key_list>("key_list", needs_none),
    inline_command<NoArgs, &key_status>("key_status", needs_none),
    blocking_command<ApiKeyArgs, &set_api_key>("set_api_key", needs_state),
    inline_command<NoArgs, &get_providers>("get_providers", needs_state),
    inline_command<GlossaryArgs, &glossary_search>("glossary_search", needs_state),
    task_command<TranslateTextArgs, &translate_text>("translate_text", needs_state),
    // replies and the composer
    task_command<SendArgs, &main_send>("main_send", needs_state),
    task_command<SendArgs, &composer_send>("composer_send", needs_state),
    task_command<PreviewArgs, &composer_preview>("composer_preview", needs_state),
    inline_command<NoArgs, &composer_context_body>("composer_context", needs_state),
    inline_command<NoArgs, &composer_open>("composer_open", needs_state),
    inline_command<NoArgs, &composer_close>("composer_close", needs_state),
    inline_command<CardsArgs, &composer_shape>("composer_shape", needs_state),
    // tray menu
    inline_command<NoArgs, &tray_menu>("tray_menu", needs_app | needs_state),
    inline_command<TraySizeArgs, &tray_menu_show>("tray_menu_show", needs_app),
    inline_command<NoArgs, &tray_menu_hide>("tray_menu_hide", needs_app),
    inline_command<PickArgs, &tray_menu_pick>("tray_menu_pick", needs_app | needs_state),
    // account
    inline_command<NoArgs, &account_status_body>("account_status", needs_state),
    task_command<NoArgs, &account_methods_body>("account_methods", needs_state),
    task_command<LoginBrowserArgs, &login_browser_body>("login_browser", needs_state),
    inline_command<NoArgs, &login_cancel_body>("login_cancel", needs_state),
    task_command<EmailArgs, &login_email_start_body>("login_email_start", needs_state),
    task_command<EmailCodeArgs, &login_email_verify_body>("login_email_verify", needs_state),
    task_command<NoArgs, &account_me_body>("account_me", needs_state),
    task_command<ConsentArgs, &account_cn_consent_body>("account_cn_consent", needs_state),
    task_command<NoArgs, &account_delete_body>("account_delete", needs_state),
    task_command<NoArgs, &logout_body>("logout", needs_state),
    // updates and diagnostics
    task_command<NoArgs, &update_check>("update_check", needs_state),
    inline_command<NoArgs, &update_status>("update_status", needs_updates),
    inline_command<NoArgs, &update_installed>("update_installed", needs_updates),
    inline_command<NoArgs, &update_changelog>("update_changelog", needs_state),
    inline_command<NoArgs, &window_notices>("window_notices", needs_state),
    task_command<NoArgs, &update_install>("update_install", needs_state),
    task_command<NoArgs, &export_diagnostics>("export_diagnostics", needs_state),
};

const CommandSpec* find_command(std::string_view name) {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> map;
        for (const auto& spec : kCommands) map.emplace(spec.name, &spec);
        return map;
    }();
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

std::string not_registered(std::string_view what, std::string_view command) {
    return fmt::format("state `{}` is not registered for command `{}`", what, command);
}

}  // namespace

TranslateRequest translate_text_request(const TranslateArgs& args, const AppConfig& settings) {
    return TranslateRequest{
        .text = args.text,
        .context = {},
        .speaker = std::nullopt,
        .provider = args.provider,
        .no_cache = true,
        .direction = args.direction.value_or(Direction::incoming),
        .game = args.game.value_or(settings.game),
        .channel = std::nullopt,
        .target = args.target,
        .user_lang = settings.user_lang,
        .intensity = 2,
    };
}

std::span<const std::string_view> command_names() {
    static const auto names = [] {
        std::array<std::string_view, kCommands.size()> out{};
        for (std::size_t i = 0; i < kCommands.size(); ++i) out[i] = kCommands[i].name;
        return out;
    }();
    return names;
}

std::optional<RunMode> command_run_mode(std::string_view name) {
    const CommandSpec* spec = find_command(name);
    return spec ? std::optional(spec->mode) : std::nullopt;
}

Dispatcher::Dispatcher(const AppContext& context, Runtime& runtime)
    : context_(context), runtime_(runtime) {}

bool Dispatcher::invoke(CommandCall& call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    CommandEnv env{.command = spec->name, .context = &context_, .runtime = &runtime_};
    // Shell-supplied parameters come first: the application handle, then the states.
    if (spec->needs & needs_app) {
        if (!app_) {
            call.reply.reject(not_registered("AppHandle", spec->name));
            return true;
        }
        env.app = app_;
    }
    if (spec->needs & needs_state) {
        if (!state_) {
            call.reply.reject(not_registered("AppState", spec->name));
            return true;
        }
        env.state = state_;
    }
    if (spec->needs & needs_updates) {
        if (!updates_) {
            call.reply.reject(not_registered("Updates", spec->name));
            return true;
        }
        env.updates = updates_;
    }
    try {
        spec->run(std::move(env), call);
    } catch (...) {
        log_current_panic(fmt::format("command {}", spec->name));
        if (call.reply.pending()) call.reply.reject(failure_text(spec->name));
    }
    return true;
}

}  // namespace quillmar::desktop

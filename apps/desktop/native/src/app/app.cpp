// The program entry and the start-up sequence; the toolkit's part (the single instance,
// quitting on signals) is in src/app/linux/app_gtk.cpp.
#include "quillmar/desktop/app/app.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <malloc.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/build_config.hpp"
#include "quillmar/desktop/commands/keys.hpp"
#include "quillmar/desktop/controls/hotkeys.hpp"
#include "quillmar/desktop/controls/main_window.hpp"
#include "quillmar/desktop/controls/tray.hpp"
#include "quillmar/desktop/environment.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/demo.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/shell/clipboard.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/stream/stream.hpp"
#include "quillmar/desktop/updates/update.hpp"
#include "quillmar/version.hpp"
#include "quillmar/win/credentials.hpp"
#include "quillmar/win/open_files.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;

const auto& app_log() {
    static const auto log = logger("quillmar_desktop");
    return log;
}

// How long the end of the process waits for a recording's last images.
constexpr std::chrono::seconds kRecorderExitWait{3};

// How long after start-up QUILLMAR_DEMO starts the demo feed.
constexpr std::chrono::seconds kDemoDelay{4};
// How long after start-up the memory that start-up freed is handed back to the system.
constexpr std::chrono::seconds kStartupTrimDelay{15};

// A start-up error as the one line the program ends with.
void report_fatal(std::string_view error) {
    std::string line(error);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "error while running Quillmar AI: %s\n", line.c_str());
}

std::expected<void, std::string> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected(
            fmt::format("cannot create the folder {}: {}", folder.string(), ec.message()));
    return {};
}

}  // namespace

// The start of the autostart switch, for the game whose window is open: an ordered job like
// the pages' starts, its disk work on the blocking pool. A refusal is the player's to act on
// (the terms to accept, a provider to set up): the main window says it, not only the log.
void autostart_run(AppState& state) {
    guard("autostart", [&] {
        // The refusal in any language, so that its notice follows the player's language.
        std::function<std::string(Lang)> why = pipeline_player_refusal(state);
        if (!why) {
            auto started = pipeline_start(state, pipeline_start_game(state));
            if (started) return;
            why = [text = std::move(started.error())](Lang) { return text; };
        }
        const auto told = [&](Lang lang) {
            std::string text = why(lang);
            if (text.starts_with(kUserTextMark)) text.erase(0, kUserTextMark.size());
            return text;
        };
        app_log()->warn("autostart failed: {}", told(state_ui_lang(state)));
        window_notice_add(state, [&](Lang lang) {
            return i18n_lookup(lang, "notice.autostart_refused", {{"why", told(lang)}});
        });
    });
}

namespace {

// The background services, in their start order.
void start_services(ShellApp& app, const StartupEnv& env) {
    const auto& log = app_log();
    const std::shared_ptr<AppState>& state = app.state_handle();

    // The sign-in token's copy and the provider keys, read where a keyring prompt can wait
    // for the player. Whoever asked before the token arrived (the tray menu, the pages'
    // account status) saw no token, so a token found is announced as an account change.
    // The translator built with the stored keys (and the token) replaces the one start-up
    // built from the environment, and its warm-up is the start-up warm-up. With direct
    // providers the keys decide whether translation can start at all: the pages hear of
    // them as an account change too.
    // The autostart waits for the keys: until they are read the translator knows only the
    // environment's, and a start would be refused for want of a key that is stored.
    const bool autostart = env_switch_on(env.getenv, "QUILLMAR_AUTOSTART");
    asio::post(app.runtime().blocking(), [state, autostart] {
        bool announce = false;
        guard("loading the sign-in token", [&] {
            win::credential_session_load();
            announce = win::credential_session_copy().has_value();
        });
        // Which key slots hold a key, for the key list the pages ask for on the GTK thread.
        guard("loading the key slots", [] { key_slots_load(); });
        guard("loading the provider keys", [&] { translator_rebuild(*state); });
        if (announce || !translation_through_gateway()) emit_event(*state, event::AccountChanged{});
        if (const auto tasks = state->task_executor.copy(); autostart && tasks)
            ordered_post(*state, *tasks, "autostart", [state]() -> asio::awaitable<void> {
                co_await await_blocking(*state, [&] { autostart_run(*state); });
            });
    });
    update_checker_start(state);
    if (auto tray = tray_create(app.shell(), state); !tray)
        log->warn("no tray icon: {}", tray.error());
    // The event forwarder to the pages started with the state (ShellApp).
    overlay_setup(state);
    stream_server_restart(*state);

    const HotkeySettings hotkeys = state->config.read()->hotkeys;
    if (const auto failed = hotkeys_register(state, hotkeys); !failed.empty())
        log->warn("hotkeys not registered: {}", failed);  // ["combo (why)", ...]

    if (env_switch_on(env.getenv, "QUILLMAR_DEMO")) {
        asio::co_spawn(
            app.runtime().tasks(),
            [state]() -> asio::awaitable<void> {
                asio::steady_timer timer(co_await asio::this_coro::executor, kDemoDelay);
                co_await timer.async_wait(asio::use_awaitable);
                app_log()->debug("demo feed start");
                demo_feed_start(*state);
            },
            asio::detached);
    }

    // Start-up frees much of what it allocated (reading the settings and the front end,
    // building the windows); the allocator keeps freed memory for later unless told.
    asio::co_spawn(
        app.runtime().tasks(),
        []() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, kStartupTrimDelay);
            co_await timer.async_wait(asio::use_awaitable);
            malloc_trim(0);
        },
        asio::detached);
}

}  // namespace

// ---- environment and folders ----

std::expected<AppFolders, std::string> app_folders_resolve(const EnvLookup& getenv,
                                                           std::string_view identifier) {
    if (const auto home = getenv("QUILLMAR_HOME")) return AppFolders{*home, *home, false};
    // Relative values are to be ignored, as the base-directory convention says.
    fs::path base;
    if (const auto xdg = getenv("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
        base = *xdg;
    } else if (const auto home = getenv("HOME"); home && !home->empty()) {
        base = fs::path(*home) / ".local" / "share";
    } else {
        return std::unexpected(
            "cannot find the data folder: neither QUILLMAR_HOME nor HOME is set");
    }
    const fs::path folder = base / identifier;
    return AppFolders{folder, folder, true};
}

std::optional<FolderMove> data_folder_migrate(const fs::path& data_dir) {
    const fs::path parent = data_dir.parent_path();
    if (parent.empty() || parent == data_dir) return std::nullopt;
    std::error_code ec;
    // Anything at the path, even a dangling link, keeps the earlier folders where they are.
    // A path that cannot be looked at counts as free; the rename then tells why not.
    if (fs::exists(fs::symlink_status(data_dir, ec))) return std::nullopt;
    for (const std::string_view name : kEarlierDataFolders) {
        const fs::path from = parent / name;
        if (!fs::is_directory(from, ec)) continue;
        fs::rename(from, data_dir, ec);
        return FolderMove{from, data_dir, ec ? ec.message() : std::string()};
    }
    return std::nullopt;
}

// ---- start-up ----

std::expected<std::unique_ptr<ShellApp>, std::string> app_setup(const AppContext& context,
                                                                const StartupEnv& env) {
    const auto folders = app_folders_resolve(env.getenv, context.identifier);
    if (!folders) return std::unexpected(folders.error());
    const std::optional<FolderMove> moved =
        folders->migrate ? data_folder_migrate(folders->data_dir) : std::nullopt;
    for (const fs::path& folder : {folders->data_dir, folders->log_root})
        if (auto created = create_folder(folder); !created) return std::unexpected(created.error());

    LoggingEnv logging_env;
    logging_env.getenv = env.getenv;
    logging_init(folders->log_root, logging_env);
    const auto& log = app_log();
    log->info("Quillmar AI starting version={} release={}", context.version, build::release);
    // A desktop session starts programs with a soft limit of 1024 open files, far below the
    // hard one; the stream page's server sizes its connections by what is free.
    log->info("open files: at most {}", win::open_files_limit_raise());
    // What happened before logging ran is told now.
    if (moved && moved->error.empty())
        log->info("moved {} to {}", moved->from.string(), moved->to.string());
    if (moved && !moved->error.empty())
        log->warn("could not move {}: {}", moved->from.string(), moved->error);
    if (!env.session_bus)
        log->warn("no session bus: running as a non-unique instance, a second start opens another");

    std::shared_ptr<Updates> updates = update_note_version(folders->data_dir, context.version);

    // The windows, the shared state (registered with the command dispatcher) and the
    // forwarder of its events to the pages.
    ShellOptions shell_options;
    // Measuring only: one web process per page, as the memory benchmark compares.
    shell_options.separate_web_processes =
        env_switch_on(env.getenv, "QUILLMAR_SEPARATE_WEB_PROCESSES");
    auto app = ShellApp::start(context, folders->data_dir, std::move(shell_options));
    if (!app) return std::unexpected(app.error());
    Shell& shell = (*app)->shell();
    (*app)->dispatcher().manage_updates(updates);
    update_service_register((*app)->state(), std::make_shared<UpdateService>(UpdateService{
                                                 .updates = updates,
                                                 .settings = context.updater,
                                                 .version = std::string(context.version),
                                                 .site = build::website,
                                                 .quit = [&shell] { shell.quit(0); },
                                             }));
    shell.set_close_handler(
        [&shell, state = std::weak_ptr<AppState>((*app)->state_handle())](std::string_view label) {
            main_window_close(shell, state.lock(), label, tray_icon_exists());
        });

    if (env.before_services) env.before_services(**app);
    start_services(**app, env);
    return app;
}

int app_main() {
    const AppContext context = app_context_build(embedded_front_end());
    auto instance = AppInstance::claim(context.identifier);
    if (!instance) {
        report_fatal(instance.error());
        return 1;
    }
    if ((*instance)->role() == AppInstance::Role::secondary) return 0;  // the first one took over

    // Asked to end from outside, the program ends as through the tray's Quit, so the
    // recording is saved and the session log closed (the pipeline stops as the application
    // ends, `~ShellApp`). The handlers are in place before the
    // services start: an autostarted recording must not be cut off by an early signal.
    std::shared_ptr<void> signals;
    auto app =
        app_setup(context, StartupEnv{.session_bus = (*instance)->has_session_bus(),
                                      .before_services = [&signals](ShellApp& started) {
                                          signals = quit_on_signals([&shell = started.shell()] {
                                              app_log()->info("asked to quit by a signal");
                                              shell.quit(0);
                                          });
                                      }});
    if (!app) {
        report_fatal(app.error());
        return 1;
    }
    Shell& shell = (*app)->shell();
    (*instance)->on_second_start([&shell] { main_window_show(shell); });
    const int exit_code = shell.run();
    signals.reset();
    // A translation left on the clipboard for the player outlives the program.
    clipboard_store();
    (*instance)->on_second_start({});
    app->reset();
    // A stopped recording's writer may still hold images; they get a moment to be written.
    if (!recorder_threads_wait(kRecorderExitWait))
        app_log()->warn("recording: images still being written at exit were left");
    return exit_code;
}

}  // namespace quillmar::desktop

// The program entry and its start-up: one instance per user session, the data folder and
// the log folder, logging, the shared state with the windows, and the background services
// in a fixed order.
//
// Folders on Linux: the data folder (config.json, last_version, sessions, recordings, the
// web views' storage) and the log root (its `logs` folder) are one folder: QUILLMAR_HOME
// when set, else ${XDG_DATA_HOME:-~/.local/share}/com.quillmarai.desktop.
//
// Threads: the entry, start-up and the window functions run on the UI thread; the rest
// may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar/desktop/app/shell_app.hpp"
#include "quillmar/desktop/logging.hpp"
#include "quillmar/desktop/shell/context.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

struct AppState;

// Where the program keeps its files.
struct AppFolders {
    std::filesystem::path data_dir;
    std::filesystem::path log_root;
    // Whether an earlier data folder beside `data_dir` may be moved in (not with
    // QUILLMAR_HOME).
    bool migrate = false;
};

// QUILLMAR_HOME (any value, unchanged) for both folders; else the per-user data folder
// of the application named `identifier`. The error when neither QUILLMAR_HOME nor a home
// folder is known.
std::expected<AppFolders, std::string> app_folders_resolve(const EnvLookup& getenv,
                                                           std::string_view identifier);

// The earlier names of the data folder, looked for beside it in this order.
inline constexpr std::string_view kEarlierDataFolders[] = {"ai.morvel.desktop",
                                                           "app.tovenik.desktop"};

// One move of an earlier data folder: done when `error` is empty.
struct FolderMove {
    std::filesystem::path from;
    std::filesystem::path to;
    std::string error;
};

// Moves the first earlier folder that exists as a folder into `data_dir`, only when
// nothing exists at `data_dir` yet. Only that one is tried; a failed rename is reported,
// not retried with the next name. Nothing when no move was tried.
std::optional<FolderMove> data_folder_migrate(const std::filesystem::path& data_dir);

// The program's hold on the user session: the first start becomes the primary instance;
// a later start hands over to it (the primary's `on_second_start` runs) and ends. Without
// a session bus every start runs on its own.
class AppInstance {
  public:
    enum class Role : std::uint8_t { primary, secondary };

    // Opens the display, then claims `app_id` on the session bus. The error text when the
    // display cannot be opened. UI thread (the thread that will run the UI loop).
    static std::expected<std::unique_ptr<AppInstance>, std::string> claim(std::string_view app_id);

    virtual ~AppInstance() = default;

    Role role() const { return role_; }
    bool has_session_bus() const { return session_bus_; }

    // Runs on the UI thread of the primary instance whenever a later start hands over.
    void on_second_start(std::function<void()> handler) { second_start_ = std::move(handler); }

  protected:
    AppInstance(Role role, bool session_bus) : role_(role), session_bus_(session_bus) {}
    void second_start() const {
        if (second_start_) second_start_();
    }

  private:
    Role role_;
    bool session_bus_;
    std::function<void()> second_start_;
};

// What start-up needs from the outside.
struct StartupEnv {
    EnvLookup getenv = LoggingEnv{}.getenv;
    // False when the program runs without a session bus (warned about once logging runs).
    bool session_bus = true;
    // Called once the windows and the shared state exist, before the background services
    // start (which may already write files that an early quit must close properly).
    std::function<void(ShellApp&)> before_services;
};

// The start-up sequence, once, on the UI thread before the UI loop runs: folders, logging,
// the windows and the shared state, then the background services in order. The error
// ends the program.
std::expected<std::unique_ptr<ShellApp>, std::string> app_setup(const AppContext& context,
                                                                const StartupEnv& env);

// The start the autostart switch asks for, for the game whose window is open, once the
// stored keys are read. A refusal is the player's to act on (the terms to accept, a
// provider to set up): the main window says it in a notice, in whichever language the
// player reads it, not only the log. UI thread.
void autostart_run(AppState& state);

// Runs `quit` on the UI thread whenever the process is asked to end by SIGTERM, SIGINT or
// SIGHUP (a logout, a closing terminal, Ctrl+C), in place of the default of dying on the
// spot. The handlers are removed when the returned object goes. UI thread.
std::shared_ptr<void> quit_on_signals(std::function<void()> quit);

// The process entry: one instance, start-up, the UI loop until the program ends (the last
// images of a recording get up to 3 s to reach the disk). Returns the exit code.
int app_main();

}  // namespace quillmar::desktop

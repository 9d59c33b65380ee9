// The program entry and its start-up: one instance per user session, the data folder and
// the log folder, logging, the shared state with the windows, and the background services
// in a fixed order; the closing of the main window; opening web addresses.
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

#include "quillmar/desktop/context.hpp"
#include "quillmar/desktop/logging.hpp"
#include "quillmar/desktop/shell.hpp"
#include "quillmar/desktop/shell_app.hpp"

namespace quillmar {
struct GatewayClient;  // quillmar/core/translate/cloud.hpp
}

namespace quillmar::desktop {

struct AppState;

// The value of an environment variable when it is set and valid UTF-8 (it may be empty).
std::optional<std::string> env_unicode(const EnvLookup& getenv, const char* name);
std::optional<std::string> env_unicode(const char* name);

// An on/off switch of the environment (QUILLMAR_AUTOSTART, QUILLMAR_DEMO): on when the
// variable is set and valid UTF-8, whatever its value, even empty.
bool env_switch_on(const EnvLookup& getenv, const char* name);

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

// The provider QUILLMAR_PROVIDER names for every route, untrimmed; none when it is unset,
// not valid UTF-8 or blank.
std::optional<std::string> provider_override();

// True when there is no `provider_override`: translations go through the gateway rather
// than one provider named for every route.
bool provider_override_absent();

// Whether a translation gateway is named at all: `gateway_base_url()` (QUILLMAR_GATEWAY_URL,
// else the address built in) is not blank once trimmed and rid of its trailing "/"s. A
// build without one has nothing to sign in to.
bool gateway_address_known();

// Whether translations go through the gateway: no `provider_override` and a gateway address
// known. Otherwise every route goes to a direct provider with the player's own keys: the
// override's provider, or the providers the translation settings choose.
bool translation_through_gateway();

// The sign-in token: the credential store's "session" entry, else QUILLMAR_TOKEN; trimmed,
// and none when empty (a blank entry hides QUILLMAR_TOKEN). The entry comes from the
// store's in-memory copy (`win::credential_session_copy`), so this never waits on the
// keyring and may run on the GTK thread; start-up loads the copy on a worker thread.
std::optional<std::string> session_token();

// The translation gateway's client for the current sign-in: `gateway_base_url()`,
// `session_token()` read now, and this build's version. The translator build and every
// account command take a fresh one, so each sees the token stored at that moment; all of
// them share one HTTP client (one connection pool) for the life of the process.
std::shared_ptr<GatewayClient> gateway_client();

// Whether the application is in use for this player, which makes closing the main window
// hide it rather than quit: consent recorded, and either direct providers (no
// `translation_through_gateway`) or a sign-in token. Holds the settings read lock
// throughout.
bool app_in_use(AppState& state);

// Brings the main window to the front: unminimizes, shows and focuses it. The second
// start of the program, the tray icon and the tray menu call it.
void main_window_show(Shell& shell);

// What closing a window does. For `main`: with no state, the program ends (exit code 0);
// in use with a tray icon, the window is only hidden (the icon brings it back); otherwise,
// and always without a tray icon, the pipeline stops and the program ends with exit code
// 0. The overlay is hidden as `overlay_set_visible` hides it; any other window is hidden.
void main_window_close(Shell& shell, const std::shared_ptr<AppState>& state, std::string_view label,
                       bool tray_icon);

// Whether `open_url` takes the address: an absolute http or https address with a host.
bool url_openable(std::string_view url);

// The text `open_url` refuses any other address with.
inline constexpr std::string_view kOpenUrlRefused = "only http and https addresses can be opened";

// Opens an http or https address with the desktop's handler for it (through GIO, never a
// shell), without waiting for it. Any other address is refused with `kOpenUrlRefused`;
// a failed launch gives the launcher's error text.
std::expected<void, std::string> open_url(const std::string& url);

// Opens a local folder with the desktop's file manager (its file:// address through GIO,
// never a shell), without waiting for it. The caller decides which folders may be opened.
// A failed launch gives the launcher's error text.
std::expected<void, std::string> open_local_folder(const std::filesystem::path& folder);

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

// Runs `quit` on the UI thread whenever the process is asked to end by SIGTERM, SIGINT or
// SIGHUP (a logout, a closing terminal, Ctrl+C), in place of the default of dying on the
// spot. The handlers are removed when the returned object goes. UI thread.
std::shared_ptr<void> quit_on_signals(std::function<void()> quit);

// The process entry: one instance, start-up, the UI loop until the program ends (the last
// images of a recording get up to 3 s to reach the disk). Returns the exit code.
int app_main();

}  // namespace quillmar::desktop

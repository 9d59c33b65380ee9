// The shell together with what its pages talk to: the application state (with the shell
// as its application handle), the command dispatcher on the async runtime, and the
// forwarder that carries every event of the state's bus to the pages as "quillmar:event".
// The program's start-up and the tests start the shell through here.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "quillmar/desktop/commands/commands.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/shell/context.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

struct AppState;

class ShellApp {
public:
    // Creates the windows and the state (settings from <data_dir>/config.json), and
    // connects them. `context` must outlive the result. UI thread.
    static std::expected<std::unique_ptr<ShellApp>, std::string> start(const AppContext& context,
                                                                      std::filesystem::path data_dir,
                                                                      ShellOptions options = {});
    // Ends the ordered jobs (`jobs_close`) and waits a bounded time for the settings changes
    // still queued to be written (`jobs_settle`), stops the pipeline (waiting for a start
    // under way), then the forwarder and the runtime, then lets the state and the shell go.
    // UI thread.
    ~ShellApp();

    Shell& shell() { return *shell_; }
    AppState& state() { return *state_; }
    const std::shared_ptr<AppState>& state_handle() const { return state_; }
    Dispatcher& dispatcher() { return dispatcher_; }
    Runtime& runtime() { return runtime_; }

private:
    ShellApp(const AppContext& context, std::shared_ptr<Shell> shell,
             std::filesystem::path data_dir);

    std::shared_ptr<Shell> shell_;
    std::shared_ptr<AppState> state_;
    Runtime runtime_;
    Dispatcher dispatcher_;
    std::jthread forwarder_;
};

}  // namespace quillmar::desktop

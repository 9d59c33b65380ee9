// The application's own commands, called by the pages through the shell's bridge.
//
// The dispatcher knows the 59 command names, the page arguments of each (read from the
// call's argument object by the record codecs, in declaration order, the first failure
// rejecting the call) and how each runs:
// - inline: on the UI thread inside the call, answered before `invoke` returns;
// - task: on the runtime's task threads, answered when the body ends;
// - ordered: a task that waits on the disk (`save_config`, `reset_overlay_position`,
//   `start_pipeline`, `stop_pipeline`): it starts once every ordered job asked for before it
//   has ended (`ordered_post`, blocking.hpp; the tray's start, stop and settings changes are
//   such jobs too), so they take effect and answer in the order they were sent; its disk
//   work runs on the blocking pool. `command_run_mode` reports it as a task;
// - blocking: a task whose body runs on the runtime's blocking pool while the task waits.
// Results are compact JSON texts in declaration order; errors are texts.
//
// Besides page arguments a command may receive the shared `AppState`, the `Updates` state
// and the application handle (the shell); a command whose state is not registered yet is
// refused, naming the state and the command.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/core/translate/translate.hpp"
#include "quillmar/desktop/command_result.hpp"
#include "quillmar/desktop/commands/command_args.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/shell/context.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

struct AppState;
struct Updates;

enum class RunMode : std::uint8_t { inline_, task, blocking };

// What a command body works with besides its page arguments.
struct CommandEnv {
    std::string_view command;
    const AppContext* context = nullptr;
    std::shared_ptr<AppState> state;  // set for the commands that receive it
    std::shared_ptr<Updates> updates;  // set for the commands that receive it
    Shell* app = nullptr;             // set for the commands that receive it
    Runtime* runtime = nullptr;
};

// The result of `app_info`.
struct AppInfo {
    std::string version;
    std::string config_path;
    std::string data_dir;
    std::string stream_url;
};

// The translation request of `translate_text`: no cache, no context, speaker or channel,
// intensity 2; direction incoming and the settings' game unless the arguments say
// otherwise; the player's language from the settings.
TranslateRequest translate_text_request(const TranslateArgs& args, const AppConfig& settings);

// Every command name, in the order of the command table.
std::span<const std::string_view> command_names();
// How a command runs; nothing for a name that is not a command.
std::optional<RunMode> command_run_mode(std::string_view name);

class Dispatcher {
public:
    Dispatcher(const AppContext& context, Runtime& runtime);

    // Registers the shared state and the application handle; until then the commands that
    // receive them are refused. UI thread.
    void manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }
    void manage_updates(std::shared_ptr<Updates> updates) { updates_ = std::move(updates); }
    void set_app(Shell* app) { app_ = app; }

    // Takes one page call (the shell's command handler). False, leaving the call alone,
    // when the name is not a command; otherwise the reply is answered now (inline
    // commands, refusals) or by the command's task. UI thread.
    bool invoke(CommandCall& call);

    CommandHandler handler() {
        return [this](CommandCall& call) { return invoke(call); };
    }

private:
    const AppContext& context_;
    Runtime& runtime_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<Updates> updates_;
    Shell* app_ = nullptr;
};

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::AppInfo> {
    static constexpr std::string_view name = "AppInfo";
    static constexpr auto fields = std::tuple{
        field("version", &desktop::AppInfo::version),
        field("config_path", &desktop::AppInfo::config_path),
        field("data_dir", &desktop::AppInfo::data_dir),
        field("stream_url", &desktop::AppInfo::stream_url),
    };
};

}  // namespace quillmar::json

#include "quillmar/desktop/app/shell_app.hpp"

#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {

std::expected<std::unique_ptr<ShellApp>, std::string> ShellApp::start(const AppContext& context,
                                                                       std::filesystem::path data_dir,
                                                                       ShellOptions options) {
    options.data_dir = data_dir;
    // Before the player picks a language, the pages and the native texts both speak the
    // desktop's: the pages learn it from the engine's navigator languages.
    if (options.languages.empty()) options.languages = {std::string(enum_word(system_ui_lang()))};
    auto created = Shell::create(context, std::move(options));
    if (!created) return std::unexpected(std::move(created.error()));
    // Whoever lets the shell go last, it is destroyed on the UI thread.
    std::shared_ptr<Shell> shell(created->release(),
                                 [](Shell* s) { ui_post([s] { delete s; }); });
    return std::unique_ptr<ShellApp>(new ShellApp(context, std::move(shell), std::move(data_dir)));
}

ShellApp::ShellApp(const AppContext& context, std::shared_ptr<Shell> shell,
                   std::filesystem::path data_dir)
    : shell_(std::move(shell)),
      state_(app_state_new(shell_, std::move(data_dir))),
      dispatcher_(context, runtime_) {
    *state_->task_executor.lock() = runtime_.tasks();
    *state_->blocking_executor.lock() = runtime_.blocking();
    dispatcher_.manage(state_);
    dispatcher_.set_app(shell_.get());
    shell_->set_command_handler(dispatcher_.handler());
    // The shell's own texts follow the language the player picked for the pages.
    shell_->set_text_source([state = std::weak_ptr<AppState>(state_)](std::string_view key) {
        const auto held = state.lock();
        return held ? ui_text(*held, key) : i18n_lookup(system_ui_lang(), key);
    });
    // A page loaded again after its web process ended reads its state as at start; the
    // overlay's window must not show the lost page's lines meanwhile.
    shell_->set_page_handler([state = std::weak_ptr<AppState>(state_)](std::string_view label,
                                                                       PageChange change) {
        const auto held = state.lock();
        if (!held || label != "overlay") return;
        if (change == PageChange::lost) overlay_page_lost(*held);
        else overlay_page_back(*held);
    });
    forwarder_ = ui_event_forward_start(
        [shell = std::weak_ptr<Shell>(shell_)](std::string_view json) {
            if (auto s = shell.lock()) s->emit_all(kUiEventName, json);
        },
        state_->events.subscribe());
}

ShellApp::~ShellApp() {
    // From here on no ordered job, pipeline start or GTK hop begins; the tasks that wait
    // for this thread are resumed while the runtime still runs. The settings changes the
    // player asked for before are written first, in their order, within a bounded wait.
    jobs_close(*state_);
    jobs_settle(*state_);
    // The runtime goes before the state: the pipeline's threads and tasks end first. A start
    // under way is waited for (its lifecycle lock) and stopped.
    pipeline_stop(*state_);
    // Nothing may be started on the runtime once it begins to stop.
    state_->task_executor.lock()->reset();
    state_->blocking_executor.lock()->reset();
    forwarder_ = {};
    shell_->set_command_handler({});
}

}  // namespace quillmar::desktop

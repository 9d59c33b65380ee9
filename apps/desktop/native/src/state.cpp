#include "quillmar/desktop/state.hpp"

#include "quillmar/core/log.hpp"
#include "quillmar/desktop/config.hpp"

namespace quillmar::desktop {

AppState::AppState(std::shared_ptr<AppHandle> app_handle, std::filesystem::path data_folder)
    : app(std::move(app_handle)),
      data_dir(std::move(data_folder)),
      config_path(data_dir / "config.json"),
      events(EventBus::create(kEventBusCapacity)),
      stream_tx(StreamBus::create(kStreamBusCapacity)),
      config(config_load(config_path)) {
    const auto settings = config.read();
    *translator.lock() = translator_from_config(*settings);
    *lang_tracker.lock() = lang_tracker_new(settings->user_lang);
}

std::shared_ptr<AppState> app_state_new(std::shared_ptr<AppHandle> app,
                                        std::filesystem::path data_dir) {
    return std::make_shared<AppState>(std::move(app), std::move(data_dir));
}

std::shared_ptr<Translator> translator_from_config(const AppConfig& config) {
    const auto& t = config.translation;
    return std::make_shared<Translator>(Routes{
        .incoming = t.incoming,
        .outgoing = t.outgoing,
        .trashtalk = t.trashtalk,
        .backups = {},
        .fallback = t.fallback,
    });
}

std::shared_ptr<Translator> translator_current(AppState& state) { return state.translator.copy(); }

void state_save_config(AppState& state) {
    static const auto log = logger("quillmar_desktop::state");
    const auto settings = state.config.read();
    if (auto saved = config_save(*settings, state.config_path); !saved) {
        log->warn("saving config failed: {}", saved.error().message());
    }
}

void state_change_config(AppState& state, const std::function<void(AppConfig&)>& change) {
    change(*state.config.lock());
    state_save_config(state);
    emit_event(state, event::ConfigChanged{});
}

std::uint64_t take_next_id(AppState& state) {
    return state.next_id.fetch_add(1, std::memory_order_relaxed);
}

Lang state_ui_lang(AppState& state) {
    const auto settings = state.config.read();
    return settings->ui_lang.value_or(settings->user_lang);
}

std::string ui_text(AppState& state, std::string_view key, std::span<const I18nParam> params) {
    return i18n_lookup(state_ui_lang(state), key, params);
}

std::string ui_error_text(AppState& state, std::string_view key, std::span<const I18nParam> params) {
    return ui_error_text(state_ui_lang(state), key, params);
}

}  // namespace quillmar::desktop

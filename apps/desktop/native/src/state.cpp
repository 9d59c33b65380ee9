/*
 * Sets up the application's shared state and holds operations on it. Construction loads the
 * settings, builds a first translator from them and queues a notice when the settings were reset.
 * state_change_config edits the settings, saves them and then announces the change; it does not
 * itself rebuild the translator, which takes a call to translator_rebuild. Config, translator and
 * notices sit behind separate locks, and a translator is handed out as a shared pointer, so one
 * that was replaced lives on while somebody still uses it.
 */
#include "quillmar/desktop/state.hpp"

#include <unistd.h>

#include <expected>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/desktop/config.hpp"
#include "quillmar/desktop/environment.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::desktop {

namespace asio = boost::asio;

namespace {

// A notice made by `text` in each UI language.
WindowNotice window_notice_make(const std::function<std::string(Lang)>& text) {
    WindowNotice notice;
    for (const Lang lang : enum_values<Lang>()) notice.emplace(enum_word(lang), text(lang));
    return notice;
}

}  // namespace

SessionLogFile& SessionLogFile::operator=(SessionLogFile&& o) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        // The source is left with -1, so its destructor does not close the descriptor taken over
        // here.
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

SessionLogFile::~SessionLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

void emit_event(AppState& state, AppEvent event) { state.events.send(std::move(event)); }

void emit_toast(AppState& state, std::string_view level, std::string message) {
    emit_event(state, app_event_toast(level, std::move(message)));
}

// Members are initialised in the order of their declaration, not of this list: data_dir has to
// come before config_path, and config_path and config_reset before config.
AppState::AppState(std::shared_ptr<AppHandle> app_handle, std::filesystem::path data_folder)
    : app(std::move(app_handle)),
      data_dir(std::move(data_folder)),
      config_path(data_dir / "config.json"),
      events(EventBus::create(kEventBusCapacity)),
      stream_tx(StreamBus::create(kStreamBusCapacity)),
      config(config_load(config_path, config_reset)) {
    system_lang = system_ui_lang();
    {
        // This first translator looks for keys in the environment only; keys in the credential
        // store come in with translator_rebuild.
        const auto settings = config.read();
        *translator.lock() = translator_from_config(*settings, env_key_lookup);
        *lang_tracker.lock() = lang_tracker_new(settings->user_lang);
    }
    // Settings the player had are gone for this run: the first window says so, and where
    // the old file is.
    if (config_reset && config_reset->kept_as) {
        const std::string file = sanitize_utf8(config_reset->kept_as->filename().native());
        const std::string folder = sanitize_utf8(data_dir.native());
        window_notices.lock()->push_back(window_notice_make([&](Lang lang) {
            return i18n_lookup(lang, "notice.config_reset", {{"file", file}, {"folder", folder}});
        }));
    } else if (config_reset) {
        const std::string path = sanitize_utf8(config_path.native());
        window_notices.lock()->push_back(window_notice_make([&](Lang lang) {
            return i18n_lookup(lang, "notice.config_unreadable", {{"path", path}});
        }));
    }
}

void window_notice_add(AppState& state, const std::function<std::string(Lang)>& text) {
    // Stored before the event goes out, so whoever answers the event with window_notices_take
    // finds it.
    state.window_notices.lock()->push_back(window_notice_make(text));
    emit_event(state, event::WindowNotices{});
}

std::vector<WindowNotice> window_notices_take(AppState& state) {
    // The list is swapped for an empty one under a single lock: each notice is handed out once,
    // and one added at the same moment is either in this result or left for the next call.
    return std::exchange(*state.window_notices.lock(), {});
}

std::shared_ptr<AppState> app_state_new(std::shared_ptr<AppHandle> app,
                                        std::filesystem::path data_dir) {
    return std::make_shared<AppState>(std::move(app), std::move(data_dir));
}

namespace {

const auto& state_log() {
    static const auto log = logger("quillmar_desktop::state");
    return log;
}

Routes routes_of(const AppConfig& config, const ProviderFile& catalogue,
                 const std::optional<std::string>& override) {
    // An override serves all three routes alone, with no backups and no fallback.
    if (override) return Routes{*override, *override, *override, {}, std::nullopt};
    const auto& t = config.translation;
    return Routes{
        .incoming = t.incoming,
        .outgoing = t.outgoing,
        .trashtalk = t.trashtalk,
        .backups = catalogue.routes.backups,
        .fallback = t.fallback,
    };
}

}  // namespace

std::optional<std::string> api_key_lookup(std::string_view name) {
    // A stored credential wins over an environment variable of the same name.
    if (auto stored = win::credential_get(name)) return stored;
    return env_key_lookup(name);
}

std::optional<std::string> env_key_lookup(std::string_view name) {
    // A string_view need not end in a null character, hence the copy, which lives until the call
    // returns.
    return env_var_nonempty(std::string(name).c_str());
}

Routes routes_from_config(const AppConfig& config) {
    return routes_of(config, provider_file_or_builtin(), provider_override());
}

std::shared_ptr<Translator> translator_from_config(const AppConfig& config) {
    return translator_from_config(config, api_key_lookup);
}

std::shared_ptr<Translator> translator_from_config(const AppConfig& config, const KeyLookup& keys) {
    ProviderFile catalogue = provider_file_or_builtin();
    const auto override = provider_override();
    // Uses the catalogue already read instead of calling routes_from_config, so providers and
    // backups come from the same reading.
    Routes routes = routes_of(config, catalogue, override);
    auto translator = translator_new(std::move(catalogue.providers), std::move(routes), keys);
    // With a provider override, or no gateway to go through, every route goes to a direct
    // provider.
    if (translation_through_gateway()) translator->set_gateway(gateway_client());
    return translator;
}

bool translator_can_translate(const Translator& translator) {
    // With a gateway set, the providers' own keys are not looked at.
    if (translator.gateway()) return true;
    const Routes routes = translator.routes();
    // One usable provider in the incoming chain is enough: if the first lacks its key and the
    // second needs none, the answer is true. An id without a provider does not count.
    return std::ranges::any_of(
        provider_chain(translator, routes.incoming, routes), [&](const std::string& id) {
            const auto provider = translator.provider(id);
            return provider && (provider->key || !provider_needs_key(provider->config));
        });
}

void translator_rebuild(AppState& state) {
    std::shared_ptr<Translator> built;
    {
        const auto settings = state.config.read();  // held through the build
        built = translator_from_config(*settings);
    }
    *state.translator.lock() = std::move(built);
    // Read back because `built` was moved from; if another rebuild got in between, its translator
    // is the one warmed up.
    std::shared_ptr<Translator> current = state.translator.copy();

    const std::optional<asio::any_io_executor> executor = state.task_executor.copy();
    // The new translator is already in place here; only the warm-up is skipped.
    if (!executor) {
        state_log()->debug("translator rebuilt; no runtime to warm it up");
        return;
    }
    asio::co_spawn(*executor, translator_warm_up_task(std::move(current)), asio::detached);
}

// Takes the pointer by value, so the coroutine keeps its translator alive even if a rebuild
// replaces it meanwhile. It is spawned detached, which would drop an exception without a trace, so
// failures are caught and logged here.
asio::awaitable<void> translator_warm_up_task(std::shared_ptr<Translator> translator) {
    try {
        co_await translator_warm_up(std::move(translator));
    } catch (...) {
        log_current_panic("translator warm-up");
    }
}

std::shared_ptr<Translator> translator_current(AppState& state) { return state.translator.copy(); }

void state_save_config(AppState& state) {
    std::expected<void, std::error_code> saved;
    {
        // Let go before ui_text below, which reads the config again.
        const auto settings = state.config.read();  // held through the write
        saved = config_save(*settings, state.config_path);
    }
    if (saved) {
        // Forgets the last cause, so the same failure after a good save is told again: fail, fail,
        // save, fail with one cause gives two toasts.
        state.config_save_failure.lock()->reset();
        return;
    }
    const std::string cause = saved.error().message();
    state_log()->warn("saving config failed: {}", cause);
    // The log may be as unwritable as the settings: the player hears of it, once for as long
    // as saves keep failing for the same cause.
    if (std::exchange(*state.config_save_failure.lock(), cause) == cause) return;
    emit_toast(state, "error", ui_text(state, "backend.config_save_failed", {{"error", cause}}));
}

void state_change_config(AppState& state, const std::function<void(AppConfig&)>& change) {
    // `change` runs under the config lock, so it must not call anything that takes that lock, such
    // as ui_text or state_save_config. The lock ends with this statement, before the save reads
    // the config.
    change(*state.config.lock());
    state_save_config(state);
    // Sent even when the save failed, since the change holds in memory either way.
    emit_event(state, event::ConfigChanged{});
}

std::uint64_t take_next_id(AppState& state) {
    // Relaxed order is enough for distinct ids; it orders no other data between threads.
    return state.next_id.fetch_add(1, std::memory_order_relaxed);
}

// For callers that already hold the settings: it takes no config lock, unlike the overload below.
Lang state_ui_lang(const AppState& state, const AppConfig& settings) {
    return settings.ui_lang.value_or(state.system_lang.load());
}

Lang state_ui_lang(AppState& state) {
    // The read lock lasts until the full expression ends, so the settings stay valid during the
    // call.
    return state_ui_lang(state, *state.config.read());
}

std::string ui_text(AppState& state, std::string_view key, std::span<const I18nParam> params) {
    return i18n_lookup(state_ui_lang(state), key, params);
}

std::string ui_error_text(AppState& state, std::string_view key, std::span<const I18nParam> params) {
    return ui_error_text(state_ui_lang(state), key, params);
}

}  // namespace quillmar::desktop

#include "quillmar/desktop/account/cloud.hpp"

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/core/translate/translate.hpp"
#include "quillmar/desktop/account/session.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::string_view kGeneralError = "backend.cloud_error";
constexpr std::string_view kConsentCode = "cn_consent_required";

const auto& cloud_log() {
    static const auto log = logger("quillmar_desktop::cloud");
    return log;
}

bool is_other_code(const CloudErrorKind& kind, std::string_view code) {
    return kind.code == CloudCode::other && kind.message == code;
}

// Whether `text` may be shown now: not when the slot holds the same text shown less than the
// quiet time ago (or at an instant after now). Taking the slot is one step under its lock, so
// of many tasks with the same text exactly one shows it.
bool cloud_error_claim(AppState& state, const std::string& text, Instant now) {
    auto slot = state.last_cloud_error.lock();
    if (*slot && (*slot)->text == text &&
        ((*slot)->at > now || now - (*slot)->at < kCloudErrorQuiet)) {
        return false;
    }
    *slot = CloudErrorShown{text, now};
    return true;
}

// The text key of a gateway code; a free code has a key only when the tables hold it.
std::string cloud_code_key(const CloudErrorKind& kind, Lang lang) {
    switch (kind.code) {
        case CloudCode::no_token:
            return "backend.login_needed";
        case CloudCode::login_required:
            return "backend.session_expired";
        case CloudCode::upgrade_required:
            return "backend.cloud_upgrade";
        case CloudCode::rate_limited:
            return "backend.cloud_busy";
        case CloudCode::quota_exhausted:
            return "backend.cloud_quota";
        case CloudCode::too_long:
            return "backend.cloud_too_long";
        case CloudCode::bad_request:
        case CloudCode::server_error:
            return std::string(kGeneralError);
        case CloudCode::other:
            break;
    }
    if (kind.message == "monthly_limit") return "backend.cloud_unavailable";
    std::string key = "backend." + kind.message;
    // The lookup gives the key itself back when no table has it.
    if (i18n_lookup(lang, key) == key) return std::string(kGeneralError);
    return key;
}

// The catalogue's name of a provider an error names: errors carry the catalogue id, a
// missing key's error the display name already, which no id matches.
std::string provider_shown_name(AppState& state, const std::string& named) {
    const std::shared_ptr<Translator> translator = translator_current(state);
    const std::shared_ptr<const Provider> provider =
        translator ? translator->provider(named) : nullptr;
    return provider ? std::string(provider_display_name(provider->config)) : named;
}

// The text key of what went wrong at a provider called with the player's key.
std::string_view provider_failure_key(const ProviderError& error) {
    if (std::holds_alternative<ProviderError::NoKey>(error.value)) return "backend.no_key";
    if (const auto* http = std::get_if<ProviderError::Http>(&error.value)) {
        switch (http->status) {
            case 401:
            case 403:
                return "backend.provider_key_refused";
            case 402:
            case 456:  // the quota answer of some machine-translation services
                return "backend.provider_quota";
            case 429:
                return "backend.provider_rate_limited";
            case 400:
            case 404:
            case 405:
            case 413:
            case 422:
                return "backend.provider_refused";
            default:
                return "backend.provider_error";
        }
    }
    if (const auto* network = std::get_if<ProviderError::Network>(&error.value)) {
        if (network->error.is_timeout()) return "backend.provider_timeout";
        // An answer that came and could not be read is the service's fault.
        if (network->error.answer_arrived) return "backend.provider_error";
        return "backend.provider_offline";
    }
    if (std::holds_alternative<ProviderError::Declined>(error.value))
        return "backend.provider_declined";
    if (std::holds_alternative<ProviderError::UnknownProvider>(error.value))
        return "backend.provider_unknown";
    return "backend.provider_error";
}

// The provider an error is about, as the error names it (a catalogue id, or the display name
// of one without its key).
std::string provider_named(const ProviderError& error) {
    if (const auto* unknown = std::get_if<ProviderError::UnknownProvider>(&error.value))
        return unknown->id;
    return std::visit(
        [](const auto& e) -> std::string {
            if constexpr (requires { e.provider; }) return e.provider;
            return {};
        },
        error.value);
}

}  // namespace

std::optional<std::string> cloud_error_message(AppState& state, const ProviderError& error) {
    std::string key;
    const Lang lang = state_ui_lang(state);
    if (const auto* network = std::get_if<ProviderError::Network>(&error.value)) {
        if (network->provider != "cloud") return std::nullopt;
        key = "backend.cloud_offline";
    } else if (const CloudErrorKind* kind = error.cloud_kind()) {
        key = cloud_code_key(*kind, lang);
    } else {
        return std::nullopt;
    }
    return i18n_lookup(lang, key, {{"where", settings_place_text(lang, "settings.account")}});
}

std::string cloud_error_to_ui(AppState& state, const ProviderError& error) {
    if (auto text = cloud_error_message(state, error)) return std::string(kUserTextMark) + *text;
    const Lang lang = state_ui_lang(state);
    const std::string named = provider_named(error);
    // Any other failure at the gateway is the server's.
    if (named == "cloud") return ui_error_text(lang, kGeneralError);
    return ui_error_text(lang, provider_failure_key(error),
                         {{"provider", provider_shown_name(state, named)},
                          {"where", settings_place_text(lang, "settings.translation")}});
}

void report_cloud_error(AppState& state, const ProviderError& error) {
    report_cloud_error(state, error, std::chrono::steady_clock::now());
}

void report_cloud_error(AppState& state, const ProviderError& error, Instant now) {
    if (const CloudErrorKind* kind = error.cloud_kind()) {
        // Neither is the player's to act on now: the line stays untranslated.
        if (kind->code == CloudCode::too_long || is_other_code(*kind, "monthly_limit")) return;
        if (is_other_code(*kind, kConsentCode)) {
            if (!state.cn_consent_required.exchange(true))
                emit_event(state, event::AccountChanged{});
        } else if (kind->code == CloudCode::login_required) {
            // The keyring and the translator rebuild may wait; the translation task may not.
            post_blocking(state, "clearing the refused session",
                          [state = state.shared_from_this()] { session_clear(*state); });
        } else if (kind->code == CloudCode::upgrade_required) {
            if (const auto refused = state.version_refused.copy()) refused(state);
        }
    }
    const std::optional<std::string> text = cloud_error_message(state, error);
    if (!text || !cloud_error_claim(state, *text, now)) return;
    cloud_log()->warn("translation problem: {}", provider_error_code(error));
    emit_event(state, event::Notice{*text, kCloudNoticeMs});
    emit_toast(state, "error", *text);
}

std::expected<void, ProviderError> cloud_consent_check(AppState& state) {
    if (!state.cn_consent_required.load()) return {};
    const std::shared_ptr<Translator> translator = translator_current(state);
    if (!translator || !translator->gateway()) return {};
    return std::unexpected(ProviderError::cloud(CloudErrorKind::other(std::string(kConsentCode))));
}

}  // namespace quillmar::desktop

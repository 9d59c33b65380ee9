/*
 * Turns provider errors into text for the player, in the interface language. An error is first
 * sorted into a cloud network failure, a gateway code or neither; the first two yield a text key,
 * which is looked up with the path to the account settings as a parameter. Errors of neither kind
 * fall back to the general provider text.
 */
#include "quillmar/desktop/cloud.hpp"

#include <fmt/format.h>

#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::string_view kGeneralError = "backend.cloud_error";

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
    // Checked before the general rule, which would look for "backend.monthly_limit" instead.
    if (kind.message == "monthly_limit") return "backend.cloud_unavailable";
    std::string key = "backend." + kind.message;
    // The lookup gives the key itself back when no table has it.
    if (i18n_lookup(lang, key) == key) return std::string(kGeneralError);
    return key;
}

}  // namespace

std::optional<std::string> cloud_error_message(AppState& state, const ProviderError& error) {
    std::string key;
    const Lang lang = state_ui_lang(state);
    if (const auto* network = std::get_if<ProviderError::Network>(&error.value)) {
        // Network failures of other providers are left to the caller's fallback.
        if (network->provider != "cloud") return std::nullopt;
        key = "backend.cloud_offline";
    } else if (const CloudErrorKind* kind = error.cloud_kind()) {
        key = cloud_code_key(*kind, lang);
    } else {
        return std::nullopt;
    }
    // Both labels come from the tables, so the path reads in the same language as the message
    // around it.
    const std::string where = fmt::format("{} → {}", i18n_lookup(lang, "common.settings"),
                                          i18n_lookup(lang, "settings.account"));
    return i18n_lookup(lang, key, {{"where", where}});
}

std::string cloud_error_to_ui(AppState& state, const ProviderError& error) {
    // Only texts written for the player carry the mark; the fallback below goes out without it.
    if (auto text = cloud_error_message(state, error)) return std::string(kUserTextMark) + *text;
    return provider_error_text(error);
}

}  // namespace quillmar::desktop

/*
 * Answers questions about the process's surroundings: which variables are set, whether translation
 * goes through the gateway, and which session token applies. Environment values pass through
 * env_unicode, so one that is not valid UTF-8 counts as unset. Apart from the shared HTTP client
 * nothing is cached here, so each call looks again.
 */
#include "quillmar/desktop/environment.hpp"

#include <string_view>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/version.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::desktop {

std::optional<std::string> env_unicode(const EnvLookup& getenv, const char* name) {
    auto value = getenv(name);
    if (!value || sanitize_utf8(*value) != *value) return std::nullopt;
    return value;
}

std::optional<std::string> env_unicode(const char* name) {
    return env_unicode(LoggingEnv{}.getenv, name);
}

// Presence alone decides: an empty value or "0" also switches it on.
bool env_switch_on(const EnvLookup& getenv, const char* name) {
    return env_unicode(getenv, name).has_value();
}

// A blank value counts as absent, but any other is returned untrimmed.
std::optional<std::string> provider_override() {
    auto value = env_unicode("QUILLMAR_PROVIDER");
    if (!value || text_trim(*value).empty()) return std::nullopt;
    return value;
}

bool provider_override_absent() {
    return !provider_override().has_value();
}

// An address made only of spaces or slashes, such as " // ", counts as unknown.
bool gateway_address_known() {
    const std::string base = gateway_base_url();
    std::string_view address = text_trim(base);
    while (address.ends_with('/')) address.remove_suffix(1);
    return !address.empty();
}

bool translation_through_gateway() {
    return provider_override_absent() && gateway_address_known();
}

std::optional<std::string> session_token() {
    // The store's copy of the entry: this runs on the GTK thread too, which must never wait
    // on the keyring. The environment is asked only when there is no entry.
    auto value = win::credential_session_copy();
    if (!value) value = env_unicode("QUILLMAR_TOKEN");
    if (!value) return std::nullopt;
    const std::string_view token = text_trim(*value);
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

// The HTTP client is created once and shared, while the address and token are read on every call.
// A client already handed out was built with the earlier token, so ask for a new one after signing
// in or out.
std::shared_ptr<GatewayClient> gateway_client() {
    static const auto http = http_client_new();
    return gateway_client_new(gateway_base_url(), session_token(), kVersion, http);
}

}  // namespace quillmar::desktop

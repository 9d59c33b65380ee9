#include "quillmar/desktop/account/session.hpp"

#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/desktop/environment.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::desktop {
namespace {

// Whether the current translator goes through the gateway (it holds the gateway's client).
bool translator_uses_gateway(AppState& state) {
    const std::shared_ptr<Translator> current = translator_current(state);
    return current != nullptr && current->gateway() != nullptr;
}

}  // namespace

std::expected<void, std::string> session_store(AppState& state, const SignedIn& signed_in) {
    if (auto stored = win::credential_set(win::kSessionEntry, signed_in.token); !stored) {
        return std::unexpected(stored.error().text());
    }
    state.cn_consent_required.exchange(account_needs_cn_consent(signed_in.account));
    // The translator's gateway client carries the token it was built with.
    translator_rebuild(state);
    emit_event(state, event::AccountChanged{});
    return {};
}

void session_clear(AppState& state) {
    state.cn_consent_required.exchange(false);
    // A store that cannot answer the read (a locked keyring) may still hold the token it last
    // gave: the delete is tried then too, or the next start would sign the player in again.
    const auto stored = win::credential_lookup(win::kSessionEntry);
    if (stored ? stored->has_value() : win::credential_session_copy().has_value()) {
        (void)win::credential_delete(win::kSessionEntry);
        translator_rebuild(state);
    }
    emit_event(state, event::AccountChanged{});
}

AccountStatus account_status(AppState& state) {
    return AccountStatus{
        .cloud = translator_uses_gateway(state),
        .signed_in = session_token().has_value(),
        .server = gateway_client()->base_url,
    };
}

}  // namespace quillmar::desktop

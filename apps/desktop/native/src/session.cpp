#include "quillmar/desktop/session.hpp"

#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/desktop/app.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::desktop {
namespace {

// The translator's gateway client carries the token it was built with: a new sign-in
// needs a new translator. The translator is built from the settings, under their read lock
// so that a settings change cannot interleave.
// TODO(translator): call `translator_rebuild` once it lands; it also starts the warm-up.
void session_translator_rebuild(AppState& state) {
    std::shared_ptr<Translator> built;
    {
        const auto settings = state.config.read();
        built = translator_from_config(*settings);
    }
    *state.translator.lock() = std::move(built);
}

// Whether the current translator goes through the gateway: it does whenever no provider
// override sends every route to one provider.
// TODO(translator): ask the translator whether it holds a gateway client once it does.
bool translator_uses_gateway(AppState& state) {
    const std::shared_ptr<Translator> current = translator_current(state);
    return current != nullptr && provider_override_absent();
}

}  // namespace

std::expected<void, std::string> session_store(AppState& state, const SignedIn& signed_in) {
    if (auto stored = win::credential_set(win::kSessionEntry, signed_in.token); !stored) {
        return std::unexpected(stored.error().text());
    }
    state.cn_consent_required.exchange(account_needs_cn_consent(signed_in.account));
    session_translator_rebuild(state);
    emit_event(state, event::AccountChanged{});
    return {};
}

void session_clear(AppState& state) {
    state.cn_consent_required.exchange(false);
    if (win::credential_get(win::kSessionEntry)) {
        (void)win::credential_delete(win::kSessionEntry);
        session_translator_rebuild(state);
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

// What the program takes from its environment: variables read as UTF-8, the switches and
// overrides they carry, the sign-in token and the translation gateway's client built on it.
// Any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quillmar/desktop/logging.hpp"

namespace quillmar {
struct GatewayClient;  // quillmar/core/translate/cloud.hpp
}

namespace quillmar::desktop {

// The value of an environment variable when it is set and valid UTF-8 (it may be empty).
std::optional<std::string> env_unicode(const EnvLookup& getenv, const char* name);
std::optional<std::string> env_unicode(const char* name);

// An on/off switch of the environment (QUILLMAR_AUTOSTART, QUILLMAR_DEMO): on when the
// variable is set and valid UTF-8, whatever its value, even empty.
bool env_switch_on(const EnvLookup& getenv, const char* name);

// The provider QUILLMAR_PROVIDER names for every route, untrimmed; none when it is unset,
// not valid UTF-8 or blank.
std::optional<std::string> provider_override();

// True when there is no `provider_override`: translations go through the gateway rather
// than one provider named for every route.
bool provider_override_absent();

// Whether a translation gateway is named at all: `gateway_base_url()` (QUILLMAR_GATEWAY_URL,
// else the address built in) is not blank once trimmed and rid of its trailing "/"s. A
// build without one has nothing to sign in to.
bool gateway_address_known();

// Whether translations go through the gateway: no `provider_override` and a gateway address
// known. Otherwise every route goes to a direct provider with the player's own keys: the
// override's provider, or the providers the translation settings choose.
bool translation_through_gateway();

// The sign-in token: the credential store's "session" entry, else QUILLMAR_TOKEN; trimmed,
// and none when empty (a blank entry hides QUILLMAR_TOKEN). The entry comes from the
// store's in-memory copy (`win::credential_session_copy`), so this never waits on the
// keyring and may run on the GTK thread; start-up loads the copy on a worker thread.
std::optional<std::string> session_token();

// The translation gateway's client for the current sign-in: `gateway_base_url()`,
// `session_token()` read now, and this build's version. The translator build and every
// account command take a fresh one, so each sees the token stored at that moment; all of
// them share one HTTP client (one connection pool) for the life of the process.
std::shared_ptr<GatewayClient> gateway_client();

}  // namespace quillmar::desktop

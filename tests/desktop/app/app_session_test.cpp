// The sign-in token through the credential store: a "session" entry in a real keyring (on a
// private session bus) comes before QUILLMAR_TOKEN.
#include <gtest/gtest.h>

#include <cstdlib>

#include "keyring.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/desktop/app/app.hpp"
#include "quillmar/desktop/config.hpp"
#include "quillmar/desktop/controls/main_window.hpp"
#include "quillmar/desktop/environment.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/version.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::desktop {
namespace {

[[maybe_unused]] const auto* const keyring = test::KeyringEnvironment::add();

TEST(SessionToken, StoredEntryComesBeforeTheEnvironment) {
    ::unsetenv("QUILLMAR_PROVIDER");
    ::setenv("QUILLMAR_TOKEN", " env-token ", 1);
    EXPECT_EQ(session_token(), "env-token");

    ASSERT_TRUE(win::credential_set("session", "\tstored-token \n"));
    EXPECT_EQ(session_token(), "stored-token");

    // An entry of white space alone is no token, and it hides the environment's.
    ASSERT_TRUE(win::credential_set("session", " \u3000 "));
    EXPECT_EQ(session_token(), std::nullopt);

    ASSERT_TRUE(win::credential_delete("session"));
    EXPECT_EQ(session_token(), "env-token");
    ::unsetenv("QUILLMAR_TOKEN");
    EXPECT_EQ(session_token(), std::nullopt);
}

TEST(SessionToken, GatewayClientTakesTheTokenOfTheMoment) {
    ::setenv("QUILLMAR_GATEWAY_URL", "http://127.0.0.1:9/", 1);
    ::setenv("QUILLMAR_TOKEN", "env-token", 1);
    const auto before = gateway_client();
    EXPECT_EQ(before->base_url, "http://127.0.0.1:9");
    EXPECT_EQ(before->token, "env-token");
    EXPECT_EQ(before->version, kVersion);
    ASSERT_TRUE(win::credential_set("session", "stored-token"));
    const auto after = gateway_client();
    EXPECT_EQ(after->token, "stored-token");
    EXPECT_EQ(before->token, "env-token");  // a client keeps the token it was made with
    EXPECT_EQ(after->http, before->http);
    ASSERT_TRUE(win::credential_delete("session"));
    ::unsetenv("QUILLMAR_TOKEN");
    EXPECT_EQ(gateway_client()->token, std::nullopt);
    ::unsetenv("QUILLMAR_GATEWAY_URL");
}

TEST(SessionToken, StoredTokenMakesTheAppInUse) {
    ::unsetenv("QUILLMAR_PROVIDER");
    ::unsetenv("QUILLMAR_TOKEN");
    ::setenv("QUILLMAR_GATEWAY_URL", "http://127.0.0.1:9", 1);  // a gateway to sign in to
    test::TempDir dir("quillmar-session");
    AppConfig config = app_config_default();
    config.consent = Consent{.version = 1, .accepted_at = "2026-01-01T00:00:00Z"};
    ASSERT_TRUE(config_save(config, dir.path() / "config.json"));
    const auto state = app_state_new(nullptr, dir.path());

    EXPECT_FALSE(app_in_use(*state));
    ASSERT_TRUE(win::credential_set("session", "tok"));
    EXPECT_TRUE(app_in_use(*state));
    ASSERT_TRUE(win::credential_delete("session"));
    EXPECT_FALSE(app_in_use(*state));
    ::unsetenv("QUILLMAR_GATEWAY_URL");
}

}  // namespace
}  // namespace quillmar::desktop

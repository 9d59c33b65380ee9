// The desktop side of a keyring that stays locked (its unlock prompt dismissed; here: no
// display for the prompter): neither a sign-out nor the Qwen region probe takes "could not
// read" for "no entry". Its own program, since the keyring stays locked for the rest of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "keyring_lock.hpp"
#include "quillmar/desktop/account/session.hpp"
#include "quillmar/desktop/commands/keys.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using test::FakeRequest;
using test::FakeResponse;

[[maybe_unused]] const auto* const keyring = test::keyring_without_prompter();

std::vector<AppEvent> drain(EventBus::Receiver& receiver) {
    std::vector<AppEvent> out;
    while (auto got = receiver.try_recv())
        if (const auto* e = std::get_if<AppEvent>(&*got)) out.push_back(*e);
    return out;
}

class LockedKeyring : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(win::credential_set(win::kSessionEntry, "tok-locked"));
        ASSERT_TRUE(win::credential_set("qwen", "sk-qwen"));
        test::keyring_lock_all();
    }

    test::ScopedEnv no_token{"QUILLMAR_TOKEN", std::nullopt};
    test::TempDir data{"quillmar-locked"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, data.path());
    EventBus::Receiver events = state->events.subscribe();
};

// The token is still stored: the sign-out tries the delete, and the player is not shown as
// signed out while the next start would sign them in again.
TEST_F(LockedKeyring, ASignOutTheKeyringRefusesDoesNotPretend) {
    session_clear(*state);
    EXPECT_TRUE(account_status(*state).signed_in);
    EXPECT_EQ(win::credential_session_copy(), "tok-locked");
    const auto events_sent = drain(events);
    ASSERT_EQ(events_sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<event::AccountChanged>(events_sent[0]));
}

// The probe checks at the end that its key is still the stored one; a store that cannot be
// read then is no sign of a newer key, so the region that took the key is still reported.
TEST_F(LockedKeyring, TheQwenProbeKeepsTheRegionItFound) {
    test::FakeHttpServer server;
    server.set_handler([](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
    const auto earlier =
        qwen_regions_replace({{"新加坡（国际版）", server.url() + "/compatible-mode/v1"}});
    test::run_async(qwen_region_probe(state, "sk-qwen"));
    qwen_regions_replace(earlier);
    std::vector<std::string> toasts;
    for (const auto& e : drain(events))
        if (const auto* toast = std::get_if<event::Toast>(&e))
            toasts.push_back(toast->level + ": " + toast->message);
    EXPECT_THAT(toasts,
                ::testing::ElementsAre("info: Qwen 密钥属于新加坡（国际版）区域，已自动设置"));
}

}  // namespace
}  // namespace quillmar::desktop

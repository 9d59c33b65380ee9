// The credential store when the keyring is locked and its unlock prompt cannot be answered
// (the player dismissed it; here: no display for the prompter). Its own program, since the
// keyring stays locked for the rest of the process.
#include <gtest/gtest.h>

#include "keyring_lock.hpp"
#include "log_capture.hpp"
#include "quillmar/win/credentials.hpp"

namespace quillmar::win {
namespace {

[[maybe_unused]] const auto* const keyring = test::keyring_without_prompter();

TEST(CredentialsLockedKeyring, AnUnanswerableStoreNeitherForgetsNorPretendsToDelete) {
    ASSERT_TRUE(credential_set("session", "tok-locked"));
    ASSERT_TRUE(credential_set("openai", "sk-locked"));
    ASSERT_EQ(credential_session_copy(), "tok-locked");
    test::keyring_lock_all();

    const test::LogCapture log;
    // Reads cannot be answered: they read as none, but the copy of the sign-in token keeps
    // what the store last said, so the player is not shown as signed out while it is stored.
    EXPECT_EQ(credential_get("openai"), std::nullopt);
    EXPECT_EQ(credential_get("session"), std::nullopt);
    credential_session_load();
    EXPECT_EQ(credential_session_copy(), "tok-locked");

    // A delete the store refuses is a failure of its own, not "not found", and the copy stays.
    const auto deleted = credential_delete("session");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "CredDeleteW failed");
    EXPECT_NE(deleted.error().cause, "not found");
    EXPECT_EQ(credential_session_copy(), "tok-locked");

    // Said once, whatever the number of reads.
    EXPECT_EQ(log.find(spdlog::level::warn, "").size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::warn, "locked").size(), 1u);
    for (const auto& event : log.events())
        EXPECT_EQ(event.message.find("tok-locked"), std::string::npos);
}

}  // namespace
}  // namespace quillmar::win

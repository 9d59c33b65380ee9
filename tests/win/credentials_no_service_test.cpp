// The credential store without a Secret Service: a session bus address where nothing
// listens. Its own process, since a process connects to its session bus only once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "log_capture.hpp"
#include "quillmar/win/credentials.hpp"
#include "temp_dir.hpp"

namespace quillmar::win {
namespace {

namespace fs = std::filesystem;

TEST(CredentialsWithoutService, ReadsAreNoneAndWritesFailWithoutFallingBackToFiles) {
    test::TempDir home("quillmar-nokeyring");
    const fs::path socket = home.path() / "no-bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
        ::setenv(name, home.path().c_str(), 1);
    ::unsetenv("DISPLAY");  // no autolaunch of a bus either

    const test::LogCapture log;
    EXPECT_EQ(credential_get("session"), std::nullopt);
    for (const char* slot : {"openai", "deepl", "qwen"})
        EXPECT_EQ(credential_get(slot), std::nullopt);
    // Every read fails the same way: said once, the rest is detail.
    EXPECT_EQ(log.find(spdlog::level::warn, "").size(), 1u);
    EXPECT_EQ(log.find(spdlog::level::warn, "no Secret Service").size(), 1u);
    const auto written = credential_set("session", "secret-token");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "CredWriteW failed");
    EXPECT_FALSE(written.error().cause.empty());
    EXPECT_EQ(written.error().text().find("secret-token"), std::string::npos);
    EXPECT_EQ(credential_session_copy(), std::nullopt);

    const auto deleted = credential_delete("session");
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message, "CredDeleteW failed");
    EXPECT_NE(deleted.error().cause, "not found");

    EXPECT_TRUE(fs::is_empty(home.path()));  // nothing was written anywhere
}

}  // namespace
}  // namespace quillmar::win

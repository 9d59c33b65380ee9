// A Secret Service of the test's own for a whole test program: register it once with
//
//   [[maybe_unused]] const auto* const keyring = quillmar::test::KeyringEnvironment::add();
//
// and every test of the program runs against a fresh, unlocked gnome-keyring on a private
// session bus. A program connects to its session bus once and keeps the connection, so the
// bus must be in place before the first call that reaches it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "temp_dir.hpp"
#include "x_server.hpp"

namespace quillmar::test {

class KeyringEnvironment : public ::testing::Environment {
  public:
    static KeyringEnvironment* add();
    // The folder of the keyring's files (and of XDG_DATA_HOME and XDG_RUNTIME_DIR).
    static const std::filesystem::path& folder();

    void SetUp() override;
    void TearDown() override;

  private:
    std::unique_ptr<TempDir> folder_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::unique_ptr<PrivateKeyring> keyring_;
};

}  // namespace quillmar::test

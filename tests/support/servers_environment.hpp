// Servers of a test program's own for all of its tests, started before the first test and
// stopped after the last: what one program does there (pointer, key grabs, stacking of
// windows, bus names, stored secrets) is then not shared with the programs running beside
// it. Register once per program:
//
//   const auto* const kServers =
//       ::testing::AddGlobalTestEnvironment(new quillmar::test::ServersEnvironment(Servers::x));
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "temp_dir.hpp"
#include "x_server.hpp"

namespace quillmar::test {

enum class Servers {
    x,                  // an X server
    x_and_bus,          // and a session bus
    x_bus_and_keyring,  // and a Secret Service with an unlocked default keyring on that bus
};

class ServersEnvironment : public ::testing::Environment {
  public:
    explicit ServersEnvironment(Servers servers) : servers_(servers) {}

    void SetUp() override {
        x_ = std::make_unique<PrivateXServer>();
        if (servers_ == Servers::x) return;
        bus_ = std::make_unique<PrivateSessionBus>();
        if (servers_ == Servers::x_and_bus) return;
        keyring_folder_ = std::make_unique<TempDir>("quillmar-keyring");
        keyring_ = std::make_unique<PrivateKeyring>(keyring_folder_->path());
    }
    void TearDown() override {
        keyring_.reset();
        keyring_folder_.reset();
        bus_.reset();
        x_.reset();
    }

  private:
    Servers servers_;
    std::unique_ptr<PrivateXServer> x_;
    std::unique_ptr<PrivateSessionBus> bus_;
    std::unique_ptr<TempDir> keyring_folder_;
    std::unique_ptr<PrivateKeyring> keyring_;
};

}  // namespace quillmar::test

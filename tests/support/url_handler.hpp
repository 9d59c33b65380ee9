// Fake desktop handlers for web addresses and folders, so that tests of code that opens
// them through GIO never start a real browser or file manager.
//
// The handler is a `.desktop` file whose command appends its one argument as a line to a log
// file: the address as GIO hands it, a web address as it is and a local folder as its path;
// `mimeapps.list` makes it the default for `x-scheme-handler/http`, `x-scheme-handler/https` and
// `inode/directory`. Both live in a temp folder that becomes XDG_DATA_HOME and
// XDG_CONFIG_HOME for the lifetime of the object (the earlier values come back afterwards).
//
// GLib reads these variables once per process, at its first look-up of a handler, so create
// the object before anything in the test program opens an address (a gtest Environment or
// the start of `main` is the safe place), and keep it for the whole program. Child
// processes started meanwhile inherit the variables and so the fake handlers too.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::test {

class FakeUrlHandler {
  public:
    FakeUrlHandler();
    FakeUrlHandler(const FakeUrlHandler&) = delete;
    FakeUrlHandler& operator=(const FakeUrlHandler&) = delete;

    // The folder that is XDG_DATA_HOME and XDG_CONFIG_HOME.
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Every argument the handler received so far, oldest first.
    std::vector<std::string> opened() const;

    // Waits until the handler has received at least `count` arguments in all, or `timeout`
    // passed; answers `opened()` then. The handler runs as a process of its own, so a
    // launch that succeeded is seen here a moment later.
    std::vector<std::string> wait_for(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  private:
    TempDir dir_{"quillmar-url-handler"};
    std::filesystem::path log_;
    std::unique_ptr<ScopedEnv> data_home_;
    std::unique_ptr<ScopedEnv> config_home_;
};

}  // namespace quillmar::test

// Servers of the test's own, so that what the test does there is not shared with the tests
// running beside it: an X server (pointer, key grabs, stacking of windows) and a D-Bus
// session bus (names owned, tray items registered).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::test {

// A child server that reports where it listens on a pipe once it accepts clients.
class ChildServer {
  public:
    ChildServer(const ChildServer&) = delete;
    ChildServer& operator=(const ChildServer&) = delete;
    // Stops the server.
    ~ChildServer();

    bool running() const { return pid_ > 0; }

  protected:
    ChildServer() = default;
    // Starts `argv` with the write end of a pipe as fd 3 and answers the first line the
    // child writes there (empty when it fails to start or says nothing within 60 s).
    std::string start(const char* const* argv);
    // Starts `argv` with `input` on its standard input (then closed); true when it started.
    bool start_with_input(const char* const* argv, std::string_view input);
    // Stops the server now.
    void stop();

  private:
    pid_t pid_ = -1;
};

// Xvfb with one 1920 x 1080 screen; DISPLAY points at it. When Xvfb cannot be started,
// DISPLAY is left as it was.
class PrivateXServer : public ChildServer {
  public:
    PrivateXServer();
};

// A session bus; DBUS_SESSION_BUS_ADDRESS points at it. When the daemon cannot be started,
// the variable is left as it was.
class PrivateSessionBus : public ChildServer {
  public:
    PrivateSessionBus();
};

// gnome-keyring's Secret Service on the session bus of the test (start a PrivateSessionBus
// first), with a fresh "login" keyring, unlocked, as the default collection. Its files and
// control socket go into `folder`: XDG_DATA_HOME and XDG_RUNTIME_DIR point there from now
// on. `running()` is true once the default collection can take items.
class PrivateKeyring : public ChildServer {
  public:
    explicit PrivateKeyring(const std::filesystem::path& folder);
};

}  // namespace quillmar::test

// Servers of the test's own, so that what the test does there is not shared with the tests
// running beside it: an X server (pointer, key grabs, stacking of windows) and a D-Bus
// session bus (names owned, tray items registered).
#pragma once

#include <sys/types.h>

#include <string>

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
    // child writes there (empty when it fails to start or says nothing within 10 s).
    std::string start(const char* const* argv);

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

}  // namespace quillmar::test

// An X server of the test's own (Xvfb), so that the pointer, key grabs and the stacking of
// windows are not shared with the tests running beside it on the common test display.
#pragma once

#include <sys/types.h>

namespace quillmar::test {

class PrivateXServer {
public:
    // Starts Xvfb with one 1920 x 1080 screen and points DISPLAY at it. When Xvfb cannot be
    // started, DISPLAY is left as it was.
    PrivateXServer();
    // Stops the server.
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace quillmar::test

// The test's own connection to the X server, to find, watch and close the windows of a
// program it started (the application run as a process). Window ids are X window ids.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

struct _XDisplay;

namespace quillmar::test {

class AppWindows {
  public:
    AppWindows();
    ~AppWindows();
    AppWindows(const AppWindows&) = delete;
    AppWindows& operator=(const AppWindows&) = delete;

    bool connected() const { return display_ != nullptr; }

    // The top-level window of process `pid` titled `title`.
    std::optional<std::uint64_t> find(pid_t pid, std::string_view title);
    bool viewable(std::uint64_t window);
    // The main window of `pid` once it is on the screen.
    std::optional<std::uint64_t> wait_for_main(
        pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(90));
    // What the window manager sends when the user closes a window.
    void request_close(std::uint64_t window);
    // A left click at (x, y) of the window, made with XTest as a user's click.
    bool click(std::uint64_t window, int x, int y);

  private:
    _XDisplay* display_;
};

}  // namespace quillmar::test

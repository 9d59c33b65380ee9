// A top-level window of another X client for the platform and shell tests: given title,
// class, size and place, showing a solid colour or an image, logging the key events and
// counting the button presses it receives.
// The picture is the window's background, which the X server paints by itself whenever
// needed, so the window needs no event loop. Each window has a connection of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/win/image.hpp"

struct _XDisplay;

namespace quillmar::test {

struct TestWindowOptions {
    std::string title;                        // _NET_WM_NAME and WM_NAME; empty: none set
    std::string class_name = "QuillmarTest";  // WM_CLASS res_class
    int x = 0;
    int y = 0;
    unsigned width = 320;
    unsigned height = 240;
    bool mapped = true;
    bool set_pid = true;             // _NET_WM_PID of this process
    std::uint32_t color = 0x336699;  // 0xRRGGBB, until an image is shown
    // Full-screen from its first mapping, as games make their windows (_NET_WM_STATE), and
    // taking the focus when given it (WM_HINTS).
    bool fullscreen = false;
};

// One key event as the window received it: the key symbol's name ("Shift_L", "Return",
// "a") of the key code's first level.
struct TestKeyEvent {
    bool press = false;
    std::string key;
    bool operator==(const TestKeyEvent&) const = default;
};

// An X connection of the caller's own (Xlib's `Display`), retried for a second while the
// server refuses new clients for a moment; nullptr when it cannot be opened.
_XDisplay* test_display_open();

class TestWindow {
  public:
    explicit TestWindow(const TestWindowOptions& options);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // The X window id (0 when no display could be opened or after `destroy`).
    std::int64_t handle() const;

    void map();
    void unmap();
    void raise();
    void move_resize(int x, int y, unsigned width, unsigned height);
    void set_title(std::string_view title);
    // Takes the keyboard focus (the window must be mapped).
    void focus();
    // Asks the window manager to make it the active window, as a taskbar would; without a
    // window manager raises it and takes the focus.
    void activate();
    void fill(std::uint32_t rgb);
    // Shows the image at the window's top left corner (tiled when the window is larger).
    void show(const win::BgraImage& image);
    // Paints one pixel of the window again from its picture, as a game redrawing its frame:
    // nothing changes, yet the server reports the drawing (damage).
    void redraw();
    void destroy();

    // The key events received since the last call, oldest first.
    std::vector<TestKeyEvent> key_events();
    // The button presses received since the last call.
    int button_presses();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmar::test

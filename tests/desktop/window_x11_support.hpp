// Helpers of the overlay, tray and hotkey tests: a private X server per test program, the
// application on it, another X client's window, and the events the state sends.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// clang-format off
// Before the X11 headers, whose macros (Status, None) would break these.
#include "quillmar/desktop/app/shell_app.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "reply_probe.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include "servers_environment.hpp"
#include "shell_x11_support.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop::testing {

// Every test program of these modules runs on an X server and a session bus of its own:
// pointer, key grabs, stacking order and bus names are then the test's alone.
class PrivateServers : public quillmar::test::ServersEnvironment {
  public:
    PrivateServers() : ServersEnvironment(quillmar::test::Servers::x_and_bus) {}
};

// The application on the display, with its settings folder; `config_json` is written as
// config.json first when given.
struct RunningApp {
    explicit RunningApp(const std::string& config_json = {}) {
        if (!config_json.empty()) std::ofstream(data.path() / "config.json") << config_json;
        auto started = ShellApp::start(context, data.path());
        if (!started)
            ADD_FAILURE() << started.error();
        else
            app = std::move(*started);
    }
    ~RunningApp() {
        app.reset();
        pump_for(std::chrono::milliseconds(50));  // lets the shell go on the UI thread
    }
    Shell& shell() { return app->shell(); }
    AppState& state() { return app->state(); }
    std::shared_ptr<AppState> state_handle() { return app->state().shared_from_this(); }

    quillmar::test::TempDir data{"quillmar-shell3"};
    AppContext context = app_context_build(embedded_front_end());
    std::unique_ptr<ShellApp> app;
};

// Calls a command of the application from this, the UI thread, and turns the loop until it
// answers.
inline Answer app_call(RunningApp& app, std::string_view name, std::string_view args = "{}") {
    ReplyProbe probe;
    CommandCall c{.window = "main",
                  .name = std::string(name),
                  .args = nlohmann::json::parse(args),
                  .reply = probe.reply()};
    EXPECT_TRUE(app.app->dispatcher().invoke(c)) << name;
    EXPECT_TRUE(pump_until([&] { return probe.answer().has_value(); }, std::chrono::seconds(60)))
        << name;
    return probe.answer().value_or(Answer{});
}

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The events the state sends from now on.
class EventLog {
  public:
    explicit EventLog(AppState& state) : rx_(state.events.subscribe()) {}
    // Every event received so far, by its JSON text.
    const std::vector<std::string>& texts() {
        while (auto got = rx_.try_recv())
            if (const auto* event = std::get_if<AppEvent>(&*got))
                texts_.push_back(app_event_to_json(*event));
        return texts_;
    }

  private:
    EventBus::Receiver rx_;
    std::vector<std::string> texts_;
};

// A real key press (`down`) or release through XTest; it goes where the server sends the
// keyboard's input.
inline void x_key(KeySym sym, bool down) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
    XSync(display, False);
}

// Presses the keys in order and releases them in reverse, then lets the UI loop run.
inline void press_combo(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) x_key(k, true);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) x_key(*it, false);
    pump_for(std::chrono::milliseconds(150));
}

// Top-level windows from the bottom of the stack to the top.
inline std::vector<std::uint64_t> x_stacking_order() {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    std::vector<std::uint64_t> out;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) {
        out.assign(children, children + n);
        XFree(children);
    }
    return out;
}

inline bool x_above(std::uint64_t upper, std::uint64_t lower) {
    const auto order = x_stacking_order();
    const auto u = std::ranges::find(order, upper), l = std::ranges::find(order, lower);
    return u != order.end() && l != order.end() && u > l;
}

inline bool x_viewable(std::uint64_t xid) {
    if (xid == 0) return false;
    XWindowAttributes attrs{};
    return XGetWindowAttributes(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), xid, &attrs) &&
           attrs.map_state == IsViewable;
}

// A real left click at a screen point, through XTest; answers the top-level window the
// pointer was over.
inline std::uint64_t x_click_at(int x, int y) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    return child;
}

}  // namespace quillmar::desktop::testing

// A window manager on the test's X server, for the tests of how the program's windows stack
// over other programs' windows under the window managers players run.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "shell_x11_support.hpp"
#include "temp_dir.hpp"

#include <X11/Xatom.h>  // after the headers above, whose names its macros would break

namespace quillmar::desktop::testing {

// Whether `program` is an executable file on the PATH.
// The name of a test case run under a program given by name, "none" for the case without.
inline std::string program_or_none(const ::testing::TestParamInfo<std::string>& info) {
    return info.param.empty() ? std::string("none") : info.param;
}

inline bool program_installed(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(rest.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
}

// The top-level window the window manager says it runs as (its _NET_SUPPORTING_WM_CHECK
// window), or 0.
inline Window x_window_manager_check() {
    static Display* const display = XOpenDisplay(nullptr);
    if (!display) return 0;
    const Window root = DefaultRootWindow(display);
    const auto read = [&](Window from) -> Window {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        Window found = 0;
        if (XGetWindowProperty(display, from, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False),
                               0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
                Success &&
            count == 1 && format == 32)
            found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return found;
    };
    // The check window names itself: a property left by a window manager that has gone names
    // no window (an error, ignored here), or one without it.
    const Window check = read(root);
    XSync(display, False);
    const XErrorHandler before = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const bool named = check != 0 && read(check) == check;
    XSync(display, False);
    XSetErrorHandler(before);
    return named ? check : 0;
}

// The window manager `name` ("kwin_x11", "openbox", "icewm", "xfwm4", "mutter"; empty:
// none), with its settings in a folder of its own, ready once it holds the screen's
// WM_S0 selection and names its check window. It runs until the object goes.
class WindowManager {
  public:
    explicit WindowManager(std::string name) : name_(std::move(name)) {
        if (name_.empty() || !installed()) return;
        std::vector<std::string> argv{name_};
        if (name_ == "mutter") argv.insert(argv.end(), {"--x11", "--sm-disable"});
        const std::string home = folder_.path().string();
        process_ = std::make_unique<quillmar::test::ChildProcess>(
            argv,
            quillmar::test::EnvChanges{{"HOME", home},
                                       {"XDG_CONFIG_HOME", home + "/config"},
                                       {"XDG_CACHE_HOME", home + "/cache"},
                                       {"XDG_DATA_HOME", home + "/data"}},
            folder_.path() / "wm");
        const auto managing = [] {
            static Display* const display = XOpenDisplay(nullptr);
            return display &&
                   XGetSelectionOwner(display, XInternAtom(display, "WM_S0", False)) != 0 &&
                   x_window_manager_check() != 0;
        };
        ready_ = process_->started() && pump_until(managing, std::chrono::seconds(60));
    }
    // Ends the window manager, and takes from the screen what it may have left there about
    // itself and the windows it managed: the next one, or none, starts on a bare screen.
    ~WindowManager() {
        if (!process_) return;
        process_->terminate();
        Display* display = XOpenDisplay(nullptr);
        if (!display) return;
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_ACTIVE_WINDOW",
                                 "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING", "_NET_WORKAREA"})
            XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False));
        XCloseDisplay(display);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool installed() const { return name_.empty() || program_installed(name_); }
    bool ready() const { return name_.empty() || ready_; }
    std::string output() const { return process_ ? process_->error_output() : ""; }
    const std::filesystem::path& home() const { return folder_.path(); }

  private:
    std::string name_;
    quillmar::test::TempDir folder_{"quillmar-wm"};
    std::unique_ptr<quillmar::test::ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace quillmar::desktop::testing

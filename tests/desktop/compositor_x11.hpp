// A compositing manager on the test's X server, for the tests of see-through windows.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "shell_x11_support.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop::testing {

// Whether a compositing manager owns the default screen's compositing selection.
inline bool x_composited() {
    // The toolkit may not have opened its connection yet.
    static Display* const display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Atom selection = XInternAtom(display, "_NET_WM_CM_S0", False);
    return XGetSelectionOwner(display, selection) != 0;
}

// The compositing manager `name` ("xcompmgr", "picom"; empty: none), ready once it holds the
// screen's compositing selection. It runs until `stop` or the end of the object.
class Compositor {
  public:
    explicit Compositor(const std::string& name) {
        if (name.empty()) return;
        std::vector<std::string> argv{name};
        if (name == "picom") argv.insert(argv.end(), {"--backend", "xrender"});
        process_ = std::make_unique<quillmar::test::ChildProcess>(
            argv, quillmar::test::EnvChanges{}, folder_.path() / name);
        ready_ = process_->started() && pump_until(x_composited, std::chrono::seconds(20));
    }
    bool ready() const { return !process_ || ready_; }
    std::string output() const { return process_ ? process_->error_output() : ""; }
    // Ends the compositing manager; answers whether the screen is no longer composited.
    bool stop() {
        if (process_) process_->terminate();
        return pump_until([] { return !x_composited(); }, std::chrono::seconds(20));
    }

  private:
    quillmar::test::TempDir folder_{"quillmar-compositor"};
    std::unique_ptr<quillmar::test::ChildProcess> process_;
    bool ready_ = false;
};

}  // namespace quillmar::desktop::testing

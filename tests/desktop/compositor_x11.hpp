// A compositing manager on the test's X server and the shape of a window, for the tests of
// see-through windows.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "shell_x11_support.hpp"
#include "temp_dir.hpp"

#include <X11/extensions/shape.h>  // after Xlib, which the headers above bring

namespace quillmar::desktop::testing {

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
    // Within the box or its edge's anti-aliased pixels, two around it.
    bool near(int px, int py) const {
        return px >= x - 2 && px < x + width + 2 && py >= y - 2 && py < y + height + 2;
    }
};

inline void PrintTo(const Box& b, std::ostream* os) {
    *os << fmt::format("{}x{}+{}+{}", b.width, b.height, b.x, b.y);
}

// The rectangles of a window's bounding (`ShapeBounding`) or input (`ShapeInput`) region,
// relative to the window; an unshaped window has one, its whole rectangle.
inline std::vector<Box> shape_of(std::uint64_t xid, int kind) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(display, xid, kind, &count, &ordering);
    std::vector<Box> out;
    for (int i = 0; i < count; ++i)
        out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
    if (rects) XFree(rects);
    return out;
}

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

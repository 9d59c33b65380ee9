// The window in front on X11: the window manager's active window, or the top-level window
// holding the input focus where no window manager keeps one; bringing a window forward
// through the window manager or by focusing it directly.
#include <X11/Xatom.h>

#include "quillmar/win/window.hpp"
#include "x11.hpp"

namespace quillmar::win {
namespace {

// The top-level window (a child of the root) that holds `window`; 0 when there is none.
Window top_level_of(Display* display, Window window, Window root) {
    while (window != 0 && window != root) {
        Window root_back = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root_back, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root) return window;
        window = parent;
    }
    return 0;
}

// The window of the root's `_NET_ACTIVE_WINDOW`: set (possibly 0) when the property is
// there, none when no window manager keeps it.
std::optional<Window> active_window_property(Display* display, Window root) {
    const Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    auto value = x11::read_property(display, root, active);
    if (!value || value->type != XA_WINDOW || value->format != 32) return std::nullopt;
    return value->items.empty() ? Window{0} : static_cast<Window>(value->items.front());
}

}  // namespace

WindowHandle foreground_window() {
    auto connection = x11::Connection::open();
    if (!connection) return 0;
    Display* display = connection->get();
    x11::ErrorTrap trap(display);
    const Window root = connection->root();
    if (const auto active = active_window_property(display, root))
        return static_cast<WindowHandle>(*active);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // None and PointerRoot are no window.
    const Window top = focus > PointerRoot ? top_level_of(display, focus, root) : 0;
    return trap.check() == 0 ? static_cast<WindowHandle>(top) : 0;
}

bool window_exists(WindowHandle window) {
    if (window <= 0) return false;
    auto connection = x11::Connection::open();
    if (!connection) return false;
    Display* display = connection->get();
    x11::ErrorTrap trap(display);
    XWindowAttributes attrs{};
    const bool read = XGetWindowAttributes(display, static_cast<Window>(window), &attrs) != 0;
    return trap.check() == 0 && read;
}

bool window_activate(WindowHandle window, std::uint32_t event_time) {
    if (window <= 0) return false;
    auto connection = x11::Connection::open();
    if (!connection) return false;
    Display* display = connection->get();
    x11::ErrorTrap trap(display);
    const Window root = connection->root();
    const auto target = static_cast<Window>(window);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(display, target, &attrs) || trap.check() != 0) return false;
    if (active_window_property(display, root)) {
        // Source 2: the request stands for the player's own action (a hotkey or a click in
        // this program), which window managers honour even when they prevent focus stealing.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = static_cast<long>(event_time);
        event.xclient.data.l[2] = 0;
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        // No window manager to ask. The focus takes the server's current time: an older
        // event time loses against any focus change made since (the composer's own).
        XRaiseWindow(display, target);
        XSetInputFocus(display, target, RevertToParent, CurrentTime);
    }
    return trap.check() == 0;
}

}  // namespace quillmar::win

/*
 * Looks up another process's top-level windows over an X connection and drives them from outside,
 * with a close request or a mouse click. `find` matches by process id and title, `wait_for_main`
 * repeats it, and the id it gives is what the other methods take. They all need the display to
 * have opened.
 */
#include "app_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <thread>

#include "child_process.hpp"

namespace quillmar::test {

// Xlib has one error handler for the whole process, so this one also covers other connections of
// the test program and stays after the object is gone.
AppWindows::AppWindows() : display_(XOpenDisplay(nullptr)) {
    // A window may go away between two requests; that is no reason to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

AppWindows::~AppWindows() {
    if (display_) XCloseDisplay(display_);
}

// Looks only at direct children of the root window, and compares the title with WM_NAME, which is
// what `XFetchName` reads.
std::optional<std::uint64_t> AppWindows::find(pid_t pid, std::string_view title) {
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<std::uint64_t> found;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, rest = 0;
        unsigned char* data = nullptr;
        // Xlib hands out 32-bit properties as an array of longs, hence the cast to `unsigned long`
        // below.
        if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &rest, &data) == Success &&
            data && items == 1 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name && title == name)
                found = children[i];
            if (name) XFree(name);
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

bool AppWindows::viewable(std::uint64_t window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) &&
           attributes.map_state == IsViewable;
}

std::optional<std::uint64_t> AppWindows::wait_for_main(pid_t pid,
                                                       std::chrono::milliseconds timeout) {
    std::optional<std::uint64_t> main;
    // Each test looks the window up afresh, so an id from an earlier round does not survive the
    // window's end.
    wait_until([&] { return (main = find(pid, "Quillmar AI")) && viewable(*main); }, timeout);
    return main;
}

void AppWindows::request_close(std::uint64_t window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window.
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
}

bool AppWindows::click(std::uint64_t window, int x, int y) {
    int root_x = 0, root_y = 0;
    Window child = 0;
    // XTest moves the pointer in screen coordinates: (10, 20) in a window at (100, 50) becomes
    // (110, 70).
    if (!XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x,
                               &root_y, &child))
        return false;
    XTestFakeMotionEvent(display_, -1, root_x, root_y, CurrentTime);
    XSync(display_, False);
    // The pauses give the application time to take in the motion before the press, and the press
    // before the release.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    return true;
}

}  // namespace quillmar::test

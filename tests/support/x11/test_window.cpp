/*
 * Creates a window over its own X connection and changes it by plain X requests, nearly all
 * followed by a round trip, so that the server has handled them when the method returns. Incoming
 * key and button events simply pile up in the connection's queue until `key_events` or
 * `button_presses` takes out its own kind. The methods that change the window need an open display
 * and a window not yet destroyed; the two that read events return nothing without one.
 */
#include "test_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quillmar::test {

// Makes 50 attempts 20 ms apart, about a second in all. The caller closes the connection.
Display* test_display_open() {
    // A server busy with other clients may refuse a connection for a moment (EAGAIN).
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (Display* display = XOpenDisplay(nullptr)) return display;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

struct TestWindow::Impl {
    Display* display = nullptr;
    Window window = 0;
    // The pixmap behind the window's background, or 0 while it shows a solid colour.
    Pixmap picture = 0;

    // `False` keeps the queued events; discarding them would lose the keys and presses not yet
    // collected.
    void sync() const { XSync(display, False); }
    void drop_picture() {
        if (picture) XFreePixmap(display, picture);
        picture = 0;
    }
};

TestWindow::TestWindow(const TestWindowOptions& options) : impl_(std::make_unique<Impl>()) {
    Display* display = test_display_open();
    if (!display) return;
    // Stored before `set_title` runs below, which takes the display from here.
    impl_->display = display;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = options.color;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask;
    impl_->window = XCreateWindow(display, DefaultRootWindow(display), options.x, options.y,
                                  options.width, options.height, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    if (!options.title.empty()) set_title(options.title);
    std::string name = "quillmar-test", cls = options.class_name;
    XClassHint hint{name.data(), cls.data()};
    XSetClassHint(display, impl_->window, &hint);
    if (options.set_pid) {
        // Must be a `long`: Xlib reads 32-bit property data as an array of longs, whatever their
        // size on the machine.
        const long pid = ::getpid();
        XChangeProperty(display, impl_->window, XInternAtom(display, "_NET_WM_PID", False),
                        XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    // Placed where asked, also by a window manager.
    XSizeHints hints{};
    // These flags mark place and size as the user's own wish, which window managers respect more
    // readily than a program's.
    hints.flags = USPosition | USSize;
    hints.x = options.x;
    hints.y = options.y;
    hints.width = static_cast<int>(options.width);
    hints.height = static_cast<int>(options.height);
    XSetWMNormalHints(display, impl_->window, &hints);
    // Set before the window is mapped, because a window manager reads the initial state at that
    // moment.
    if (options.fullscreen) {
        const Atom full = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
        XChangeProperty(display, impl_->window, XInternAtom(display, "_NET_WM_STATE", False),
                        XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&full),
                        1);
        XWMHints wm{};
        wm.flags = InputHint;
        wm.input = True;
        XSetWMHints(display, impl_->window, &wm);
    }
    // Mapping comes after all properties, so that a window manager sees them complete.
    if (options.mapped) XMapRaised(display, impl_->window);
    impl_->sync();
}

TestWindow::~TestWindow() {
    if (!impl_->display) return;
    impl_->drop_picture();
    // The id is 0 after `destroy`, and the window must not be destroyed twice.
    if (impl_->window) XDestroyWindow(impl_->display, impl_->window);
    XCloseDisplay(impl_->display);
}

std::int64_t TestWindow::handle() const {
    return static_cast<std::int64_t>(impl_->window);
}

void TestWindow::map() {
    XMapRaised(impl_->display, impl_->window);
    impl_->sync();
}

void TestWindow::unmap() {
    XUnmapWindow(impl_->display, impl_->window);
    impl_->sync();
}

void TestWindow::raise() {
    XRaiseWindow(impl_->display, impl_->window);
    impl_->sync();
}

void TestWindow::move_resize(int x, int y, unsigned width, unsigned height) {
    XMoveResizeWindow(impl_->display, impl_->window, x, y, width, height);
    impl_->sync();
}

void TestWindow::set_title(std::string_view title) {
    Display* display = impl_->display;
    // `XStoreName` needs a terminated string, which a `string_view` does not promise.
    const std::string text(title);
    XChangeProperty(display, impl_->window, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XStoreName(display, impl_->window, text.c_str());
    impl_->sync();
}

void TestWindow::focus() {
    // The server answers a focus request for a window that is not viewable with an error, and
    // Xlib's default handler for it ends the process.
    XSetInputFocus(impl_->display, impl_->window, RevertToParent, CurrentTime);
    impl_->sync();
}

void TestWindow::activate() {
    Display* display = impl_->display;
    const Window root = DefaultRootWindow(display);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A window manager that follows the EWMH standard sets this property on the root window. A
    // missing property also returns Success, with no items, hence the test of `count`.
    const bool managed =
        XGetWindowProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False),
                           0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        count == 1;
    if (data) XFree(data);
    if (!managed) {
        XRaiseWindow(display, impl_->window);
        focus();
        return;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = impl_->window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // from a pager or taskbar: the player's own choice
    event.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with these masks, the message reaches the window manager, which
    // listens there; the window to activate is named inside the event.
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    impl_->sync();
}

void TestWindow::fill(std::uint32_t rgb) {
    // The server keeps a background pixmap for as long as the window uses it, so it may be freed
    // before the new background is set.
    impl_->drop_picture();
    XSetWindowBackground(impl_->display, impl_->window, rgb);
    // Setting a background does not repaint what is on screen; clearing the window does.
    XClearWindow(impl_->display, impl_->window);
    impl_->sync();
}

void TestWindow::redraw() {
    // `False` asks for no Expose event.
    XClearArea(impl_->display, impl_->window, 0, 0, 1, 1, False);
    XFlush(impl_->display);
}

void TestWindow::show(const win::BgraImage& image) {
    Display* display = impl_->display;
    const int screen = DefaultScreen(display);
    const unsigned depth = static_cast<unsigned>(DefaultDepth(display, screen));
    // The image must hold at least this many bytes: 320 by 240 pixels make 307200. Starting with
    // `size_t` keeps the product from overflowing in 32 bits.
    const std::size_t bytes = std::size_t{image.width} * image.height * 4;
    Pixmap picture = XCreatePixmap(display, impl_->window, image.width, image.height, depth);
    // A 24-bit TrueColor visual stores pixels as 32-bit words 0x00RRGGBB: in memory, on a
    // little-endian machine, blue, green, red, pad, the order of the image's bytes.
    XImage* pixels =
        XCreateImage(display, DefaultVisual(display, screen), depth, ZPixmap, 0, nullptr,
                     image.width, image.height, 32, static_cast<int>(image.width * 4));
    // Allocated with `malloc` because `XDestroyImage` releases it the C way; the image's own
    // buffer must not be handed over.
    pixels->data = static_cast<char*>(std::malloc(bytes));
    std::memcpy(pixels->data, image.data.data(), bytes);
    // Names the order of the bytes given, so that Xlib swaps them for a server that wants another.
    pixels->byte_order = LSBFirst;
    GC gc = XCreateGC(display, picture, 0, nullptr);
    XPutImage(display, picture, gc, pixels, 0, 0, 0, 0, image.width, image.height);
    XFreeGC(display, gc);
    XDestroyImage(pixels);  // frees the pixel copy too
    // The old picture goes only when the new one is completely drawn.
    impl_->drop_picture();
    impl_->picture = picture;
    XSetWindowBackgroundPixmap(display, impl_->window, picture);
    XClearWindow(display, impl_->window);
    impl_->sync();
}

void TestWindow::destroy() {
    impl_->drop_picture();
    XDestroyWindow(impl_->display, impl_->window);
    // With the id at 0 the event readers return early and the destructor skips the window.
    impl_->window = 0;
    impl_->sync();
}

std::vector<TestKeyEvent> TestWindow::key_events() {
    std::vector<TestKeyEvent> out;
    if (!impl_->window) return out;
    // The round trip brings in the events that the server had already sent, so that keys pressed
    // before this call are not missed.
    impl_->sync();
    XEvent event;
    // Takes out only key events, in order of arrival, and leaves button presses in the queue for
    // `button_presses`.
    while (
        XCheckWindowEvent(impl_->display, impl_->window, KeyPressMask | KeyReleaseMask, &event)) {
        const KeySym sym = XLookupKeysym(&event.xkey, 0);
        const char* name = XKeysymToString(sym);
        // A key without a symbol name is reported by its key code in decimal, such as "38".
        out.push_back({event.type == KeyPress, name ? name : std::to_string(event.xkey.keycode)});
    }
    return out;
}

int TestWindow::button_presses() {
    if (!impl_->window) return 0;
    // As in `key_events`, the round trip comes first; counting removes the presses, so the next
    // call starts from zero.
    impl_->sync();
    int n = 0;
    XEvent event;
    while (XCheckTypedWindowEvent(impl_->display, impl_->window, ButtonPress, &event)) ++n;
    return n;
}

}  // namespace quillmar::test

// Helpers of the shell tests that run real windows and web views under Xvfb.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

namespace quillmar::desktop::testing {

// Whether an X server is there to test against.
inline bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Runs the UI loop on the calling thread until `done` holds or `timeout` passes.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A ticking source so the loop wakes up to check `done` even when nothing else happens.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = done();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

inline void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// Waits for `done` reading the screen at most every 200 ms: a read on every turn of the loop
// would keep its 10 ms tick always due, and GTK's redraw, of lower priority, would not run.
inline bool screen_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto next = std::chrono::steady_clock::now();
    return pump_until(
        [&] {
            if (std::chrono::steady_clock::now() < next) return false;
            next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            return done();
        },
        timeout);
}

// A loopback TCP server that accepts and closes every connection and counts them: a page
// that manages to load anything from it shows up as a connection.
class CountingServer {
public:
    CountingServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "counting server could not listen";
        port_ = ntohs(addr.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) > 0) {
                    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0) {
                        ++connections_;
                        ::close(client);
                    }
                }
            }
        });
    }
    ~CountingServer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    CountingServer(const CountingServer&) = delete;
    CountingServer& operator=(const CountingServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int connections() const { return connections_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::jthread thread_;
};

struct WindowGeometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where an X window is on the screen, from the X server itself.
inline WindowGeometry x_window_geometry(std::uint64_t xid) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    XGetGeometry(display, xid, &root, &x, &y, &width, &height, &border, &depth);
    XTranslateCoordinates(display, xid, root, 0, 0, &x, &y, &child);
    return {x, y, static_cast<int>(width), static_cast<int>(height)};
}

// Raises an X window above the others (tests run side by side on one X server).
inline void x_raise(std::uint64_t xid) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    XRaiseWindow(display, xid);
    XSync(display, False);
}

// A real click (the left button unless told), through XTest, at a point inside the
// top-level window `xid`: the window is raised first and the click waits until the
// pointer is over it.
inline bool x_click_in(std::uint64_t xid, int x, int y, unsigned button = 1) {
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    return pump_until(
        [&] {
            x_raise(xid);
            XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
            XSync(display, False);
            Window root = 0, child = 0;
            int rx = 0, ry = 0, wx = 0, wy = 0;
            unsigned mask = 0;
            XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
            if (child != xid) return false;
            XTestFakeButtonEvent(display, button, True, CurrentTime);
            XTestFakeButtonEvent(display, button, False, CurrentTime);
            XFlush(display);
            return true;
        },
        std::chrono::seconds(5));
}

// What the screen shows of an X window, as read back from the X server.
inline GdkPixbuf* x_window_pixels(std::uint64_t xid) {
    GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), xid);
    if (!window) return nullptr;
    const int width = gdk_window_get_width(window);
    const int height = gdk_window_get_height(window);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    g_object_unref(window);
    return pixels;
}

// The share of pixels within `tolerance` of an RGB colour.
inline double colour_share(GdkPixbuf* pixbuf, int r, int g, int b, int tolerance = 6) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    long hits = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const guchar* p = data + y * stride + x * channels;
            if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
                std::abs(p[2] - b) <= tolerance)
                ++hits;
        }
    return w * h > 0 ? static_cast<double>(hits) / (w * h) : 0.0;
}

inline bool same_pixels(GdkPixbuf* a, GdkPixbuf* b) {
    GBytes* x = gdk_pixbuf_read_pixel_bytes(a);
    GBytes* y = gdk_pixbuf_read_pixel_bytes(b);
    const bool same = g_bytes_equal(x, y);
    g_bytes_unref(x);
    g_bytes_unref(y);
    return same;
}

// The window's pixels once they show at least `share` of the colour `rgb` and have not
// changed for half a second (the page has painted and settled); the last capture otherwise.
inline GdkPixbuf* x_window_settled_pixels(std::uint64_t xid, guint32 rgb, double share,
                                          std::chrono::milliseconds timeout) {
    GdkPixbuf* last = nullptr;
    auto next = std::chrono::steady_clock::now();
    pump_until(
        [&] {
            if (std::chrono::steady_clock::now() < next) return false;
            next += std::chrono::milliseconds(500);
            x_raise(xid);  // windows of tests running beside this one must not cover it
            GdkPixbuf* now = x_window_pixels(xid);
            const bool same = last && now && same_pixels(last, now);
            if (last) g_object_unref(last);
            last = now;
            return same && colour_share(now, rgb >> 16, (rgb >> 8) & 0xff, rgb & 0xff) >= share;
        },
        timeout);
    return last;
}

}  // namespace quillmar::desktop::testing

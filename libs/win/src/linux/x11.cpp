#include "x11.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "quillmar/core/support/log.hpp"
#include "quillmar/win/platform.hpp"

namespace quillmar::win {
namespace {

// Which connections record their errors, and where the toolkit's errors go. The handler
// takes `mutex` and calls nothing of Xlib while holding it; Xlib calls it with the
// failing connection locked, so no code may call Xlib while holding `mutex` either.
struct ErrorRegistry {
    std::mutex mutex;
    std::unordered_map<Display*, int> first_error;  // the platform layer's connections
    Display* toolkit = nullptr;
    XErrorHandler toolkit_handler = nullptr;
    std::mutex install_mutex;  // serialises installing; never taken by the handler
    bool installed = false;
};

ErrorRegistry& registry() {
    static ErrorRegistry* r = new ErrorRegistry;  // outlives every thread at exit
    return *r;
}

int on_x_error(Display* display, XErrorEvent* event) {
    ErrorRegistry& r = registry();
    XErrorHandler pass = nullptr;
    {
        std::lock_guard lock(r.mutex);
        if (auto it = r.first_error.find(display); it != r.first_error.end()) {
            if (it->second == 0) it->second = event->error_code;
            return 0;
        }
        if (display == r.toolkit) pass = r.toolkit_handler;
    }
    if (pass) return pass(display, event);
    // A connection nobody traps on (a library's own): ending the process for it, as
    // Xlib's default handler would, is worse than going on.
    static const auto log = logger("quillmar_win::x11");
    log->warn("X error outside a trap code={} request={}.{} resource={:#x}",
              static_cast<int>(event->error_code), static_cast<int>(event->request_code),
              static_cast<int>(event->minor_code), event->resourceid);
    return 0;
}

void install(Display* toolkit, bool set_toolkit) {
    ErrorRegistry& r = registry();
    std::lock_guard install_lock(r.install_mutex);
    if (r.installed && !set_toolkit) return;
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    std::lock_guard lock(r.mutex);
    r.installed = true;
    if (!set_toolkit) return;
    r.toolkit = toolkit;
    // Installed again while ours is current: the toolkit's handler stays the one found
    // the first time the toolkit's connection was given.
    if (previous != on_x_error) r.toolkit_handler = previous;
}

}  // namespace

void platform_threads_init() {
    XInitThreads();
}

void platform_errors_install(void* toolkit_display) {
    install(static_cast<Display*>(toolkit_display), true);
}

namespace x11 {

void errors_install_default() {
    install(nullptr, false);
}

std::unique_ptr<Connection> Connection::open() {
    errors_install_default();
    // A busy server may refuse a new client for a moment (its listen queue is full): try
    // a few times before giving up.
    Display* display = XOpenDisplay(nullptr);
    for (int attempt = 0; !display && attempt < 4; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10 << attempt));
        display = XOpenDisplay(nullptr);
    }
    if (!display) return nullptr;
    {
        std::lock_guard lock(registry().mutex);
        registry().first_error[display] = 0;
    }
    return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
    // Errors of the last requests are still ours; once unregistered, the address may be
    // handed to another thread's new connection, so unregister before closing.
    XSync(display_, False);
    {
        std::lock_guard lock(registry().mutex);
        registry().first_error.erase(display_);
    }
    XCloseDisplay(display_);
}

int take_error(Display* display) {
    std::lock_guard lock(registry().mutex);
    auto it = registry().first_error.find(display);
    if (it == registry().first_error.end()) return 0;
    return std::exchange(it->second, 0);
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    XSync(display_, False);
    take_error(display_);
}

int ErrorTrap::check() {
    XSync(display_, False);
    return take_error(display_);
}

std::optional<Property> read_property(Display* display, Window window, Atom name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // At most 4 MiB: titles, lists and states are far smaller.
    if (XGetWindowProperty(display, window, name, 0, 1L << 20, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<Property> out;
    if (type != None) {
        out.emplace();
        out->type = type;
        out->format = format;
        if (format == 8) {
            out->bytes.assign(data, data + count);
        } else if (format == 32) {
            const auto* longs = reinterpret_cast<const long*>(data);
            out->items.assign(longs, longs + count);
        }
    }
    if (data) XFree(data);
    return out;
}

}  // namespace x11
}  // namespace quillmar::win

// The platform layer's own X connections and the error trap around calls on windows of
// other programs. A connection belongs to the thread that opened it.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::win::x11 {

// Installs the process-wide error handler once (see `platform_errors_install`).
void errors_install_default();

// An X connection of the caller's own, registered with the error handler: its errors are
// recorded, never fatal. Closed with the object.
class Connection {
  public:
    // Nothing when the display cannot be opened.
    static std::unique_ptr<Connection> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

  private:
    explicit Connection(Display* display) : display_(display) {}
    Display* display_;
};

// Collects the errors of the connection's requests from its construction on. Earlier
// requests are flushed and their errors forgotten first.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits for every request so far; the code of the first error since the trap began or
    // since the last check (0: none), which is then forgotten.
    int check();

  private:
    Display* display_;
};

// The first error recorded on a connection since the last call, forgotten by the call
// (0: none). Does not wait for the server.
int take_error(Display* display);

// A property of a window in its raw form: the items of `format` bits (8, 16 or 32; 32-bit
// items come as longs) and the type. Nothing when the window has no such property or it
// cannot be read.
struct Property {
    Atom type = 0;
    int format = 0;
    std::vector<unsigned char> bytes;  // 8-bit items
    std::vector<long> items;           // 32-bit items
};
std::optional<Property> read_property(Display* display, Window window, Atom name);

}  // namespace quillmar::win::x11

// The window finder on X11 and XWayland: EWMH properties where a window manager sets
// them, the window tree where none runs.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <array>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/win/window.hpp"
#include "x11.hpp"

namespace quillmar::win {
namespace {

// The order is shared with the `names` array in `Atoms`: an entry's value is the index of its name
// there and of its atom in `a`. A new entry goes before `kAtomCount`, which sizes both arrays,
// with its name at the same position; the compiler does not catch a mismatch.
enum AtomIndex {
    kClientListStacking,
    kNetWmName,
    kUtf8String,
    kNetWmPid,
    kNetWmState,
    kNetWmStateHidden,
    kWmState,
    kAtomCount
};

// Atom numbers are handed out by the server, so they are looked up on the connection in use, once
// per enumeration, and then passed to every helper.
struct Atoms {
    std::array<Atom, kAtomCount> a{};
    explicit Atoms(Display* display) {
        static const char* names[kAtomCount] = {"_NET_CLIENT_LIST_STACKING",
                                                "_NET_WM_NAME",
                                                "UTF8_STRING",
                                                "_NET_WM_PID",
                                                "_NET_WM_STATE",
                                                "_NET_WM_STATE_HIDDEN",
                                                "WM_STATE"};
        // One call for all names spares a round trip for each. False creates a name the server
        // does not know yet, so an entry is a real atom even where no program has used it. The
        // cast only fits Xlib's signature.
        XInternAtoms(display, const_cast<char**>(names), kAtomCount, False, a.data());
    }
    Atom operator[](AtomIndex i) const { return a[i]; }
};

// Top-level windows, topmost first, and whether they come from the window manager's list.
std::vector<Window> top_level_windows(Display* display, Window root, const Atoms& atoms,
                                      bool& from_manager) {
    std::vector<Window> out;
    if (auto list = x11::read_property(display, root, atoms[kClientListStacking]);
        list && list->type == XA_WINDOW && list->format == 32) {
        // A list that is present but empty still counts: the result is then no windows, not a walk
        // of the tree.
        from_manager = true;
        out.assign(list->items.rbegin(), list->items.rend());  // listed bottom to top
        return out;
    }
    from_manager = false;
    Window root_back = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &root_back, &parent, &children, &count)) {
        // Copied out because the array belongs to Xlib and is freed below. A failed query leaves
        // `out` empty.
        out.assign(children, children + count);  // bottom to top
        std::ranges::reverse(out);
    }
    if (children) XFree(children);
    return out;
}

bool minimised(Display* display, Window window, const Atoms& atoms) {
    if (auto state = x11::read_property(display, window, atoms[kNetWmState]);
        state && state->format == 32 &&
        std::ranges::find(state->items, static_cast<long>(atoms[kNetWmStateHidden])) !=
            state->items.end())
        return true;
    // Reached when the hidden state is not set: a window manager may record an iconified window
    // only in `WM_STATE`, whose first item is the state.
    auto wm_state = x11::read_property(display, window, atoms[kWmState]);
    return wm_state && wm_state->format == 32 && !wm_state->items.empty() &&
           wm_state->items.front() == IconicState;
}

std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 codes equal the Unicode code points, so two bytes are enough: 0xE9 gives
            // 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// `_NET_WM_NAME`, else `WM_NAME` in its own encoding.
std::string window_title(Display* display, Window window, const Atoms& atoms) {
    if (auto name = x11::read_property(display, window, atoms[kNetWmName]);
        name && name->type == atoms[kUtf8String] && name->format == 8)
        return sanitize_utf8(std::string_view(reinterpret_cast<const char*>(name->bytes.data()),
                                              name->bytes.size()));
    auto name = x11::read_property(display, window, XA_WM_NAME);
    if (!name || name->format != 8) return {};
    if (name->type == XA_STRING) return latin1_to_utf8(name->bytes);
    if (name->type == atoms[kUtf8String])
        return sanitize_utf8(std::string_view(reinterpret_cast<const char*>(name->bytes.data()),
                                              name->bytes.size()));
    // Compound text: Xlib converts it; what it cannot convert reads as Latin-1.
    XTextProperty prop{name->bytes.data(), name->type, 8, name->bytes.size()};
    char** list = nullptr;
    int count = 0;
    std::string out;
    // A negative result is a failure; a positive one counts characters that could not be
    // converted, and the text is still used.
    if (Xutf8TextPropertyToTextList(display, &prop, &list, &count) >= Success && list &&
        count > 0) {
        for (int i = 0; i < count; ++i) out += list[i];
        out = sanitize_utf8(out);
    } else {
        out = latin1_to_utf8(name->bytes);
    }
    if (list) XFreeStringList(list);
    return out;
}

std::string window_class(Display* display, Window window) {
    XClassHint hint{};
    if (!XGetClassHint(display, window, &hint)) return {};
    // Either half of the hint may be null, and both strings are the caller's to free once the
    // class is copied.
    std::string out = hint.res_class ? sanitize_utf8(hint.res_class) : std::string();
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
}

// `_NET_WM_PID`, else the process of the window's client as the server knows it (X-Resource),
// else 0.
std::uint32_t window_pid(Display* display, Window window, const Atoms& atoms, bool has_xres) {
    if (auto pid = x11::read_property(display, window, atoms[kNetWmPid]);
        pid && pid->format == 32 && !pid->items.empty() && pid->items.front() > 0)
        return static_cast<std::uint32_t>(pid->items.front());
    if (!has_xres) return 0;
    XResClientIdSpec query{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    std::uint32_t out = 0;
    if (XResQueryClientIds(display, 1, &query, &count, &ids) == Success) {
        // Stops at the first positive process id; an entry that holds none yields a negative value
        // and is passed over.
        for (long i = 0; i < count && out == 0; ++i)
            if (const pid_t pid = XResGetClientPid(&ids[i]); pid > 0)
                out = static_cast<std::uint32_t>(pid);
        XResClientIdsDestroy(count, ids);
    }
    return out;
}

}  // namespace

std::vector<WindowInfo> enumerate_windows() {
    std::vector<WindowInfo> out;
    auto connection = x11::Connection::open();
    if (!connection) return out;
    Display* display = connection->get();
    // Xlib's default handler ends the program on an error such as BadWindow. Declared after the
    // connection, the trap is destroyed before it.
    x11::ErrorTrap trap(display);  // any window may go away while it is read
    const Atoms atoms(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Queries for client ids came with version 1.2 of X-Resource; on an older one `window_pid`
    // stops at the property.
    const bool has_xres = XResQueryExtension(display, &event_base, &error_base) &&
                          XResQueryVersion(display, &major, &minor) &&
                          (major > 1 || (major == 1 && minor >= 2));
    bool from_manager = false;
    for (Window window : top_level_windows(display, connection->root(), atoms, from_manager)) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display, window, &attrs)) continue;
        if (!from_manager && attrs.override_redirect) continue;  // menus, tooltips
        // Viewable means that the window and all its ancestors are mapped, so one inside an
        // unmapped frame is skipped too.
        if (attrs.map_state != IsViewable || minimised(display, window, atoms)) continue;
        WindowInfo info;
        info.title = window_title(display, window, atoms);
        if (text_trim(info.title).empty()) continue;
        int left = 0, top = 0;
        Window child = 0;
        // The position in `attrs` is relative to the parent, often the window manager's frame.
        // Translating the window's own origin gives root coordinates: at (4, 24) inside a
        // borderless frame at (100, 100), it is (104, 124).
        if (!XTranslateCoordinates(display, window, attrs.root, 0, 0, &left, &top, &child))
            continue;
        if (attrs.width < 50 || attrs.height < 50) continue;
        info.hwnd = static_cast<WindowHandle>(window);
        info.rect = {left, top, attrs.width, attrs.height};
        info.class_name = window_class(display, window);
        info.pid = window_pid(display, window, atoms, has_xres);
        // The first matching game in enum order wins; a window that matches none is still listed.
        for (GameId game : enum_values<GameId>()) {
            if (game_window_matches(game_info(game), info.title, info.class_name)) {
                info.game = game;
                break;
            }
        }
        out.push_back(std::move(info));
    }
    trap.check();
    return out;
}

}  // namespace quillmar::win

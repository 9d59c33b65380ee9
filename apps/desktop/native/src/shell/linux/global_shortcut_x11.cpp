// Global shortcuts as passive key grabs on the root window of GTK's X display.
//
// A grab is made four times, with and without Caps Lock and Num Lock, so that the lock
// keys do not hide a press. X reports a grab that another client holds asynchronously;
// the error trap syncs with the server, so a refusal is known before the call returns.
// Key events of the grabs come through a GDK event filter on the UI thread. While a key is
// held, its auto-repeated presses are swallowed: a hotkey fires once per press.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/shell/global_shortcut.hpp"

namespace quillmar::desktop {
namespace {

const auto& shortcut_log() {
    static const auto log = logger("quillmar_desktop::hotkeys");
    return log;
}

struct Grab {
    KeyCode code = 0;
    unsigned mods = 0;
    std::uint32_t id = 0;
};

struct Service {
    std::vector<Grab> grabs;
    std::map<KeyCode, std::uint32_t> held;  // keys pressed and not released yet
    std::uint32_t next_id = 1;
    ShortcutHandler handler;
    bool filter_installed = false;
};

Service& service() {
    static Service s;
    return s;
}

// The keysyms of kHotkeyNamedKeys, in its order.
constexpr std::array<KeySym, kHotkeyNamedKeys.size()> kNamedKeySyms = {
    XK_Return, XK_space,       XK_Tab,          XK_Escape,    XK_Up,        XK_Down,
    XK_Left,   XK_Right,       XK_BackSpace,    XK_Delete,    XK_Insert,    XK_Home,
    XK_End,    XK_Page_Up,     XK_Page_Down,    XK_Pause,     XK_Print,     XK_minus,
    XK_equal,  XK_comma,       XK_period,       XK_slash,     XK_semicolon, XK_apostrophe,
    XK_grave,  XK_bracketleft, XK_bracketright, XK_backslash,
};

KeySym keysym_of(std::string_view key) {
    if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9')))
        return static_cast<KeySym>(key[0]);  // Latin-1 keysyms equal their code points
    if (key.size() >= 2 && key[0] == 'f') {
        int n = 0;
        for (char c : key.substr(1)) n = n * 10 + (c - '0');
        return XK_F1 + static_cast<KeySym>(n - 1);
    }
    const auto named = std::ranges::find(kHotkeyNamedKeys, key);
    if (named != kHotkeyNamedKeys.end()) return kNamedKeySyms[named - kHotkeyNamedKeys.begin()];
    return NoSymbol;
}

Display* x_display() {
    GdkDisplay* display = gdk_display_get_default();
    return display && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr;
}

unsigned modifier_mask(Display* x, KeySym sym, unsigned usual) {
    const unsigned mask = XkbKeysymToModifiers(x, sym);
    return mask ? mask : usual;
}

// The lock modifiers whose state a grab ignores.
unsigned lock_mask(Display* x) {
    return LockMask | modifier_mask(x, XK_Num_Lock, Mod2Mask);
}

unsigned combo_mask(Display* x, std::uint8_t modifiers) {
    unsigned mask = 0;
    if (modifiers & mod_ctrl) mask |= ControlMask;
    if (modifiers & mod_shift) mask |= ShiftMask;
    if (modifiers & mod_alt) mask |= modifier_mask(x, XK_Alt_L, Mod1Mask);
    if (modifiers & mod_super) mask |= modifier_mask(x, XK_Super_L, Mod4Mask);
    return mask;
}

// The base mask with every combination of the lock modifiers.
std::vector<unsigned> grab_variants(Display* x, unsigned mods) {
    const unsigned num = modifier_mask(x, XK_Num_Lock, Mod2Mask);
    std::vector<unsigned> out;
    for (unsigned extra : {0u, unsigned{LockMask}, num, LockMask | num})
        if (std::ranges::find(out, mods | extra) == out.end()) out.push_back(mods | extra);
    return out;
}

void ungrab(Display* x, const Grab& grab) {
    for (unsigned mods : grab_variants(x, grab.mods))
        XUngrabKey(x, grab.code, mods, DefaultRootWindow(x));
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer) {
    return guard(
        "hotkey event",
        [&] {
            const auto* event = static_cast<const XEvent*>(native);
            if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
            const XKeyEvent& key = event->xkey;
            if (key.window != DefaultRootWindow(key.display)) return GDK_FILTER_CONTINUE;
            Service& s = service();
            const auto code = static_cast<KeyCode>(key.keycode);
            if (event->type == KeyRelease) {
                const auto held = s.held.find(code);
                if (held == s.held.end()) return GDK_FILTER_CONTINUE;
                const std::uint32_t id = held->second;
                s.held.erase(held);
                if (s.handler)
                    s.handler(id, ShortcutState::released, static_cast<std::uint32_t>(key.time));
                return GDK_FILTER_REMOVE;
            }
            const unsigned mods =
                key.state & ~lock_mask(key.display) &
                (ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask);
            const auto grab = std::ranges::find_if(
                s.grabs, [&](const Grab& g) { return g.code == code && g.mods == mods; });
            if (grab == s.grabs.end()) return GDK_FILTER_CONTINUE;
            if (!s.held.emplace(code, grab->id).second) return GDK_FILTER_REMOVE;  // key repeat
            if (s.handler)
                s.handler(grab->id, ShortcutState::pressed, static_cast<std::uint32_t>(key.time));
            return GDK_FILTER_REMOVE;
        },
        GDK_FILTER_CONTINUE);
}

}  // namespace

void global_shortcut_set_handler(ShortcutHandler handler) {
    service().handler = std::move(handler);
}

void global_shortcut_unregister_all() {
    Service& s = service();
    GdkDisplay* display = gdk_display_get_default();
    if (Display* x = x_display()) {
        gdk_x11_display_error_trap_push(display);
        for (const Grab& grab : s.grabs) ungrab(x, grab);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    s.grabs.clear();
    s.held.clear();
}

std::expected<std::uint32_t, ShortcutRefused> global_shortcut_register(const KeyCombo& combo) {
    Display* x = x_display();
    if (!x) return std::unexpected(ShortcutRefused{});
    Service& s = service();
    const KeySym sym = keysym_of(combo.key);
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x, sym);
    if (code == 0) {
        shortcut_log()->warn("no key on this keyboard for \"{}\"", combo.key);
        return std::unexpected(ShortcutRefused{});
    }
    const Grab grab{code, combo_mask(x, combo.modifiers), s.next_id};
    // Two combos on the same keys (the same text, or modifiers the keyboard maps alike):
    // the first keeps them.
    const auto held = std::ranges::find_if(
        s.grabs, [&](const Grab& g) { return g.code == code && g.mods == grab.mods; });
    if (held != s.grabs.end())
        return std::unexpected(ShortcutRefused{ShortcutRefusal::this_program, held->id});

    GdkDisplay* display = gdk_display_get_default();
    if (!s.filter_installed) {
        gdk_window_add_filter(nullptr, &on_x_event, nullptr);
        s.filter_installed = true;
    }
    gdk_x11_display_error_trap_push(display);
    for (unsigned mods : grab_variants(x, grab.mods))
        XGrabKey(x, code, mods, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
    if (gdk_x11_display_error_trap_pop(display) != 0) {
        // Another client holds at least one variant; let go of those this call got.
        gdk_x11_display_error_trap_push(display);
        ungrab(x, grab);
        gdk_x11_display_error_trap_pop_ignored(display);
        return std::unexpected(ShortcutRefused{ShortcutRefusal::other_program});
    }
    s.grabs.push_back(grab);
    ++s.next_id;
    return grab.id;
}

}  // namespace quillmar::desktop

// Window requests on GTK 3 under X11. The shell's windows are found among the toolkit's
// top-level windows by the title their context gives them. GTK positions and sizes are
// logical pixels: physical pixels divided by the window's scale factor.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

// clang-format off
// Before the X11 headers, whose macros (Status, None) would break these.
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "shell/native_window.hpp"
#include "window_size_gtk.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/extensions/shape.h>  // after Xlib, which gdkx.h brings
// clang-format on

namespace quillmar::desktop {
namespace {

const auto& shell_log() {
    static const auto log = logger("quillmar_desktop::shell");
    return log;
}

GtkWindow* find_window(const Shell& shell, std::string_view label) {
    const WindowSpec* spec = shell.context().window(label);
    if (!spec) return nullptr;
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !found; it = it->next) {
        auto* window = GTK_WINDOW(it->data);
        const char* title = gtk_window_get_title(window);
        if (title && spec->title == title) found = window;
    }
    g_list_free(all);
    return found;
}

// The window's X window, created first when the window was never shown.
GdkWindow* realized_x11_window(GtkWindow* window) {
    gtk_widget_realize(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk && GDK_IS_X11_WINDOW(gdk) ? gdk : nullptr;
}

int scale_of(GtkWindow* window) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// Physical to logical, rounding toward minus infinity so that negative positions keep
// their side of the monitor edge.
gint to_logical(std::int64_t physical, int scale) {
    return static_cast<gint>(std::floor(static_cast<double>(physical) / scale));
}

PhysicalRect to_physical(const GdkRectangle& r, int scale) {
    return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// The child of the root window that holds `window`: the window itself, or its frame.
Window root_child_of(Display* x, Window window) {
    for (int depth = 0; depth < 16; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, window, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root || parent == 0) return window;
        window = parent;
    }
    return window;
}

// Window managers that do not carry a window's input shape over to the frame they put it in
// (openbox, icewm) would take the clicks that pass through the window on that frame: the
// frame gets the same input shape, empty or none. A frame comes with each mapping.
void frame_click_through(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    const bool through = g_object_get_data(G_OBJECT(window), "quillmar-click-through") != nullptr;
    GdkDisplay* display = gdk_window_get_display(gdk);
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    const Window own = GDK_WINDOW_XID(gdk);
    if (const Window frame = root_child_of(x, own); frame != 0 && frame != own) {
        if (through)
            XShapeCombineRectangles(x, frame, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
        else
            XShapeCombineMask(x, frame, ShapeInput, 0, 0, 0, ShapeSet);
    }
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace

bool native_window_set_position(Shell& shell, std::string_view label, PhysicalPoint at) {
    GtkWindow* window = find_window(shell, label);
    if (!window) return false;
    const int scale = scale_of(window);
    gtk_window_move(window, to_logical(at.x, scale), to_logical(at.y, scale));
    return true;
}

bool native_window_set_size(Shell& shell, std::string_view label, std::uint32_t width,
                            std::uint32_t height) {
    GtkWindow* window = find_window(shell, label);
    if (!window) return false;
    const int scale = scale_of(window);
    const gint w = std::max(1, to_logical(width, scale));
    const gint h = std::max(1, to_logical(height, scale));
    if (!shell.context().window(label)->resizable) hold_window_size(window, w, h);
    gtk_window_resize(window, w, h);
    return true;
}

std::optional<PhysicalRect> native_window_outer_rect(const Shell& shell, std::string_view label) {
    GtkWindow* window = find_window(shell, label);
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return std::nullopt;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return to_physical(frame, scale_of(window));
}

bool native_window_center(Shell& shell, std::string_view label) {
    GtkWindow* window = find_window(shell, label);
    GdkDisplay* display = gdk_display_get_default();
    if (!window || !display) return false;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return false;
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    gint width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    gtk_window_move(window, work.x + (work.width - width) / 2, work.y + (work.height - height) / 2);
    return true;
}

bool native_window_present(Shell& shell, std::string_view label, std::uint32_t event_time) {
    GtkWindow* window = find_window(shell, label);
    if (!window) return false;
    gtk_window_present_with_time(window, event_time == 0 ? GDK_CURRENT_TIME : event_time);
    return true;
}

bool native_window_set_click_through(Shell& shell, std::string_view label, bool through) {
    GtkWindow* window = find_window(shell, label);
    if (!window) return false;
    // GTK keeps the shape and applies it again whenever the window is realized.
    if (through) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), empty);
        cairo_region_destroy(empty);
    } else {
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nullptr);
    }
    g_object_set_data(G_OBJECT(window), "quillmar-click-through", through ? window : nullptr);
    if (!g_object_get_data(G_OBJECT(window), "quillmar-frame-watch")) {
        g_object_set_data(G_OBJECT(window), "quillmar-frame-watch", window);
        g_signal_connect(window, "map-event",
                         G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                             guard("window mapped", [&] { frame_click_through(GTK_WINDOW(widget)); });
                             return FALSE;
                         }),
                         nullptr);
    }
    frame_click_through(window);
    return true;
}

bool native_window_set_no_activate(Shell& shell, std::string_view label) {
    GtkWindow* window = find_window(shell, label);
    if (!window) return false;
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    return true;
}

bool native_window_assert_topmost(Shell& shell, std::string_view label) {
    GtkWindow* window = find_window(shell, label);
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (!gdk) return false;
    gtk_window_set_keep_above(window, TRUE);
    gdk_window_raise(gdk);
    return true;
}

bool native_window_set_owner(Shell& shell, std::string_view label, std::uint64_t owner) {
    // Set on the X window itself (the toolkit takes only its own windows as owners), which is
    // created first when it was never shown: the window manager reads it when the window is
    // mapped, and again whenever it changes. The owner must be one it manages by then.
    GtkWindow* window = find_window(shell, label);
    GdkWindow* gdk = window ? realized_x11_window(window) : nullptr;
    if (!gdk) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    const Window xid = GDK_WINDOW_XID(gdk);
    if (owner != 0)
        XSetTransientForHint(display, xid, static_cast<Window>(owner));
    else
        XDeleteProperty(display, xid, XInternAtom(display, "WM_TRANSIENT_FOR", False));
    return true;
}

bool native_window_set_shape(Shell& shell, std::string_view label,
                             std::optional<std::span<const PageRect>> rects) {
    GtkWindow* window = find_window(shell, label);
    if (!window) return false;
    // Set on the X window itself: GDK would keep the shape as the window's painting clip too,
    // and it does not pass an empty region on to a window that has a shape already. The
    // window is created first when it was never shown; X keeps the shape while it is unmapped.
    gtk_widget_realize(GTK_WIDGET(window));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    // Asked once: the program has one display. Without the extension Xlib would only print
    // its complaint at every request.
    static const bool has_shape = [display] {
        int event_base = 0, error_base = 0;
        const bool present = XShapeQueryExtension(display, &event_base, &error_base) != 0;
        if (!present)
            shell_log()->warn("the X server has no Shape extension: see-through windows stay "
                              "whole without a compositing manager");
        return present;
    }();
    if (!has_shape) return false;
    const Window xid = GDK_WINDOW_XID(gdk);
    if (!rects) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, 0, ShapeSet);
        XFlush(display);
        return true;
    }
    // What a shape takes: 16-bit positions and sizes.
    constexpr PhysicalRect kShapeRange{-32768, -32768, 65535, 65535};
    const int scale = scale_of(window);
    std::vector<XRectangle> boxes;
    for (const PageRect& r : *rects)
        for (const PhysicalRect& p : page_rect_pixels(r, scale, kShapeRange))
            boxes.push_back({static_cast<short>(p.x), static_cast<short>(p.y),
                             static_cast<unsigned short>(p.width),
                             static_cast<unsigned short>(p.height)});
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, boxes.data(),
                            static_cast<int>(boxes.size()), ShapeSet, Unsorted);
    // Sent now: the page paints what the shape no longer holds once it is answered.
    XFlush(display);
    // What the page drew before the shape took it in was cut away, and GDK, which does not
    // know of this shape, takes no exposure for it: the window is drawn again.
    gtk_widget_queue_draw(GTK_WIDGET(window));
    return true;
}

bool native_compositing() {
    GdkScreen* screen = gdk_screen_get_default();
    return screen && gdk_screen_is_composited(screen);
}

// GDK follows the owner of the screen's compositing selection itself (through XFixes) and
// tells of a change with "composited-changed".
void native_on_compositing_change(void (*changed)()) {
    static std::atomic<void (*)()> listener{nullptr};
    static bool connected = false;
    listener = changed;
    GdkScreen* screen = gdk_screen_get_default();
    if (connected || !screen) return;
    connected = true;
    g_signal_connect(screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer) {
                         guard("compositing change", [] {
                             if (const auto call = listener.load()) call();
                         });
                     }),
                     nullptr);
}

void native_window_on_focus_lost(Shell& shell, std::string_view label,
                                 std::function<void()> on_focus_lost) {
    GtkWindow* window = find_window(shell, label);
    if (!window) return;
    g_signal_connect_data(
        window, "focus-out-event",
        G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            guard("window focus lost", *static_cast<std::function<void()>*>(data));
            return FALSE;
        }),
        new std::function<void()>(std::move(on_focus_lost)),
        [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
        GConnectFlags(0));
}

std::optional<std::vector<MonitorInfo>> native_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    std::vector<MonitorInfo> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        GdkRectangle area{}, work{};
        gdk_monitor_get_geometry(monitor, &area);
        gdk_monitor_get_workarea(monitor, &work);
        out.push_back({.area = to_physical(area, scale),
                       .work_area = to_physical(work, scale),
                       .scale = static_cast<double>(scale),
                       .primary = gdk_monitor_is_primary(monitor) != FALSE});
    }
    return out;
}

std::optional<PhysicalRect> native_foreign_window_rect(std::uint64_t handle) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || handle == 0) return std::nullopt;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const auto window = static_cast<Window>(handle);
    // A window that went away between finding and reading it is an X error, not a crash.
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attrs{};
    int left = 0, top = 0;
    Window child = 0;
    const bool read = XGetWindowAttributes(x, window, &attrs) != 0 &&
                      XTranslateCoordinates(x, window, attrs.root, 0, 0, &left, &top, &child) != 0;
    if (gdk_x11_display_error_trap_pop(display) != 0 || !read) return std::nullopt;
    return PhysicalRect{left, top, attrs.width, attrs.height};
}

namespace {

// The one stacking watch.
struct StackingWatch {
    std::function<void()> restacked;
    guint pending = 0;      // the source that calls `restacked` once the burst is over
    bool selected = false;  // whether the watch added the root window's substructure events
    // The top-level windows mapped, moved or restacked since the last look at the stacking;
    // past `kMovedMax` of them, any window counts as moved.
    std::vector<Window> moved;
    bool moved_all = false;
};
constexpr std::size_t kMovedMax = 64;

StackingWatch& stacking_watch() {
    static StackingWatch watch;
    return watch;
}

// A burst of restacking (a window mapped, raised and moved by its window manager) is
// answered once, this long after its first event.
constexpr guint kRestackSettleMs = 50;

GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer) {
    const auto* event = static_cast<XEvent*>(native);
    const bool restacked = (event->type == ConfigureNotify && !event->xconfigure.override_redirect) ||
                           (event->type == MapNotify && !event->xmap.override_redirect);
    StackingWatch& watch = stacking_watch();
    if (!restacked || !watch.restacked) return GDK_FILTER_CONTINUE;
    if (watch.moved.size() < kMovedMax)
        watch.moved.push_back(event->type == ConfigureNotify ? event->xconfigure.window
                                                             : event->xmap.window);
    else
        watch.moved_all = true;
    if (watch.pending) return GDK_FILTER_CONTINUE;
    watch.pending = g_timeout_add(
        kRestackSettleMs,
        [](gpointer) -> gboolean {
            StackingWatch& w = stacking_watch();
            w.pending = 0;
            if (w.restacked) guard("window restacked", w.restacked);
            return G_SOURCE_REMOVE;
        },
        nullptr);
    return GDK_FILTER_CONTINUE;
}

}  // namespace

void native_window_watch_stacking(std::function<void()> restacked) {
    StackingWatch& watch = stacking_watch();
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root =
        display && GDK_IS_X11_DISPLAY(display) ? gdk_get_default_root_window() : nullptr;
    if (!root) return;
    const bool was = static_cast<bool>(watch.restacked);
    watch.restacked = std::move(restacked);
    if (watch.restacked && !was) {
        const GdkEventMask events = gdk_window_get_events(root);
        watch.selected = !(events & GDK_SUBSTRUCTURE_MASK);
        if (watch.selected) gdk_window_set_events(root, GdkEventMask(events | GDK_SUBSTRUCTURE_MASK));
        gdk_window_add_filter(root, &on_root_event, nullptr);
    } else if (!watch.restacked && was) {
        gdk_window_remove_filter(root, &on_root_event, nullptr);
        if (watch.selected)
            gdk_window_set_events(root, GdkEventMask(gdk_window_get_events(root) & ~GDK_SUBSTRUCTURE_MASK));
        watch.selected = false;
        if (watch.pending) g_source_remove(watch.pending);
        watch.pending = 0;
        watch.moved.clear();
        watch.moved_all = false;
    }
}

std::optional<StackingLook> native_window_stacking(Shell& shell, std::string_view label) {
    GtkWindow* window = find_window(shell, label);
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    GdkDisplay* display = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !display) return std::nullopt;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    gdk_x11_display_error_trap_push(display);
    std::optional<StackingLook> look;
    const Window own = root_child_of(x, GDK_WINDOW_XID(gdk));
    XWindowAttributes own_attrs{};
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (own && XGetWindowAttributes(x, own, &own_attrs) && own_attrs.map_state == IsViewable &&
        XQueryTree(x, GDK_WINDOW_XID(gdk_get_default_root_window()), &root, &parent, &children,
                   &count)) {
        const auto overlaps = [&](const XWindowAttributes& a) {
            const int aw = a.width + 2 * a.border_width, ah = a.height + 2 * a.border_width;
            const int ow = own_attrs.width + 2 * own_attrs.border_width;
            const int oh = own_attrs.height + 2 * own_attrs.border_width;
            return a.x < own_attrs.x + ow && own_attrs.x < a.x + aw && a.y < own_attrs.y + oh &&
                   own_attrs.y < a.y + ah;
        };
        // Bottom to top: what comes after the window's own place is above it. Windows that
        // show nothing (input-only ones, such as a window manager's screen edges) stand for
        // no covering.
        look.emplace();
        std::uint64_t order = 14695981039346656037ull;  // FNV-1a over the shown windows' ids
        const auto mix = [&](Window w) {
            for (int shift = 0; shift < 64; shift += 8) {
                order ^= (static_cast<std::uint64_t>(w) >> shift) & 0xff;
                order *= 1099511628211ull;
            }
        };
        bool above = false;
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == own) {
                above = true;
                mix(own);
                continue;
            }
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(x, children[i], &attrs) || attrs.map_state != IsViewable ||
                attrs.override_redirect || attrs.c_class == InputOnly)
                continue;
            mix(children[i]);
            if (above && overlaps(attrs)) look->covered = true;
        }
        look->order = order;
        StackingWatch& watch = stacking_watch();
        look->moved = watch.moved_all || std::ranges::find(watch.moved, own) != watch.moved.end();
        watch.moved.clear();
        watch.moved_all = false;
    }
    if (children) XFree(children);
    gdk_x11_display_error_trap_pop_ignored(display);
    return look;
}

}  // namespace quillmar::desktop

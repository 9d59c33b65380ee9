// The size of a shell window that the user cannot resize. GTK gives a window it is told is
// not resizable the natural size of its content, and a web view's natural height is the
// height of its page's content: such a window would grow with its page. So the shell's
// windows all stay resizable for GTK, and a window of fixed size is held at its size by
// equal minimum and maximum size hints, which the window manager honours as well.
#pragma once

#include <gtk/gtk.h>

namespace quillmar::desktop {

inline void hold_window_size(GtkWindow* window, gint width, gint height) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

}  // namespace quillmar::desktop

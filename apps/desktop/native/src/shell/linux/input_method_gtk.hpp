// The input-method context of the shell's web views.
//
// The web engine's own context hands the toolkit's input method the web view's own window.
// The X Input Method (which GTK picks by itself in Chinese, Japanese, Korean and Thai
// locales) needs an X window for it and so turns that window into a native child window,
// and GTK 3 stops drawing a web view whose window is native: the window keeps showing its
// last picture, or a blank area once it has been covered. This context drives the same
// toolkit input method (whichever GTK chooses: XIM, IBus, Fcitx, the simple one) with the
// view's top-level window, which already is a native window, and passes what the input
// method does on to the engine.
#pragma once

#include <webkit2/webkit2.h>

namespace quillmar::desktop {

// A new input-method context for `view` (full reference), to give to
// webkit_web_view_set_input_method_context; it follows the view's top-level window. It
// drives `im` (full reference) when given, else the input method GTK picks for the user's
// settings and locale.
WebKitInputMethodContext* toplevel_input_method_new(WebKitWebView* view, GtkIMContext* im = nullptr);

}  // namespace quillmar::desktop

#include "input_method_gtk.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <gtk/gtk.h>

namespace quillmar::desktop {
namespace {

struct ToplevelInputMethod {
    WebKitInputMethodContext parent;
    // The toolkit's input method, as the user's settings and locale choose it.
    GtkIMContext* im;
    // The view (a weak pointer: the view holds this context) and the window the input
    // method was last given (the view's top-level window once it is realized).
    GtkWidget* view;
    GdkWindow* client;
    // The text around the caret as the engine last told it, for an input method that asks.
    gchar* surrounding;
    gint surrounding_length;
    gint surrounding_cursor;
};

struct ToplevelInputMethodClass {
    WebKitInputMethodContextClass parent_class;
};

G_DEFINE_TYPE(ToplevelInputMethod, toplevel_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

ToplevelInputMethod* self_of(gpointer context) {
    return reinterpret_cast<ToplevelInputMethod*>(context);
}

// Gives the input method the view's top-level window, whenever that changes (first
// realized, realized again after being shown anew, or gone).
void follow_toplevel(ToplevelInputMethod* self) {
    GdkWindow* window = nullptr;
    if (self->view) {
        GtkWidget* top = gtk_widget_get_toplevel(self->view);
        if (gtk_widget_is_toplevel(top)) window = gtk_widget_get_window(top);
    }
    if (window == self->client) return;
    self->client = window;
    gtk_im_context_set_client_window(self->im, window);
}

void drop_client(ToplevelInputMethod* self) {
    if (!self->client) return;
    self->client = nullptr;
    gtk_im_context_set_client_window(self->im, nullptr);
}

// ---- what the input method does, passed on to the engine ----

void on_preedit_start(GtkIMContext*, gpointer self) {
    g_signal_emit_by_name(self, "preedit-started");
}

// The engine keeps the clauses of every pre-edit it was given since the composition started,
// and takes a pre-edit whose text did not change (the caret or the marked clause moved) as no
// change at all. Announced as a new start first, each pre-edit is taken whole, as it is now.
// An empty one (the composition cancelled) is not: the engine would take it as nothing to
// clear.
void on_preedit_changed(GtkIMContext* im, gpointer self) {
    gchar* text = nullptr;
    gtk_im_context_get_preedit_string(im, &text, nullptr, nullptr);
    if (text && *text) g_signal_emit_by_name(self, "preedit-started");
    g_free(text);
    g_signal_emit_by_name(self, "preedit-changed");
}

void on_preedit_end(GtkIMContext*, gpointer self) {
    g_signal_emit_by_name(self, "preedit-finished");
}

void on_commit(GtkIMContext*, const gchar* text, gpointer self) {
    g_signal_emit_by_name(self, "committed", text);
}

gboolean on_delete_surrounding(GtkIMContext*, gint offset, gint n_chars, gpointer self) {
    g_signal_emit_by_name(self, "delete-surrounding", offset, static_cast<guint>(n_chars));
    return TRUE;
}

gboolean on_retrieve_surrounding(GtkIMContext* im, gpointer data) {
    ToplevelInputMethod* self = self_of(data);
    if (!self->surrounding) return FALSE;
    gtk_im_context_set_surrounding(im, self->surrounding, self->surrounding_length,
                                   self->surrounding_cursor);
    return TRUE;
}

// ---- what the engine tells the input method ----

// The character offset of byte `index` of `text` (`length` bytes).
guint char_offset(const gchar* text, gint length, gint index) {
    return static_cast<guint>(g_utf8_pointer_to_offset(text, text + std::clamp(index, 0, length)));
}

// The marked stretches of the pre-edit text (those the input method underlines or
// highlights, such as the clause being converted) as the engine's underlines; the whole
// text when the input method marks none.
GList* preedit_underlines(const gchar* text, PangoAttrList* attrs) {
    const auto length = static_cast<gint>(std::strlen(text));
    if (length == 0) return nullptr;
    GList* underlines = nullptr;
    if (attrs) {
        PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
        do {
            gint start = 0, end = 0;
            pango_attr_iterator_range(it, &start, &end);
            const auto* underline =
                reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE));
            const bool marked = (underline && underline->value != PANGO_UNDERLINE_NONE) ||
                                pango_attr_iterator_get(it, PANGO_ATTR_BACKGROUND);
            if (marked && start < length && start < end)
                underlines = g_list_append(underlines, webkit_input_method_underline_new(
                                                           char_offset(text, length, start),
                                                           char_offset(text, length, end)));
        } while (pango_attr_iterator_next(it));
        pango_attr_iterator_destroy(it);
    }
    if (!underlines)
        underlines = g_list_append(nullptr, webkit_input_method_underline_new(
                                                0, char_offset(text, length, length)));
    return underlines;
}

void get_preedit(WebKitInputMethodContext* context, gchar** text, GList** underlines,
                 guint* cursor_offset) {
    gchar* preedit = nullptr;
    PangoAttrList* attrs = nullptr;
    gint cursor = 0;
    gtk_im_context_get_preedit_string(self_of(context)->im, &preedit, &attrs, &cursor);
    if (underlines) *underlines = preedit_underlines(preedit, attrs);
    if (cursor_offset) *cursor_offset = static_cast<guint>(std::max(cursor, 0));
    if (text) *text = std::exchange(preedit, nullptr);
    g_free(preedit);
    if (attrs) pango_attr_list_unref(attrs);
}

void set_enable_preedit(WebKitInputMethodContext* context, gboolean enabled) {
    gtk_im_context_set_use_preedit(self_of(context)->im, enabled);
}

gboolean filter_key_event(WebKitInputMethodContext* context, GdkEventKey* event) {
    ToplevelInputMethod* self = self_of(context);
    follow_toplevel(self);
    return gtk_im_context_filter_keypress(self->im, event);
}

void notify_focus_in(WebKitInputMethodContext* context) {
    ToplevelInputMethod* self = self_of(context);
    follow_toplevel(self);
    gtk_im_context_focus_in(self->im);
}

void notify_focus_out(WebKitInputMethodContext* context) {
    gtk_im_context_focus_out(self_of(context)->im);
}

// The engine gives the caret in the view's coordinates moved by the view's allocation (where
// it lies in its parent); the input method takes it in its window's, the top level's.
void notify_cursor_area(WebKitInputMethodContext* context, int x, int y, int width, int height) {
    ToplevelInputMethod* self = self_of(context);
    follow_toplevel(self);
    if (!self->client) return;
    GtkAllocation allocation;
    gtk_widget_get_allocation(self->view, &allocation);
    GdkRectangle area{x, y, width, height};
    GtkWidget* top = gtk_widget_get_toplevel(self->view);
    if (!gtk_widget_translate_coordinates(self->view, top, x - allocation.x, y - allocation.y,
                                          &area.x, &area.y))
        return;
    gtk_im_context_set_cursor_location(self->im, &area);
}

void notify_surrounding(WebKitInputMethodContext* context, const gchar* text, guint length,
                        guint cursor_index, guint) {
    ToplevelInputMethod* self = self_of(context);
    g_free(self->surrounding);
    self->surrounding = g_strndup(text, length);
    self->surrounding_length = static_cast<gint>(std::strlen(self->surrounding));
    self->surrounding_cursor =
        std::min(static_cast<gint>(cursor_index), self->surrounding_length);
    gtk_im_context_set_surrounding(self->im, self->surrounding, self->surrounding_length,
                                   self->surrounding_cursor);
}

void reset(WebKitInputMethodContext* context) {
    gtk_im_context_reset(self_of(context)->im);
}

// What the focused field expects (a password, a number, ...), told to the input method as
// well: an input method keeps out of a password field.
GtkInputPurpose gtk_purpose(WebKitInputPurpose purpose) {
    switch (purpose) {
    case WEBKIT_INPUT_PURPOSE_FREE_FORM: return GTK_INPUT_PURPOSE_FREE_FORM;
    case WEBKIT_INPUT_PURPOSE_DIGITS: return GTK_INPUT_PURPOSE_DIGITS;
    case WEBKIT_INPUT_PURPOSE_NUMBER: return GTK_INPUT_PURPOSE_NUMBER;
    case WEBKIT_INPUT_PURPOSE_PHONE: return GTK_INPUT_PURPOSE_PHONE;
    case WEBKIT_INPUT_PURPOSE_URL: return GTK_INPUT_PURPOSE_URL;
    case WEBKIT_INPUT_PURPOSE_EMAIL: return GTK_INPUT_PURPOSE_EMAIL;
    case WEBKIT_INPUT_PURPOSE_PASSWORD: return GTK_INPUT_PURPOSE_PASSWORD;
    }
    return GTK_INPUT_PURPOSE_FREE_FORM;
}

GtkInputHints gtk_hints(WebKitInputHints hints) {
    static constexpr std::pair<int, int> kHints[] = {
        {WEBKIT_INPUT_HINT_SPELLCHECK, GTK_INPUT_HINT_SPELLCHECK},
        {WEBKIT_INPUT_HINT_LOWERCASE, GTK_INPUT_HINT_LOWERCASE},
        {WEBKIT_INPUT_HINT_UPPERCASE_CHARS, GTK_INPUT_HINT_UPPERCASE_CHARS},
        {WEBKIT_INPUT_HINT_UPPERCASE_WORDS, GTK_INPUT_HINT_UPPERCASE_WORDS},
        {WEBKIT_INPUT_HINT_UPPERCASE_SENTENCES, GTK_INPUT_HINT_UPPERCASE_SENTENCES},
        {WEBKIT_INPUT_HINT_INHIBIT_OSK, GTK_INPUT_HINT_INHIBIT_OSK},
    };
    int out = GTK_INPUT_HINT_NONE;
    for (const auto& [webkit, gtk] : kHints)
        if (hints & webkit) out |= gtk;
    return static_cast<GtkInputHints>(out);
}

void on_field_kind_changed(GObject* object, GParamSpec*, gpointer) {
    auto* context = WEBKIT_INPUT_METHOD_CONTEXT(object);
    g_object_set(self_of(context)->im, "input-purpose",
                 gtk_purpose(webkit_input_method_context_get_input_purpose(context)), "input-hints",
                 gtk_hints(webkit_input_method_context_get_input_hints(context)), nullptr);
}

void on_view_unrealize(GtkWidget*, gpointer self) {
    drop_client(self_of(self));
}

// ---- the type ----

void toplevel_input_method_init(ToplevelInputMethod* self) {
    g_signal_connect(self, "notify::input-purpose", G_CALLBACK(&on_field_kind_changed), nullptr);
    g_signal_connect(self, "notify::input-hints", G_CALLBACK(&on_field_kind_changed), nullptr);
}

void drive(ToplevelInputMethod* self, GtkIMContext* im) {
    self->im = im;
    g_signal_connect(im, "preedit-start", G_CALLBACK(&on_preedit_start), self);
    g_signal_connect(im, "preedit-changed", G_CALLBACK(&on_preedit_changed), self);
    g_signal_connect(im, "preedit-end", G_CALLBACK(&on_preedit_end), self);
    g_signal_connect(im, "commit", G_CALLBACK(&on_commit), self);
    g_signal_connect(im, "delete-surrounding", G_CALLBACK(&on_delete_surrounding), self);
    g_signal_connect(im, "retrieve-surrounding", G_CALLBACK(&on_retrieve_surrounding), self);
}

void toplevel_input_method_dispose(GObject* object) {
    ToplevelInputMethod* self = self_of(object);
    if (self->im) {
        drop_client(self);
        g_signal_handlers_disconnect_by_data(self->im, self);
        g_clear_object(&self->im);
    }
    if (self->view) {
        g_signal_handlers_disconnect_by_data(self->view, self);
        g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
        self->view = nullptr;
    }
    G_OBJECT_CLASS(toplevel_input_method_parent_class)->dispose(object);
}

void toplevel_input_method_finalize(GObject* object) {
    g_free(self_of(object)->surrounding);
    G_OBJECT_CLASS(toplevel_input_method_parent_class)->finalize(object);
}

void toplevel_input_method_class_init(ToplevelInputMethodClass* klass) {
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->dispose = &toplevel_input_method_dispose;
    object->finalize = &toplevel_input_method_finalize;
    WebKitInputMethodContextClass* context = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(klass);
    context->set_enable_preedit = &set_enable_preedit;
    context->get_preedit = &get_preedit;
    context->filter_key_event = &filter_key_event;
    context->notify_focus_in = &notify_focus_in;
    context->notify_focus_out = &notify_focus_out;
    context->notify_cursor_area = &notify_cursor_area;
    context->notify_surrounding = &notify_surrounding;
    context->reset = &reset;
}

}  // namespace

WebKitInputMethodContext* toplevel_input_method_new(WebKitWebView* view, GtkIMContext* im) {
    auto* self = static_cast<ToplevelInputMethod*>(g_object_new(toplevel_input_method_get_type(), nullptr));
    drive(self, im ? im : gtk_im_multicontext_new());
    self->view = GTK_WIDGET(view);
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
    g_signal_connect(view, "unrealize", G_CALLBACK(&on_view_unrealize), self);
    return WEBKIT_INPUT_METHOD_CONTEXT(self);
}

}  // namespace quillmar::desktop

// The shell's input-method context between an input method and a web view's text field.
// No input method here shows a pre-edit (Xlib's own XIM commits every key as it comes), so a
// stand-in plays one: it composes, commits, asks for the text around the caret and deletes
// some of it, with known values, and records what the context tells it. What the input
// method does must reach the field (its value, its caret, the clauses underlined while it
// composes); what the field holds must reach the input method.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../apps/desktop/native/src/shell/linux/input_method_gtk.hpp"
#include "web_view_probe.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// ---- the stand-in input method ----

struct StandInIM {
    GtkIMContext parent;
    // What it composes, for the engine to read.
    gchar* preedit;
    PangoAttrList* attrs;
    gint cursor;
    // What it was told.
    gchar* surrounding;
    gint surrounding_cursor;
    GdkWindow* client;
    GdkRectangle area;
    gboolean focused;
};

struct StandInIMClass {
    GtkIMContextClass parent_class;
};

G_DEFINE_TYPE(StandInIM, stand_in_im, GTK_TYPE_IM_CONTEXT)

StandInIM* stand_in(GtkIMContext* im) {
    return reinterpret_cast<StandInIM*>(im);
}

void stand_in_get_preedit(GtkIMContext* im, gchar** text, PangoAttrList** attrs, gint* cursor) {
    StandInIM* self = stand_in(im);
    if (text) *text = g_strdup(self->preedit);
    if (attrs) *attrs = self->attrs ? pango_attr_list_ref(self->attrs) : pango_attr_list_new();
    if (cursor) *cursor = self->cursor;
}

// Kept for the test, and passed on to GTK's own keeping, which answers an input method's
// gtk_im_context_get_surrounding.
void stand_in_set_surrounding(GtkIMContext* im, const gchar* text, gint length, gint cursor) {
    StandInIM* self = stand_in(im);
    g_free(self->surrounding);
    self->surrounding = length < 0 ? g_strdup(text) : g_strndup(text, length);
    self->surrounding_cursor = cursor;
    GTK_IM_CONTEXT_CLASS(stand_in_im_parent_class)->set_surrounding(im, text, length, cursor);
}

void stand_in_set_client_window(GtkIMContext* im, GdkWindow* window) {
    stand_in(im)->client = window;
}

void stand_in_set_cursor_location(GtkIMContext* im, GdkRectangle* area) {
    stand_in(im)->area = *area;
}

void stand_in_focus_in(GtkIMContext* im) {
    stand_in(im)->focused = TRUE;
}

void stand_in_focus_out(GtkIMContext* im) {
    stand_in(im)->focused = FALSE;
}

void stand_in_im_init(StandInIM* self) {
    self->preedit = g_strdup("");
}

void stand_in_finalize(GObject* object) {
    StandInIM* self = reinterpret_cast<StandInIM*>(object);
    g_free(self->preedit);
    if (self->attrs) pango_attr_list_unref(self->attrs);
    g_free(self->surrounding);
    G_OBJECT_CLASS(stand_in_im_parent_class)->finalize(object);
}

void stand_in_im_class_init(StandInIMClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = &stand_in_finalize;
    GtkIMContextClass* im = GTK_IM_CONTEXT_CLASS(klass);
    im->get_preedit_string = &stand_in_get_preedit;
    im->set_surrounding = &stand_in_set_surrounding;
    im->set_client_window = &stand_in_set_client_window;
    im->set_cursor_location = &stand_in_set_cursor_location;
    im->focus_in = &stand_in_focus_in;
    im->focus_out = &stand_in_focus_out;
}

// The pre-edit the stand-in shows from now on (`attrs` taken over), announced as a change.
void compose(StandInIM* im, const char* text, PangoAttrList* attrs, gint cursor) {
    g_free(im->preedit);
    im->preedit = g_strdup(text);
    if (im->attrs) pango_attr_list_unref(im->attrs);
    im->attrs = attrs;
    im->cursor = cursor;
    g_signal_emit_by_name(im, "preedit-changed");
}

// ---- a web view with a text field, in a window beside a band ----

// The view lies this far from the top-level window's left and top edges, so that where the
// caret is in the view and in the window differ.
constexpr int kBand = 60;

constexpr const char* kPage = R"(<!doctype html><meta charset="utf-8">
<style>
  body { margin: 0; background: #fff; }
  #field { margin: 20px; padding: 4px 8px; border: 1px solid #888; width: 560px;
           font: 40px "DejaVu Sans"; color: #000; background: #fff; caret-color: transparent;
           outline: none; }
</style>
<input id="field">
<script>
  // The compositions as they ended, with the text they left.
  window.ended = [];
  document.querySelector('#field').addEventListener('compositionend', (e) => ended.push(e.data));
</script>)";

class InputMethodContext : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 400);
        GtkWidget* grid = gtk_grid_new();
        GtkWidget* band = gtk_drawing_area_new();
        gtk_widget_set_size_request(band, kBand, kBand);
        web_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_widget_set_hexpand(GTK_WIDGET(web_), TRUE);
        gtk_widget_set_vexpand(GTK_WIDGET(web_), TRUE);
        gtk_grid_attach(GTK_GRID(grid), band, 0, 0, 1, 1);
        gtk_grid_attach(GTK_GRID(grid), GTK_WIDGET(web_), 1, 1, 1, 1);
        gtk_container_add(GTK_CONTAINER(window_), grid);

        im_ = static_cast<StandInIM*>(g_object_new(stand_in_im_get_type(), nullptr));
        WebKitInputMethodContext* context =
            toplevel_input_method_new(web_, GTK_IM_CONTEXT(g_object_ref(im_)));
        webkit_web_view_set_input_method_context(web_, context);
        g_object_unref(context);

        webkit_web_view_load_html(web_, kPage, "http://localhost/");
        gtk_widget_show_all(window_);
        ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(window_); }, 15s));
        ASSERT_TRUE(page_until(
            web_, "document.readyState === 'complete' && !!document.querySelector('#field')"));

        // The field takes the keyboard: the window has the X focus, the view GTK's, the
        // field the page's; the input method then hears of it.
        GdkWindow* top = gtk_widget_get_window(window_);
        Display* display = GDK_WINDOW_XDISPLAY(top);
        XSetInputFocus(display, GDK_WINDOW_XID(top), RevertToParent, CurrentTime);
        XSync(display, False);
        gtk_widget_grab_focus(GTK_WIDGET(web_));
        ASSERT_TRUE(page_until(web_,
                               "(document.querySelector('#field').focus(),"
                               " document.activeElement.id === 'field')"));
        ASSERT_TRUE(pump_until([&] { return im_->focused == TRUE; }, 15s))
            << "the input method never heard that the field has the focus";
    }

    void TearDown() override {
        if (window_) gtk_widget_destroy(window_);
        pump_for(50ms);
        if (im_) g_object_unref(im_);
    }

    // The field's value and caret (where its selection starts: while composing, the engine
    // selects the character after the caret) as [value, caret].
    nlohmann::json field() {
        return page_value(web_,
                          "(() => { const f = document.querySelector('#field');"
                          " return [f.value, f.selectionStart]; })()");
    }
    bool field_shows(const std::string& value, int caret) {
        const nlohmann::json want = {value, caret};
        return pump_until([&] { return field() == want; }, 15s);
    }

    // The input method is told the text around the caret, with the caret as a byte index.
    bool told_surrounding(const std::string& text, int cursor) {
        return pump_until(
            [&] {
                return im_->surrounding && text == im_->surrounding &&
                       im_->surrounding_cursor == cursor;
            },
            15s);
    }

    GtkWidget* window_ = nullptr;
    WebKitWebView* web_ = nullptr;
    StandInIM* im_ = nullptr;
};

// ---- pixels ----

// The view's picture as the engine paints it now.
cairo_surface_t* snapshot(WebKitWebView* web) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    };
    auto* shot = new Shot;
    webkit_web_view_get_snapshot(
        web, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Shot*>(data);
            out->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            out->done = true;
        },
        shot);
    if (!pump_until([&] { return shot->done; }, 30s)) return nullptr;  // the callback keeps `shot`
    cairo_surface_t* surface = shot->surface;
    delete shot;
    return surface;
}

// How many pixels of the columns [x0, x1) and rows [y0, y1) differ between two pictures.
int differing_pixels(cairo_surface_t* a, cairo_surface_t* b, int x0, int x1, int y0, int y1) {
    cairo_surface_flush(a);
    cairo_surface_flush(b);
    const int width = std::min(cairo_image_surface_get_width(a), cairo_image_surface_get_width(b));
    const int height =
        std::min(cairo_image_surface_get_height(a), cairo_image_surface_get_height(b));
    const int stride = cairo_image_surface_get_stride(a);
    const unsigned char* pa = cairo_image_surface_get_data(a);
    const unsigned char* pb = cairo_image_surface_get_data(b);
    int count = 0;
    for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, width); ++x)
            for (int c = 0; c < 3; ++c)
                if (std::abs(pa[y * stride + x * 4 + c] - pb[y * stride + x * 4 + c]) > 60) {
                    ++count;
                    break;
                }
    return count;
}

PangoAttrList* clause_marks(std::initializer_list<PangoAttribute*> marks) {
    PangoAttrList* list = pango_attr_list_new();
    for (PangoAttribute* mark : marks) pango_attr_list_insert(list, mark);
    return list;
}

PangoAttribute* in_bytes(PangoAttribute* attr, guint start, guint end) {
    attr->start_index = start;
    attr->end_index = end;
    return attr;
}

TEST_F(InputMethodContext, WhatTheInputMethodComposesShowsInTheFieldUntilItCommits) {
    // The input method works in the top-level window, where the caret is told to it.
    EXPECT_EQ(im_->client, gtk_widget_get_window(window_));

    // A pre-edit with the caret inside it.
    g_signal_emit_by_name(im_, "preedit-start");
    compose(im_, "мама", nullptr, 2);
    EXPECT_TRUE(field_shows("мама", 2)) << field().dump();

    // It grows into three clauses, the first and the third marked (underlined, highlighted),
    // the second marked as not underlined: the marks come in bytes of UTF-8, the engine
    // takes them in characters. Then only the caret moves.
    const auto clauses = [] {
        return clause_marks({in_bytes(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE), 0, 4),
                             in_bytes(pango_attr_underline_new(PANGO_UNDERLINE_NONE), 4, 8),
                             in_bytes(pango_attr_background_new(0xffff, 0xffff, 0x8000), 8, 14)});
    };
    compose(im_, "мамакот", clauses(), 7);
    ASSERT_TRUE(field_shows("мамакот", 7)) << field().dump();
    compose(im_, "мамакот", clauses(), 3);
    EXPECT_TRUE(field_shows("мамакот", 3)) << field().dump();
    EXPECT_EQ(page_value(web_, "window.ended"), nlohmann::json::array());
    cairo_surface_t* composing = snapshot(web_);
    ASSERT_NE(composing, nullptr);

    // Committed: the text stays once, the composition is over.
    g_signal_emit_by_name(im_, "commit", "мамакот");
    compose(im_, "", nullptr, 0);
    g_signal_emit_by_name(im_, "preedit-end");
    EXPECT_TRUE(page_until(web_, "window.ended.length === 1")) << page_value(web_, "window.ended");
    EXPECT_TRUE(field_shows("мамакот", 7)) << field().dump();
    EXPECT_EQ(page_value(web_, "window.ended"), nlohmann::json::array({"мамакот"}));
    cairo_surface_t* committed = snapshot(web_);
    ASSERT_NE(committed, nullptr);

    // The caret, after the text, is told where it is in the top-level window.
    const nlohmann::json box =
        page_value(web_,
                   "(() => { const r = document.querySelector('#field').getBoundingClientRect();"
                   " return [r.left, r.top, r.right, r.bottom]; })()");
    ASSERT_TRUE(box.is_array());
    EXPECT_TRUE(pump_until(
        [&] {
            const GdkRectangle& a = im_->area;
            return a.height > 0 && a.x >= kBand + box[0].get<double>() &&
                   a.x <= kBand + box[2].get<double>() && a.y >= kBand + box[1].get<double>() &&
                   a.y + a.height <= kBand + box[3].get<double>() + 1;
        },
        15s))
        << "the caret was told at " << im_->area.x << "," << im_->area.y << " " << im_->area.width
        << "x" << im_->area.height << ", not inside the field in the window's pixels";

    // The same text, drawn alike: what differs is what was underlined while composing. Each
    // character's columns, where the field's font puts them, without the edges a clause's
    // line leaves out.
    const nlohmann::json spans = page_value(
        web_,
        "(() => { const f = document.querySelector('#field'); const s = getComputedStyle(f);"
        " const c = document.createElement('canvas').getContext('2d'); c.font = s.font;"
        " const left = f.getBoundingClientRect().left + parseFloat(s.borderLeftWidth) +"
        " parseFloat(s.paddingLeft); const r = f.getBoundingClientRect();"
        " return [...f.value].map((_, i) => [left + c.measureText(f.value.slice(0, i)).width,"
        " left + c.measureText(f.value.slice(0, i + 1)).width, r.top, r.bottom]); })()");
    ASSERT_TRUE(spans.is_array() && spans.size() == 7) << spans.dump();
    const std::vector<bool> underlined = {true, true, false, false, true, true, true};
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const int x0 = static_cast<int>(spans[i][0].get<double>()) + 4;
        const int x1 = static_cast<int>(spans[i][1].get<double>()) - 3;
        const int y0 = static_cast<int>(spans[i][2].get<double>());
        const int y1 = static_cast<int>(spans[i][3].get<double>());
        const int differing = differing_pixels(composing, committed, x0, x1, y0, y1);
        if (underlined[i])
            EXPECT_GE(differing, x1 - x0 - 2) << "character " << i << " is not underlined";
        else
            EXPECT_EQ(differing, 0) << "character " << i << " is underlined";
    }
    cairo_surface_destroy(composing);
    cairo_surface_destroy(committed);
}

TEST_F(InputMethodContext, TheInputMethodReadsAndDeletesTheTextAroundTheCaret) {
    // The field holds "привет мир" with the caret after "привет"; the input method deletes
    // `count` characters from `offset` characters off the caret.
    struct Case {
        int offset, count;
        const char* left;
        int caret;  // after the deletion, in characters
    };
    const Case cases[] = {
        {-6, 6, " мир", 0},    // before the caret
        {1, 3, "привет ", 7},  // after it, not next to it: the caret goes where they were
        {-2, 4, "привир", 4},  // across it
    };
    // Where a caret is in the text in bytes, as the input method counts.
    const auto byte_index = [](const std::string& text, int caret) {
        return static_cast<int>(g_utf8_offset_to_pointer(text.c_str(), caret) - text.c_str());
    };
    const auto told = [&] {
        return fmt::format("told {} with the caret at {}",
                           im_->surrounding ? im_->surrounding : "nothing",
                           im_->surrounding_cursor);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} characters from {}", c.count, c.offset));
        page_value(web_,
                   "(() => { const f = document.querySelector('#field');"
                   " f.value = 'привет мир'; f.setSelectionRange(6, 6); return true; })()");
        ASSERT_TRUE(told_surrounding("привет мир", byte_index("привет мир", 6))) << told();

        // An input method asks for it when it needs it, and is answered what the field holds.
        gchar* text = nullptr;
        gint cursor = -1;
        ASSERT_TRUE(gtk_im_context_get_surrounding(GTK_IM_CONTEXT(im_), &text, &cursor));
        EXPECT_STREQ(text, "привет мир");
        EXPECT_EQ(cursor, byte_index("привет мир", 6));
        g_free(text);

        EXPECT_TRUE(gtk_im_context_delete_surrounding(GTK_IM_CONTEXT(im_), c.offset, c.count));
        EXPECT_TRUE(field_shows(c.left, c.caret)) << field().dump();
        EXPECT_TRUE(told_surrounding(c.left, byte_index(c.left, c.caret))) << told();
    }
}

}  // namespace
}  // namespace quillmar::desktop

// What a browser would offer and the program's pages do not, in the real web views: no
// context menu outside a text field, and in one only cut, copy, paste and select-all, in
// the player's language, which work; reload keys that reload nothing; Ctrl+A that selects
// nothing outside a text field.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/state.hpp"
#include "web_view_probe.hpp"
#include "window_x11_support.hpp"

#include <X11/XF86keysym.h>  // after the headers above, whose names its macros would break
#include <X11/keysym.h>

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::PrintToString;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// One item of a shown menu: its label ("-" for a separator) and whether it can be picked.
struct Item {
    std::string label;
    bool enabled = false;
    GtkWidget* widget = nullptr;
    bool operator==(const Item& o) const { return label == o.label && enabled == o.enabled; }
    friend std::ostream& operator<<(std::ostream& out, const Item& i) {
        return out << i.label << (i.enabled ? "" : " (off)");
    }
};

std::vector<Item> menu_items(GtkMenu* menu) {
    std::vector<Item> items;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = children; it; it = it->next) {
        GtkWidget* child = GTK_WIDGET(it->data);
        if (!gtk_widget_get_visible(child)) continue;
        if (GTK_IS_SEPARATOR_MENU_ITEM(child)) {
            items.push_back({"-", false, child});
            continue;
        }
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(child));
        items.push_back({label ? label : "", gtk_widget_is_sensitive(child) != FALSE, child});
    }
    g_list_free(children);
    return items;
}

// Opens the context menu of the element `selector` with a real right click; its items. A
// right click that comes while the web process still answers an earlier one is dropped by
// the web view, so a click with no menu after a while is made again.
std::vector<Item> open_menu(WebKitWebView* web, std::uint64_t xid, const std::string& selector) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!click_element(web, xid, selector, 3)) return {};
        if (pump_until([] { return shown_menu() != nullptr; }, 3s)) return menu_items(shown_menu());
    }
    return {};
}

void close_menu() {
    press_combo({XK_Escape});
    pump_until([] { return shown_menu() == nullptr; }, 15s);
}

// Picks an item of the shown menu, as a click on it would.
void pick(const Item& item) {
    GtkMenu* menu = shown_menu();
    gtk_menu_item_activate(GTK_MENU_ITEM(item.widget));
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
    pump_until([] { return shown_menu() == nullptr; }, 15s);
}

struct Labels {
    Lang lang;
    const char* cut;
    const char* copy;
    const char* paste;
    const char* select_all;
};

TEST(ShellPageMenu, OnlyTextFieldsHaveAMenuWithTheEditCommandsInThePlayersLanguage) {
    HomeWindow home("ru");
    ASSERT_TRUE(home.ready);
    // Counts the menus that got past the shell (a handler connected after its own).
    int menus = 0;
    g_signal_connect(home.web, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer count) -> gboolean {
                         ++*static_cast<int*>(count);
                         return FALSE;
                     }),
                     &menus);

    // Text, a button, a card: no menu. The text field's right click comes after them, so
    // by the time its menu shows, theirs would have shown as well.
    for (const char* outside : {"#feed-empty", "#start-btn", ".home-card", "#tb-settings"})
        ASSERT_TRUE(click_element(home.web, home.xid, outside, 3)) << outside;
    std::vector<Item> items = open_menu(home.web, home.xid, "#input-text");
    EXPECT_EQ(menus, 1) << "a menu outside the text field";

    for (const Labels& l : {Labels{Lang::ru, "Вырезать", "Копировать", "Вставить", "Выделить всё"},
                            Labels{Lang::en, "Cut", "Copy", "Paste", "Select All"}}) {
        SCOPED_TRACE(enum_word(l.lang));
        state_change_config(home.app.state(), [&](AppConfig& c) { c.ui_lang = l.lang; });
        if (l.lang != Lang::ru) items = open_menu(home.web, home.xid, "#input-text");
        // Nothing selected: nothing to cut or copy.
        ASSERT_EQ(items.size(), 5u) << PrintToString(items);
        EXPECT_THAT(items, ElementsAre(Item{l.cut, false}, Item{l.copy, false}, Field(&Item::label, l.paste),
                                       Item{"-", false}, Item{l.select_all, true}));
        close_menu();
    }

    // The items do what they say: select all, then copy to the clipboard.
    ASSERT_TRUE(click_element(home.web, home.xid, "#input-text"));
    for (KeySym key : {XK_g, XK_l, XK_h, XK_f}) press_combo({key});
    ASSERT_TRUE(page_until(home.web, "document.querySelector('#input-text').value === 'glhf'"));
    items = open_menu(home.web, home.xid, "#input-text");
    ASSERT_EQ(items.size(), 5u);
    pick(items[4]);
    EXPECT_TRUE(page_until(home.web, "(i => i.selectionStart === 0 && i.selectionEnd === 4)"
                                "(document.querySelector('#input-text'))"));
    items = open_menu(home.web, home.xid, "#input-text");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_TRUE(items[0].enabled && items[1].enabled) << PrintToString(items);
    pick(items[1]);
    std::string copied;
    EXPECT_TRUE(pump_until(
        [&] {
            gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
            copied = text ? text : "";
            g_free(text);
            return copied == "glhf";
        },
        15s))
        << copied;
}

TEST(ShellPageMenu, ReloadKeysAndSelectAllOutsideATextFieldDoNothing) {
    HomeWindow home("en");
    ASSERT_TRUE(home.ready);
    int loads = 0;
    g_signal_connect(home.web, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                         if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(count);
                     }),
                     &loads);
    // A chat line in the feed, whose text a player can select by hand.
    emit_event(home.app.state(), event::Line{{.id = 1, .source = "ocr", .game = GameId::dota2,
                                         .channel = ChatChannel::all, .speaker = "Vovan",
                                         .text = "мид не ходи", .lang = Lang::ru, .ts = 1}});
    ASSERT_TRUE(page_until(home.web, "document.querySelector('#feed').innerText.includes('мид не ходи')"));
    // What survives only while the page is not loaded again, and the keys the page got.
    page_value(home.web, "(window.testKeys = [], document.addEventListener('keydown', (e) => testKeys.push(e.key)), true)");

    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const std::vector<std::vector<KeySym>> reload_keys = {
        {XK_F5}, {XK_Control_L, XK_r}, {XK_Control_L, XK_Shift_L, XK_r},
        {XK_Shift_L, XK_F5}, {XK_Control_L, XK_F5}, {XF86XK_Reload}, {XF86XK_Refresh},
    };
    for (const char* where : {"#feed", "#input-text"}) {
        ASSERT_TRUE(click_element(home.web, home.xid, where)) << where;
        for (const auto& keys : reload_keys) {
            if (XKeysymToKeycode(display, keys.back()) == 0) continue;  // not on this keyboard
            for (KeySym k : keys) x_key(k, true);
            for (auto k = keys.rbegin(); k != keys.rend(); ++k) x_key(*k, false);
        }
    }
    // A key typed after them has reached the page: so have they, and what they did is done.
    press_combo({XK_x});
    ASSERT_TRUE(page_until(home.web, "document.querySelector('#input-text').value === 'x'"));
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(page_value(home.web, "Array.isArray(window.testKeys)"), true) << "the page was loaded again";

    // Ctrl+A selects the field's text inside it and nothing of the page outside it.
    press_combo({XK_Control_L, XK_a});
    EXPECT_TRUE(page_until(home.web, "(i => i.selectionStart === 0 && i.selectionEnd === 1)"
                                "(document.querySelector('#input-text'))"));
    ASSERT_TRUE(click_element(home.web, home.xid, "#feed"));
    ASSERT_TRUE(page_until(home.web, "document.activeElement !== document.querySelector('#input-text')"));
    press_combo({XK_Control_L, XK_a});
    press_combo({XK_y});  // reaches the page after the select-all
    ASSERT_TRUE(page_until(home.web, "testKeys.includes('y')"));
    EXPECT_EQ(page_value(home.web, "String(window.getSelection())"), "");
}

}  // namespace
}  // namespace quillmar::desktop

// The tray icon as a StatusNotifier item (ayatana-appindicator) with a GTK menu, which the
// library exports to the desktop's tray host over D-Bus.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/shell/tray_icon.hpp"

namespace quillmar::desktop {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// The size the logo is drawn at; tray hosts scale it to their panel.
constexpr int kIconSize = 64;

const auto& tray_log() {
    static const auto log = logger("quillmar_desktop::tray");
    return log;
}

// Draws the logo into <folder>/<name>.png, written whole under a temporary name first so
// that a tray host never reads half a file. The item names the icon and points the host at
// the folder: no icon theme has the program's own icon, and a StatusNotifier item without
// a picture is an empty slot nothing can be clicked in. False when it cannot be drawn.
bool write_icon(const TrayIconImage& image, const std::string& name) {
    if (image.logo_svg.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(image.folder, ec);
    if (ec) {
        tray_log()->warn("no tray icon picture: {}: {}", image.folder.string(), ec.message());
        return false;
    }
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", &error);
    if (loader) {
        gdk_pixbuf_loader_set_size(loader, kIconSize, kIconSize);
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.logo_svg.data()),
                                    image.logo_svg.size(), &error))
            gdk_pixbuf_loader_close(loader, &error);
        else
            gdk_pixbuf_loader_close(loader, nullptr);
    }
    GdkPixbuf* pixels = loader && !error ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    const std::filesystem::path file = image.folder / (name + ".png");
    const std::filesystem::path partial = image.folder / (name + ".png.part");
    bool written = pixels && gdk_pixbuf_save(pixels, partial.c_str(), "png", &error, nullptr);
    if (written) {
        std::filesystem::rename(partial, file, ec);
        written = !ec;
    }
    if (!written)
        tray_log()->warn("no tray icon picture: {}",
                         error ? error->message : ec ? ec.message() : "the logo could not be drawn");
    g_clear_error(&error);
    if (loader) g_object_unref(loader);
    return written;
}

struct Icon {
    AppIndicator* indicator = nullptr;
    GtkMenu* menu = nullptr;  // our reference to the menu shown now
    TrayPick on_pick;
};

Icon& icon() {
    static Icon i;
    return i;
}

// Whether some tray host watches for StatusNotifier items on the session bus.
std::expected<void, std::string> tray_host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::string text =
            fmt::format("no session bus: {}", error ? error->message : "unknown error");
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kWatcher), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    if (!owned) return std::unexpected("no StatusNotifier host on the session bus");
    return {};
}

void on_item_activate(GtkMenuItem* item, gpointer) {
    guard("tray menu item", [&] {
        // A check item flips itself when clicked, but what it shows is the state's: the flip
        // is undone here and a change of the state brings a new menu. Otherwise a click on
        // the item already checked would leave it unchecked while the state still holds it.
        if (GTK_IS_CHECK_MENU_ITEM(item)) {
            auto* check = GTK_CHECK_MENU_ITEM(item);
            const bool checked = g_object_get_data(G_OBJECT(item), "quillmar-checked") != nullptr;
            g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&on_item_activate),
                                            nullptr);
            gtk_check_menu_item_set_active(check, checked);
            g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&on_item_activate),
                                              nullptr);
        }
        const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quillmar-id"));
        if (id && icon().on_pick) icon().on_pick(id);
    });
}

GtkWidget* build_item(const TrayMenuItem& item);

GtkMenu* build_menu(const std::vector<TrayMenuItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_item(item));
    gtk_widget_show_all(menu);
    return GTK_MENU(menu);
}

GtkWidget* build_item(const TrayMenuItem& item) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
        case TrayItemKind::separator:
            return gtk_separator_menu_item_new();
        case TrayItemKind::submenu:
            widget = gtk_menu_item_new_with_label(item.label.c_str());
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), GTK_WIDGET(build_menu(item.children)));
            return widget;
        case TrayItemKind::check:
        case TrayItemKind::radio:
            widget = gtk_check_menu_item_new_with_label(item.label.c_str());
            gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(widget),
                                                  item.kind == TrayItemKind::radio);
            // Set before the handler is connected: building the menu picks nothing.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
            if (item.checked) g_object_set_data(G_OBJECT(widget), "quillmar-checked", widget);
            break;
        case TrayItemKind::action:
            widget = gtk_menu_item_new_with_label(item.label.c_str());
            break;
    }
    g_object_set_data_full(G_OBJECT(widget), "quillmar-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(widget, "activate", G_CALLBACK(&on_item_activate), nullptr);
    return widget;
}

}  // namespace

std::expected<void, std::string> tray_icon_create(std::string_view id, std::string_view title,
                                                  const TrayIconImage& image, TrayPick on_pick) {
    Icon& i = icon();
    if (i.indicator) return std::unexpected("the tray icon exists already");
    if (auto host = tray_host_present(); !host) return host;
    const std::string name(id);
    const bool drawn = write_icon(image, name);
    i.indicator =
        app_indicator_new(name.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!i.indicator) return std::unexpected("the tray icon could not be built");
    if (drawn) app_indicator_set_icon_theme_path(i.indicator, image.folder.c_str());
    const std::string text(title);
    app_indicator_set_title(i.indicator, text.c_str());
    app_indicator_set_icon_full(i.indicator, name.c_str(), text.c_str());
    i.on_pick = std::move(on_pick);
    // A StatusNotifier item without a menu is not shown at all.
    tray_icon_set_menu({});
    app_indicator_set_status(i.indicator, APP_INDICATOR_STATUS_ACTIVE);
    return {};
}

bool tray_icon_exists() {
    return icon().indicator != nullptr;
}

void tray_icon_set_menu(const std::vector<TrayMenuItem>& items) {
    Icon& i = icon();
    if (!i.indicator) return;
    GtkMenu* menu = build_menu(items);
    g_object_ref_sink(menu);
    app_indicator_set_menu(i.indicator, menu);
    if (i.menu) g_object_unref(i.menu);
    i.menu = menu;
}

}  // namespace quillmar::desktop

/*
 * Registers a watcher object on the bus and then plays the host towards one item. A registration
 * reaches the object's method handler while the main context runs and is kept in `item_`, which
 * `item_text`, `menu` and `click` use as the address of their calls, so they give nothing before
 * an item registered. `call` sends without blocking and iterates the context until the answer is
 * in, which lets an item living on the same thread answer it. Menus arrive as nested variants that
 * `read_entry` turns into plain entries, so callers of `menu` hold no GLib references.
 */
#include "tray_host.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <thread>

namespace quillmar::test {
namespace {

// Runs what is due on the default main context until `done` or the time is up.
template <class Done>
bool run_until(Done done, std::chrono::milliseconds timeout) {
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout. The 5 ms sleep comes only when nothing was due.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Turns one `(ia{sv}av)` node into an entry and calls itself for each child. The `@` formats hand
// out new references, released at the end; `&s` only borrows text from `props`, so it is copied
// into the entry before that.
TrayMenuEntry read_entry(GVariant* layout) {
    TrayMenuEntry entry;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &entry.id, &props, &children);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    // A missing property leaves the entry's default of -1 in place.
    g_variant_lookup(props, "toggle-state", "i", &entry.toggle_state);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child is boxed in a variant of its own and must be unboxed before it can be read as
        // a node; both steps return a reference to release.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        entry.children.push_back(read_entry(child));
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return entry;
}

}  // namespace

// Tests the entry itself before its children. The result points into `menu`, so it is valid only
// while that tree lives unchanged.
const TrayMenuEntry* tray_menu_find(const TrayMenuEntry& menu, std::string_view label) {
    if (menu.label == label) return &menu;
    for (const auto& child : menu.children)
        if (const TrayMenuEntry* found = tray_menu_find(child, label)) return found;
    return nullptr;
}

FakeTrayHost::FakeTrayHost() {
    // Without a bus `registration_` stays 0, which tells the destructor that there is nothing to
    // unregister.
    if (!bus_.get()) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(R"(<node>
          <interface name="org.kde.StatusNotifierWatcher">
            <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
            <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
            <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
            <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
            <property name="ProtocolVersion" type="i" access="read"/>
            <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
          </interface></node>)",
                                                       nullptr);
    static const GDBusInterfaceVTable vtable{
        .method_call =
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* params, GDBusMethodInvocation* call, gpointer self) {
                if (std::string_view(method) == "RegisterStatusNotifierItem") {
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    // An item names its object path, or its bus name (then the path is the
                    // protocol's fixed one).
                    const std::string named = service;
                    // For example, "/app/Item" sent by ":1.42" gives {":1.42", "/app/Item"}, while
                    // "org.app.Item" gives {"org.app.Item", "/StatusNotifierItem"}. A later
                    // registration replaces the earlier one.
                    static_cast<FakeTrayHost*>(self)->item_ =
                        named.starts_with('/')
                            ? std::pair<std::string, std::string>{sender, named}
                            : std::pair<std::string, std::string>{named, "/StatusNotifierItem"};
                }
                // Both methods get an empty reply; without one the caller would wait until its
                // call times out.
                g_dbus_method_invocation_return_value(call, nullptr);
            },
        .get_property = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* name, GError**, gpointer) -> GVariant* {
            const std::string_view property = name;
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
        },
    };
    // The object is exported before the name is taken, so a client that reacts to the name's
    // appearance already finds it.
    registration_ = g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher",
                                                      node->interfaces[0], &vtable, this,
                                                      nullptr, nullptr);
    g_dbus_node_info_unref(node);
    EXPECT_TRUE(bus_.own_name("org.kde.StatusNotifierWatcher"));
}

FakeTrayHost::~FakeTrayHost() {
    // The handler holds a plain pointer to this object, so it has to go first; `bus_` is still
    // alive here.
    if (registration_) g_dbus_connection_unregister_object(bus_.get(), registration_);
}

bool FakeTrayHost::wait_for_item(std::chrono::milliseconds timeout) {
    return run_until([&] { return item_.has_value(); }, timeout);
}

GVariant* FakeTrayHost::call(const std::string& dest, const std::string& path,
                             const char* interface, const char* method, GVariant* params) {
    struct Result {
        bool done = false;
        GVariant* value = nullptr;
    } result;
    // GDBus gives up after 60 seconds, before the 90 seconds of the wait below, so an unanswered
    // call still ends in the callback while `result` exists.
    g_dbus_connection_call(
        bus_.get(), dest.c_str(), path.c_str(), interface, method, params, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 60000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
            r->done = true;
        },
        &result);
    run_until([&] { return result.done; }, std::chrono::seconds(90));
    return result.value;
}

std::optional<std::string> FakeTrayHost::item_text(const char* property) {
    if (!item_) return std::nullopt;
    GVariant* reply = call(item_->first, item_->second, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", property));
    if (!reply) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::optional<std::string> text;
    // The `Menu` property is an object path, not a string, so both types count as text; a value of
    // another type gives nothing.
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH))
        text = g_variant_get_string(boxed, nullptr);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return text;
}

TrayMenuEntry FakeTrayHost::menu() {
    TrayMenuEntry root;
    const auto path = item_text("Menu");
    if (!path) return root;
    // Asks from the root (id 0), to any depth (-1), with an empty name list for all properties.
    GVariant* reply = call(item_->first, *path, "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return root;
    guint revision = 0;
    GVariant* tree = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &tree);
    root = read_entry(tree);
    g_variant_unref(tree);
    g_variant_unref(reply);
    return root;
}

bool FakeTrayHost::click(std::string_view label) {
    // The menu is read afresh so that the id is current. `entry` points into `root`, which must
    // outlive the call below.
    const TrayMenuEntry root = menu();
    const TrayMenuEntry* entry = tray_menu_find(root, label);
    const auto path = item_text("Menu");
    if (!entry || !path) return false;
    GVariant* reply =
        call(item_->first, *path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", entry->id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
    // The pointer is only compared here, no longer followed. True means that the item answered the
    // event.
    return reply != nullptr;
}

}  // namespace quillmar::test

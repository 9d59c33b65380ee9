/*
 * Opens a private client connection to the session bus and claims names on it with blocking calls.
 * Connection and call errors are reported as failures of the running test; after a failed connect
 * bus_ stays null, and the other methods then do nothing.
 */
#include "session_bus.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace quillmar::test {

SessionBusConnection::SessionBusConnection() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) {
        ADD_FAILURE() << "no session bus";
        return;
    }
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) {
        ADD_FAILURE() << "cannot connect to the session bus: " << error->message;
        g_error_free(error);
    }
}

SessionBusConnection::~SessionBusConnection() {
    if (!bus_) return;
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
}

bool SessionBusConnection::own_name(const char* name, std::chrono::milliseconds timeout) {
    if (!bus_) return false;
    GError* error = nullptr;
    // With flags 0, a name held by another client queues this one: the reply is 2 and the result
    // false, with no test failure. Asking again for a name already owned gives 4, also false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << "cannot own " << name << ": " << error->message;
        g_error_free(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    return result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

}  // namespace quillmar::test

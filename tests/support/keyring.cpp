/*
 * Gives a test program its own unlocked Secret Service. KeyringEnvironment builds a temporary
 * folder, a private session bus and a keyring daemon in that order, and takes them down in
 * reverse. The daemon's start is not enough to go on, so PrivateKeyring polls the bus until the
 * service has a default collection or the time runs out.
 */
#include "keyring.hpp"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "x_server.hpp"

namespace quillmar::test {
namespace {

// Whether the Secret Service answers on the bus with a default collection. A connection of
// our own (not the process's shared session bus), and no auto-start: asking before the
// daemon owns its name must not launch a second, locked one.
bool keyring_ready(const char* address) {
    // The message-bus flag makes GDBus introduce itself to the bus daemon, which has to happen
    // before the calls below. A failed connection or call counts as not ready yet, so the caller
    // just asks again.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    bool ready = false;
    if (GVariant* owned = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr)) {
        gboolean has_owner = FALSE;
        g_variant_get(owned, "(b)", &has_owner);
        g_variant_unref(owned);
        if (has_owner) {
            if (GVariant* alias = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                    G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                    nullptr)) {
                const gchar* path = nullptr;
                g_variant_get(alias, "(&o)", &path);
                // ReadAlias answers "/" when no collection has the alias, so owning the name alone
                // does not count as ready. The path points into alias and must be compared before
                // the unref.
                ready = path && std::string_view(path) != "/";
                g_variant_unref(alias);
            }
        }
    }
    g_object_unref(bus);
    return ready;
}

}  // namespace

PrivateKeyring::PrivateKeyring(const std::filesystem::path& folder) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return;
    std::error_code ec;
    const auto data = folder / "data";
    const auto runtime = folder / "run";
    std::filesystem::create_directories(data, ec);
    std::filesystem::create_directories(runtime, ec);
    // A runtime directory is expected to be accessible to its owner alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const char* const argv[] = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                "--components=secrets", nullptr};
    // --unlock reads the login keyring's password on standard input and creates the keyring.
    if (!start_with_input(argv, "test-password")) return;
    const std::string bus(address);
    // A loaded machine can take its time to start the daemon.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Success leaves the daemon running. Each of the two calls in a probe may take 2 seconds,
        // so a probe begun just before the deadline can end after it.
        if (keyring_ready(bus.c_str())) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
}

}  // namespace quillmar::test

namespace quillmar::test {
namespace {
// Not an owner: googletest deletes the environment. It lets the static folder() reach the
// instance.
KeyringEnvironment* keyring_environment = nullptr;
}

KeyringEnvironment* KeyringEnvironment::add() {
    keyring_environment = new KeyringEnvironment;
    ::testing::AddGlobalTestEnvironment(keyring_environment);  // takes ownership
    return keyring_environment;
}

// Valid only between SetUp and TearDown, while folder_ is set.
const std::filesystem::path& KeyringEnvironment::folder() {
    return keyring_environment->folder_->path();
}

void KeyringEnvironment::SetUp() {
    folder_ = std::make_unique<TempDir>("quillmar-keyring");
    // The bus comes before the keyring, whose constructor reads the bus address from the
    // environment. A failed ASSERT_TRUE returns at once, so no keyring is attempted without a bus.
    bus_ = std::make_unique<PrivateSessionBus>();
    ASSERT_TRUE(bus_->running()) << "dbus-daemon did not start";
    keyring_ = std::make_unique<PrivateKeyring>(folder_->path());
    ASSERT_TRUE(keyring_->running()) << "gnome-keyring-daemon did not start";
}

void KeyringEnvironment::TearDown() {
    // The daemon goes first, while its bus and files still exist. Resetting a pointer that SetUp
    // never filled does nothing.
    keyring_.reset();
    bus_.reset();
    folder_.reset();
}

}  // namespace quillmar::test

// The diagnostics file's platform part on Linux: the system's name and kernel, the XDG user
// folders, and the file manager.
#include <gio/gio.h>
#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/diagnostics/diagnostics.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

namespace fs = std::filesystem;

// The first file that opens wins, so /etc overrides the copy under /usr/lib. If neither opens, the
// empty text makes diagnostics_os_text report the name as "unknown".
std::string os_version_text() {
    std::string os_release;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        os_release = text.str();
        break;
    }
    utsname names{};
    const std::string kernel = ::uname(&names) == 0 ? names.release : "unknown";
    return diagnostics_os_text(os_release, kernel);
}

// GLib owns the returned string, so it is copied into the path and not freed. Null or empty both
// mean that there is no such folder.
std::optional<fs::path> diagnostics_user_folder(bool desktop) {
    const char* folder =
        g_get_user_special_dir(desktop ? G_USER_DIRECTORY_DESKTOP : G_USER_DIRECTORY_DOWNLOAD);
    if (!folder || !*folder) return std::nullopt;
    return fs::path(folder);
}

namespace {

// Opens the folder with the desktop's handler for folders; failures are ignored.
void open_folder(const fs::path& folder) {
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    if (!uri) return;
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
    g_free(uri);
}

}  // namespace

void diagnostics_show_file(const fs::path& file) {
    // On the UI thread, whose loop delivers the answer of the file manager.
    ui_post([file] {
        guard("showing the diagnostics file", [&] {
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
            gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
            // Without a session bus or a URI the file can't be selected in a file manager, so its
            // folder is opened instead. Either one may have succeeded, so both are released;
            // g_free accepts null.
            if (!bus || !uri) {
                if (bus) g_object_unref(bus);
                g_free(uri);
                open_folder(file.parent_path());
                return;
            }
            // The "^as" format reads a null-terminated array and copies its strings, so the URI
            // may be freed as soon as the call is started.
            const gchar* uris[] = {uri, nullptr};
            // The answer arrives after this function has returned, so the path lives on the heap
            // and the callback takes ownership of it.
            auto* folder = new fs::path(file.parent_path());
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<fs::path> folder(static_cast<fs::path*>(data));
                    // The callback runs later from the main loop, outside the outer guard, and so
                    // needs its own.
                    guard("showing the diagnostics file", [&] {
                        GError* error = nullptr;
                        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source),
                                                                        result, &error);
                        if (reply) g_variant_unref(reply);
                        // An error covers a missing file manager service as well as no answer
                        // within 5000 ms; both fall back to opening the folder.
                        if (error) {
                            g_error_free(error);
                            open_folder(*folder);
                        }
                    });
                },
                folder);
            g_free(uri);
            // Drops only this function's reference; the pending call holds its own on the
            // connection.
            g_object_unref(bus);
        });
    });
}

}  // namespace quillmar::desktop

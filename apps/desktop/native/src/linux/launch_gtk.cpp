// Opening addresses and folders through GIO's default handlers, never through a shell.
#include <gtk/gtk.h>

#include <utility>

#include "quillmar/desktop/launch.hpp"

namespace quillmar::desktop {

bool url_openable(std::string_view url) {
    const std::string text(url);
    GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const std::string_view scheme = g_uri_get_scheme(uri);  // always lower case
    const char* host = g_uri_get_host(uri);
    const bool ok = (scheme == "http" || scheme == "https") && host && *host;
    g_uri_unref(uri);
    return ok;
}

std::expected<void, std::string> open_url(const std::string& url) {
    if (!url_openable(url)) return std::unexpected(std::string(kOpenUrlRefused));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        // The message belongs to the GError, so it is copied before the error is cleared.
        std::string text = error ? error->message : "the address could not be opened";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    return {};
}

// Skips url_openable, which would refuse the file URI built here. GFile does the escaping, so
// spaces and other special characters in the path survive the conversion.
std::expected<void, std::string> open_local_folder(const std::filesystem::path& folder) {
    GFile* file = g_file_new_for_path(folder.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    GError* error = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok) {
        std::string text = error ? error->message : "the folder could not be opened";
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    }
    return {};
}

}  // namespace quillmar::desktop

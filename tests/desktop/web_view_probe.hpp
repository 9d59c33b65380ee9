// Helpers of the shell tests that look into a window's web view from outside, as a player
// would meet it: the view itself, what its page answers to a script, where an element is
// on the screen, a real click on it, and the context menu the view shows.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "window_x11_support.hpp"

namespace quillmar::desktop::testing {

// The web view of the shell's window titled `title`.
inline WebKitWebView* web_view_of(std::string_view title) {
    WebKitWebView* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !found; it = it->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (t && title == t && child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
    }
    g_list_free(all);
    return found;
}

// The JSON value of `expression` in the page; null when the page could not answer.
inline nlohmann::json page_value(WebKitWebView* web, const std::string& expression) {
    struct Answer {
        bool done = false;
        std::string json;
    } answer;
    const std::string script = "JSON.stringify((() => " + expression + ")() ?? null)";
    webkit_web_view_evaluate_javascript(
        web, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value && jsc_value_is_string(value)) {
                gchar* text = jsc_value_to_string(value);
                out->json = text;
                g_free(text);
            }
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            out->done = true;
        },
        &answer);
    pump_until([&] { return answer.done; }, std::chrono::seconds(30));
    return nlohmann::json::parse(answer.json.empty() ? "null" : answer.json, nullptr, false);
}

// Waits until `expression` holds in the page.
inline bool page_until(WebKitWebView* web, const std::string& expression,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return pump_until([&] { return page_value(web, expression) == true; }, timeout);
}

struct ScreenPoint {
    int x = 0, y = 0;
};

// The centre of the element `selector` on the screen, for the window `xid` showing `web`.
inline std::optional<ScreenPoint> element_centre(WebKitWebView* web, std::uint64_t xid,
                                                 const std::string& selector) {
    const nlohmann::json r = page_value(
        web, "(() => { const n = document.querySelector(" + nlohmann::json(selector).dump() +
                 "); if (!n) return null; const r = n.getBoundingClientRect();"
                 " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
    if (!r.is_array()) return std::nullopt;
    const WindowGeometry g = x_window_geometry(xid);
    return ScreenPoint{g.x + static_cast<int>(r[0].get<double>()),
                       g.y + static_cast<int>(r[1].get<double>())};
}

// A real click with `button` on the element `selector`.
inline bool click_element(WebKitWebView* web, std::uint64_t xid, const std::string& selector,
                          unsigned button = 1) {
    const auto at = element_centre(web, xid, selector);
    return at && x_click_in(xid, at->x, at->y, button);
}

// The context menu shown now, if any: menus pop up in windows of their own.
inline GtkMenu* shown_menu() {
    GtkMenu* shown = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it && !shown; it = it->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
        if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) shown = GTK_MENU(child);
    }
    g_list_free(all);
    return shown;
}

// The application with the settings of a player who reads the pages in `lang` and has
// given consent, once its main window shows the Home view (`ready`).
struct HomeWindow {
    explicit HomeWindow(std::string_view lang)
        : app(R"({"version":6,"ui_lang":")" + std::string(lang) + R"(","user_lang":"en",)" +
              R"("consent":{"version":3,"accepted_at":"2026-12-01T10:00:00.000Z"}})") {
        if (!app.app) return;
        web = web_view_of("Quillmar AI");
        xid = app.shell().native_handle("main");
        ready = web && xid &&
                page_until(web, "!document.querySelector('#view-home').hidden", std::chrono::seconds(60));
    }
    RunningApp app;
    WebKitWebView* web = nullptr;
    std::uint64_t xid = 0;
    bool ready = false;
};

}  // namespace quillmar::desktop::testing

// The shell on GTK 3 and WebKitGTK 4.1: one GtkWindow with one WebKitWebView per window of
// the context, pages served from the front end through the "quillmar" URI scheme,
// commands through a script message handler with replies, events through
// evaluate_javascript. Every GTK and WebKit call runs on the UI thread; every C callback
// runs inside the guard.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/launch.hpp"
#include "quillmar/desktop/shell/shell.hpp"
#include "input_method_gtk.hpp"
#include "window_size_gtk.hpp"

namespace quillmar::desktop {
namespace {

const auto& gtk_log() {
    static const auto log = logger("quillmar_desktop::shell");
    return log;
}

std::atomic<std::thread::id> g_ui_thread{};

template <class T>
struct GObjectUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

void open_in_system_browser(const std::string& url) {
    if (auto opened = open_url(url); !opened)
        gtk_log()->warn("could not open the system browser: {}", opened.error());
}

// The last mouse press in a web view: window dragging and resizing start from it.
struct Press {
    guint button = 0;
    gint x_root = 0;
    gint y_root = 0;
    guint32 time = 0;
};

class GtkShell;

struct View {
    GtkShell* shell = nullptr;
    const WindowSpec* spec = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* web = nullptr;
    Press press;
    // Whether the page was asked to load. While it loads, the event scripts sent to it wait
    // here and run in order once it has loaded: run earlier, a script reaches the document
    // being replaced, or a page whose listeners are not there yet, and the event is gone.
    bool page_started = false;
    bool holding = false;
    std::deque<std::string> held;
    // Held events dropped in this loading spell (the oldest go first), told once it ends.
    std::size_t dropped = 0;
    // After its web process ended: the page waits to be loaded again (load events of the
    // lost page that come late are not its own), is loading again, or is left as it is.
    enum class Recovery : std::uint8_t { none, waiting, loading, stopped };
    Recovery recovery = Recovery::none;
};

// The most scripts held for a page that is still loading, as many as the event bus holds:
// a page that never finishes loading cannot grow its queue without end.
constexpr std::size_t kHeldScriptsMax = 1024;

// What a text field's context menu offers, in this order, with the text keys of the
// labels; an entry without a key is a separator. The pages are the program's own, so
// nothing of a browser's menu (back, forward, reload, inspect, emoji or Unicode pickers)
// belongs there, and outside a text field there is no menu at all.
struct EditMenuEntry {
    WebKitContextMenuAction action;
    const char* key;
};
constexpr EditMenuEntry kEditMenu[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "menu.cut"},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "menu.copy"},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "menu.paste"},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, nullptr},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "menu.select_all"},
};

// The engine's item for `action` in `menu`, if it offered one.
WebKitContextMenuItem* menu_item_for(WebKitContextMenu* menu, WebKitContextMenuAction action) {
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        if (webkit_context_menu_item_get_stock_action(item) == action) return item;
    }
    return nullptr;
}

// Rebuilds a text field's menu from the edit commands the engine offered, labelled with
// `text(key)`. Each keeps the engine's state: Cut and Copy stay greyed out with nothing
// selected, Paste with nothing to paste.
template <class Text>
void edit_menu_build(WebKitContextMenu* menu, const Text& text) {
    struct Kept {
        WebKitContextMenuAction action;
        const char* key;
        bool enabled;
    };
    std::vector<Kept> kept;
    bool separate = false;
    for (const auto& [action, key] : kEditMenu) {
        if (!key) {
            separate = !kept.empty();
            continue;
        }
        WebKitContextMenuItem* offered = menu_item_for(menu, action);
        if (!offered) continue;
        if (separate) kept.push_back({WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, nullptr, false});
        separate = false;
        GAction* state = webkit_context_menu_item_get_gaction(offered);
        kept.push_back({action, key, !state || g_action_get_enabled(state)});
    }
    webkit_context_menu_remove_all(menu);
    for (const Kept& entry : kept) {
        if (!entry.key) {
            webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
            continue;
        }
        WebKitContextMenuItem* item = webkit_context_menu_item_new_from_stock_action_with_label(
            entry.action, text(entry.key).c_str());
        if (GAction* state = webkit_context_menu_item_get_gaction(item); G_IS_SIMPLE_ACTION(state))
            g_simple_action_set_enabled(G_SIMPLE_ACTION(state), entry.enabled);
        webkit_context_menu_append(menu, item);
    }
}

GdkRGBA to_gdk(const Rgba& c) {
    return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

class GtkShell final : public Shell {
public:
    GtkShell(const AppContext& context, ShellOptions options)
        : Shell(context, std::move(options)) {}

    ~GtkShell() override {
        token_.reset();
        for (auto& waiting : std::exchange(waiting_, {}))
            give_up(waiting.reply, "the application closed before the answer");
        if (stopped_notice_) gtk_widget_destroy(stopped_notice_);
        for (auto& v : views_) {
            report_dropped(*v);
            // The web process ending with its views is no loss to recover from.
            g_signal_handlers_disconnect_by_data(v->web, v.get());
            gtk_widget_destroy(GTK_WIDGET(v->window));
        }
        if (loop_) g_main_loop_unref(loop_);
    }

    void build() {
        const auto& dir = options().data_dir;
        GPtr<WebKitWebsiteDataManager> data(
            dir.empty() ? webkit_website_data_manager_new_ephemeral()
                        : webkit_website_data_manager_new(
                              "base-data-directory", (dir / "webview").c_str(),
                              "base-cache-directory", (dir / "webview" / "cache").c_str(), nullptr));
        web_context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
        // The pages are the program's own, served from memory on the app scheme: nothing is
        // worth keeping in the web process's memory cache or its back-forward cache.
        webkit_web_context_set_cache_model(web_context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(web_context_.get(), page_scheme.data(), &on_scheme_request,
                                               this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(web_context_.get()), page_scheme.data());
        if (!options().languages.empty()) {
            std::vector<const gchar*> languages;
            for (const std::string& language : options().languages) languages.push_back(language.c_str());
            languages.push_back(nullptr);
            webkit_web_context_set_preferred_languages(web_context_.get(), languages.data());
        }
        for (const auto& spec : context().windows) create_window(spec);
    }

protected:
    void eval_impl(std::string_view label, const std::string& script, bool to_all) override {
        View* v = find(label);
        if (!v || v->recovery == View::Recovery::stopped) return;
        if (!v->page_started) {
            if (to_all) return;
            start_page(*v);
        }
        if (!v->holding) {
            run_script(*v, script);
            return;
        }
        if (v->held.size() == kHeldScriptsMax) {
            v->held.pop_front();
            ++v->dropped;
        }
        v->held.push_back(script);
    }

    void window_op_impl(std::string_view label, WindowOp op, ResizeEdge edge) override {
        View* v = find(label);
        if (!v) return;
        if (op == WindowOp::show || op == WindowOp::set_focus || op == WindowOp::unminimize)
            start_page(*v);
        GtkWindow* w = v->window;
        const WindowSpec& spec = *v->spec;
        switch (op) {
        case WindowOp::minimize:
            if (spec.minimizable) gtk_window_iconify(w);
            break;
        case WindowOp::toggle_maximize:
            if (!spec.maximizable) break;
            if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
            else gtk_window_maximize(w);
            break;
        case WindowOp::close: gtk_window_close(w); break;
        case WindowOp::start_dragging:
            if (v->press.button != 0)
                gtk_window_begin_move_drag(w, static_cast<gint>(v->press.button), v->press.x_root,
                                           v->press.y_root, v->press.time);
            break;
        case WindowOp::start_resizing:
            if (spec.resizable && v->press.button != 0)
                gtk_window_begin_resize_drag(w, static_cast<GdkWindowEdge>(edge),
                                             static_cast<gint>(v->press.button), v->press.x_root,
                                             v->press.y_root, v->press.time);
            break;
        case WindowOp::hide: gtk_widget_hide(GTK_WIDGET(w)); break;
        case WindowOp::show: gtk_widget_show(GTK_WIDGET(w)); break;
        case WindowOp::set_focus: gtk_window_present(w); break;
        case WindowOp::unminimize: gtk_window_deiconify(w); break;
        }
    }

    bool is_visible_impl(std::string_view label) const override {
        const View* v = find(label);
        return v && gtk_widget_get_visible(GTK_WIDGET(v->window));
    }

    std::uint64_t native_handle_impl(std::string_view label) const override {
        const View* v = find(label);
        GdkWindow* gdk = v ? gtk_widget_get_window(GTK_WIDGET(v->window)) : nullptr;
        return gdk && GDK_IS_X11_WINDOW(gdk) ? GDK_WINDOW_XID(gdk) : 0;
    }

    std::string current_url_impl(std::string_view label) const override {
        const View* v = find(label);
        const char* uri = v ? webkit_web_view_get_uri(v->web) : nullptr;
        return uri ? uri : "";
    }

    int run_impl() override {
        // A registered application object runs the loop, so that it leaves the session
        // bus properly when the loop ends.
        if (GApplication* app = registered_application()) {
            g_application_hold(app);
            g_application_run(app, 0, nullptr);
            g_application_release(app);
            return exit_code_;
        }
        if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(loop_);
        return exit_code_;
    }

    void quit_impl(int exit_code) override {
        exit_code_ = exit_code;
        if (loop_) g_main_loop_quit(loop_);
        if (GApplication* app = registered_application()) g_application_quit(app);
    }

private:
    // The program's primary application object, when one holds the session.
    static GApplication* registered_application() {
        GApplication* app = g_application_get_default();
        return app && g_application_get_is_registered(app) && !g_application_get_is_remote(app)
                   ? app
                   : nullptr;
    }

    View* find(std::string_view label) const {
        for (const auto& v : views_)
            if (v->spec->label == label) return v.get();
        return nullptr;
    }

    void create_window(const WindowSpec& spec) {
        auto view = std::make_unique<View>();
        view->shell = this;
        view->spec = &spec;
        view->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        view->web = make_web_view(*view);
        GtkWindow* w = view->window;
        GtkWidget* widget = GTK_WIDGET(w);

        gtk_window_set_title(w, std::string(spec.title).c_str());
        const auto width = static_cast<gint>(spec.size.width);
        const auto height = static_cast<gint>(spec.size.height);
        gtk_window_set_default_size(w, width, height);
        GdkGeometry hints{};
        int hint_mask = 0;
        if (spec.min_size) {
            hints.min_width = static_cast<gint>(spec.min_size->width);
            hints.min_height = static_cast<gint>(spec.min_size->height);
            hint_mask |= GDK_HINT_MIN_SIZE;
        }
        if (spec.max_size) {
            hints.max_width = static_cast<gint>(spec.max_size->width);
            hints.max_height = static_cast<gint>(spec.max_size->height);
            hint_mask |= GDK_HINT_MAX_SIZE;
        }
        if (hint_mask) gtk_window_set_geometry_hints(w, nullptr, &hints, GdkWindowHints(hint_mask));
        // Every window stays resizable for GTK; one the user cannot resize is held at its size.
        if (!spec.resizable) hold_window_size(w, width, height);
        switch (spec.placement) {
        case WindowPlacement::centred: gtk_window_set_position(w, GTK_WIN_POS_CENTER); break;
        case WindowPlacement::at:
            gtk_window_move(w, static_cast<gint>(spec.position.x), static_cast<gint>(spec.position.y));
            break;
        case WindowPlacement::system: break;
        }
        gtk_window_set_decorated(w, spec.decorations);
        gtk_window_set_deletable(w, spec.closable);
        gtk_window_set_keep_above(w, spec.always_on_top);
        gtk_window_set_skip_taskbar_hint(w, !spec.taskbar);
        gtk_window_set_skip_pager_hint(w, !spec.taskbar);
        gtk_window_set_focus_on_map(w, spec.focused);
        gtk_window_set_accept_focus(w, spec.focusable);
        if (spec.transparent) {
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget)))
                gtk_widget_set_visual(widget, rgba);
            gtk_widget_set_app_paintable(widget, TRUE);
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(view->web, &clear);
        } else if (spec.background) {
            const GdkRGBA bg = to_gdk(*spec.background);
            webkit_web_view_set_background_color(view->web, &bg);
        }
        g_signal_connect(widget, "realize", G_CALLBACK(&on_realize), view.get());
        g_signal_connect(widget, "delete-event", G_CALLBACK(&on_delete), view.get());

        gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view->web));
        gtk_widget_show(GTK_WIDGET(view->web));
        // A page that is rarely needed waits in the shared web process until it is; with a
        // process per page every page loads at start, as before the sharing.
        if (!spec.page_on_demand || options().separate_web_processes) start_page(*view);
        if (spec.visible) gtk_widget_show(widget);
        views_.push_back(std::move(view));
    }

    static void run_script(View& view, const std::string& script) {
        webkit_web_view_evaluate_javascript(view.web, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }

    // Loads a window's page, once; what is sent to it waits for the load (whose start is
    // signalled later).
    void start_page(View& view) {
        if (view.page_started) return;
        view.page_started = true;
        view.holding = true;
        webkit_web_view_load_uri(view.web, page_url(*view.spec).c_str());
    }

    // ---- pages whose web process ended ----

    static std::string_view end_reason(WebKitWebProcessTerminationReason reason) {
        switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed or was killed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "ended by the program";
        }
        return "unknown";
    }

    void page_process_ended(View& view, WebKitWebProcessTerminationReason reason) {
        // A page that loads on demand and never did has lost nothing.
        if (!view.page_started) return;
        switch (on_page_process_ended(view.spec->label, end_reason(reason),
                                      PageEnds::Clock::now())) {
        case PageEndVerdict::reload:
            // Events sent meanwhile wait for the page loaded again, which reads the state
            // they changed as it starts: nothing of the gap is lost. The reload waits for the
            // loop, so that every view of a shared process has heard of its end first.
            view.holding = true;
            view.recovery = View::Recovery::waiting;
            reload_soon(view);
            return;
        case PageEndVerdict::load_when_needed:
            drop_held(view);
            view.page_started = false;
            view.recovery = View::Recovery::loading;
            return;
        case PageEndVerdict::give_up:
            drop_held(view);
            view.recovery = View::Recovery::stopped;
            show_stopped_notice();
            return;
        }
    }

    static void drop_held(View& view) {
        view.holding = false;
        view.held.clear();
        report_dropped(view);
    }

    struct ReloadRequest {
        std::weak_ptr<GtkShell*> shell;
        View* view;
    };

    void reload_soon(View& view) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                guard("page reload", [&] {
                    const auto* request = static_cast<ReloadRequest*>(data);
                    const auto alive = request->shell.lock();
                    View& v = *request->view;
                    if (!alive || v.recovery != View::Recovery::waiting) return;
                    v.recovery = View::Recovery::loading;
                    v.holding = true;
                    webkit_web_view_load_uri(v.web, (*alive)->page_url(*v.spec).c_str());
                });
                return G_SOURCE_REMOVE;
            },
            new ReloadRequest{std::weak_ptr<GtkShell*>(token_), &view},
            [](gpointer data) { delete static_cast<ReloadRequest*>(data); });
    }

    // The dialog that tells the player the windows are no longer loaded again; one at a time.
    void show_stopped_notice() {
        if (stopped_notice_) return;
        const StoppedTexts texts = pages_stopped_texts();
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_WARNING,
                                   GTK_BUTTONS_NONE, "%s", texts.heading.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 texts.detail.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), texts.quit.c_str(), GTK_RESPONSE_REJECT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), texts.close.c_str(), GTK_RESPONSE_CLOSE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(context().product_name).c_str());
        gtk_window_set_transient_for(GTK_WINDOW(dialog), views_.front()->window);
        // Over the game, which the overlay shares the top of the stack with.
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        g_signal_connect(dialog, "response", G_CALLBACK(&on_notice_response), this);
        stopped_notice_ = dialog;
        gtk_widget_show(dialog);
    }

    static void on_notice_response(GtkDialog* dialog, gint response, gpointer data) {
        guard("dialog answer", [&] {
            auto* self = static_cast<GtkShell*>(data);
            self->stopped_notice_ = nullptr;
            gtk_widget_destroy(GTK_WIDGET(dialog));
            if (response == GTK_RESPONSE_REJECT) self->quit(0);
        });
    }

    // The scripts held for a page, once it has loaded (or failed to: then they find no
    // listener and do nothing), in the order they were sent.
    static void release_held(View& view) {
        view.holding = false;
        report_dropped(view);
        for (const std::string& script : std::exchange(view.held, {})) run_script(view, script);
    }

    // One line for a loading spell that dropped events (a chat flood while a page loads would
    // otherwise write a line per event).
    static void report_dropped(View& view) {
        if (view.dropped == 0) return;
        gtk_log()->warn("a loading page dropped its {} oldest held events window={}",
                        std::exchange(view.dropped, 0), view.spec->label);
    }

    WebKitWebView* make_web_view(View& view) {
        GPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                               "quillmar", nullptr);
        g_signal_connect(content.get(), "script-message-with-reply-received::quillmar",
                         G_CALLBACK(&on_script_message), &view);
#ifdef NDEBUG
        const gboolean developer = FALSE;
#else
        const gboolean developer = TRUE;
#endif
        // Flat pages without 3D, video or canvas work: painting them in software keeps the
        // GPU's (or, without one, the software rasterizer's) buffers and contexts out of the
        // web and main processes. The overlay is the exception. WebKitGTK's software path
        // blends each update over the previous picture of a transparent view instead of
        // replacing it, so whatever turns transparent again stays on screen: the overlay's
        // lines left trails when they moved, faded or got shorter. Composited, the view is
        // cleared before every frame (at some 35 MB more in the web process). The engine
        // composites only when this process can use GL itself (GTK's GL and the engine's EGL
        // display): kept from the driver, the overlay silently falls back to the software path
        // and its trails come back. The composer's card is opaque, which hides the effect, so
        // it keeps painting in software.
        const bool composited = view.spec->transparent && view.spec->label == "overlay";
        GPtr<WebKitSettings> settings(webkit_settings_new_with_settings(
            "enable-developer-extras", developer, "javascript-can-open-windows-automatically",
            FALSE, "enable-back-forward-navigation-gestures", FALSE, "enable-write-console-messages-to-stdout", developer,
            "hardware-acceleration-policy",
            composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
            "enable-webgl", FALSE, nullptr));
        // Every view after the first is related to it and so runs in the first view's web
        // process: one process serves the four pages, two of which are rarely or never
        // shown. The content manager (with its bridge), the settings and the policy stay per
        // view. The first view gives the context; a related view takes it from that view.
        WebKitWebView* related =
            options().separate_web_processes || views_.empty() ? nullptr : views_.front()->web;
        auto* web = WEBKIT_WEB_VIEW(
            related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                   "user-content-manager", content.get(), "settings",
                                   settings.get(), nullptr)
                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(),
                                   "user-content-manager", content.get(), "settings",
                                   settings.get(), nullptr));
        // The input method is given the view's top-level window, not the view's own
        // window, which it would turn native and so stop from being drawn.
        GPtr<WebKitInputMethodContext> input(toplevel_input_method_new(web));
        webkit_web_view_set_input_method_context(web, input.get());
        g_signal_connect(web, "context-menu", G_CALLBACK(&on_context_menu), &view);
        g_signal_connect(web, "decide-policy", G_CALLBACK(&on_decide_policy), &view);
        g_signal_connect(web, "load-changed", G_CALLBACK(&on_load_changed), &view);
        g_signal_connect(web, "button-press-event", G_CALLBACK(&on_button_press), &view);
        g_signal_connect(web, "web-process-terminated", G_CALLBACK(&on_web_process_gone), &view);
        return web;
    }

    // ---- C callbacks ----

    static void finish_not_found(WebKitURISchemeRequest* request) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page file");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        // Every request is finished, even one whose answer failed: the page would wait for it.
        const bool finished = guard("page request", [&] {
            auto* self = static_cast<GtkShell*>(data);
            const char* path = webkit_uri_scheme_request_get_path(request);
            const auto resource = self->serve(path ? path : "");
            if (!resource) {
                finish_not_found(request);
                return true;
            }
            // The bytes live as long as the process; no copy is needed.
            GPtr<GInputStream> stream(g_memory_input_stream_new_from_data(
                resource->bytes.data(), static_cast<gssize>(resource->bytes.size()), nullptr));
            GPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
                stream.get(), static_cast<gint64>(resource->bytes.size())));
            const std::string type(resource->mime_type);
            webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
            // These headers replace the response's own, so they carry the type as well; every
            // text file of the front end is UTF-8.
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(
                headers, "Content-Type",
                (type.starts_with("text/") ? type + "; charset=utf-8" : type).c_str());
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        std::string(page_content_policy).c_str());
            soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
            webkit_uri_scheme_response_set_http_headers(response.get(), headers);
            webkit_uri_scheme_request_finish_with_response(request, response.get());
            return true;
        }, false);
        if (!finished) finish_not_found(request);
    }

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
        return guard("bridge message", [&] {
            auto* view = static_cast<View*>(data);
            GtkShell* self = view->shell;
            self->script_context_seen(jsc_value_get_context(value));
            Reply answer = self->make_reply(reply);
            if (!jsc_value_is_string(value)) {
                answer.reject("malformed bridge message");
                return TRUE;
            }
            gchar* text = jsc_value_to_string(value);
            const std::string message = text ? text : "";
            g_free(text);
            const char* sender = webkit_web_view_get_uri(view->web);
            self->on_page_message(view->spec->label, sender ? sender : "", message,
                                  std::move(answer));
            return TRUE;
        }, TRUE);
    }

    // ---- answers to page calls ----
    //
    // The web engine hands every page message over, and serializes every answer, in one
    // script context of its own, which it shares among all views and replaces after 10 s
    // without use. An answer's value must be made in that very context: one made elsewhere
    // (another context has its own heap and string table) leaves the engine's tables holding
    // strings that the other context frees, and the program crashes some calls later. Every
    // value is therefore made, used and released on the UI thread, in the context the engine
    // last handed over, while that context is known to be still the engine's; an answer given
    // after a longer quiet spell first asks a page for a value to learn the current context.

    // Answers waiting for a current script context; each holds one reference to its reply.
    struct WaitingAnswer {
        WebKitScriptMessageReply* reply;
        std::string json;
    };

    // The engine keeps an unused context 10 s; a context used less than this long ago is
    // surely still the one it serializes answers in.
    static constexpr gint64 kScriptContextFreshUs = 8 * G_USEC_PER_SEC;

    // A page message arrived in `context`, which is now the engine's current one.
    void script_context_seen(JSCContext* context) {
        if (context != script_context_.get())
            script_context_.reset(JSC_CONTEXT(g_object_ref(context)));
        script_context_used_ = g_get_monotonic_time();
    }

    bool script_context_fresh() const {
        return script_context_ &&
               g_get_monotonic_time() - script_context_used_ < kScriptContextFreshUs;
    }

    // The answer of a page call, delivered on the UI thread whichever thread gives it. Only
    // the reply's address crosses threads; it is used and released on the UI thread alone.
    Reply make_reply(WebKitScriptMessageReply* reply) {
        webkit_script_message_reply_ref(reply);
        return Reply([reply, shell = std::weak_ptr<GtkShell*>(token_)](bool ok, std::string text) {
            ui_post([reply, shell, ok, text = std::move(text)]() mutable {
                const auto alive = shell.lock();
                if (!alive) {
                    give_up(reply, "the application closed before the answer");
                } else if (ok) {
                    (*alive)->answer(reply, std::move(text));
                } else {
                    webkit_script_message_reply_return_error_message(reply, text.c_str());
                    webkit_script_message_reply_unref(reply);
                }
            });
        });
    }

    void answer(WebKitScriptMessageReply* reply, std::string json) {
        if (waiting_.empty() && script_context_fresh()) {
            send_answer(reply, json);
            return;
        }
        waiting_.push_back({reply, std::move(json)});
        refresh_script_context(0);
    }

    void send_answer(WebKitScriptMessageReply* reply, const std::string& json) {
        GPtr<JSCValue> value(jsc_value_new_string(script_context_.get(), json.c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        webkit_script_message_reply_unref(reply);
        script_context_used_ = g_get_monotonic_time();
    }

    static void give_up(WebKitScriptMessageReply* reply, const char* why) {
        webkit_script_message_reply_return_error_message(reply, why);
        webkit_script_message_reply_unref(reply);
    }

    // Asks the page of the first loaded view from `from` on for a value: the engine makes it
    // in its current script context, which the waiting answers then use. Once at a time.
    void refresh_script_context(std::size_t from) {
        if (refreshing_) return;
        for (std::size_t i = from; i < views_.size(); ++i) {
            View& v = *views_[i];
            if (!v.page_started || v.holding || v.recovery == View::Recovery::stopped) continue;
            refreshing_ = true;
            auto* request = new ContextRequest{std::weak_ptr<GtkShell*>(token_), i};
            webkit_web_view_evaluate_javascript(v.web, "null", -1, nullptr, nullptr, nullptr,
                                                &on_script_context, request);
            return;
        }
        gtk_log()->warn("no loaded page to renew the script context; {} answers refused",
                        waiting_.size());
        for (auto& waiting : std::exchange(waiting_, {}))
            give_up(waiting.reply, "no page was there to take the answer");
    }

    struct ContextRequest {
        std::weak_ptr<GtkShell*> shell;
        std::size_t view;
    };

    static void on_script_context(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ContextRequest> request(static_cast<ContextRequest*>(data));
        GError* error = nullptr;
        GPtr<JSCValue> value(
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
        if (error) g_error_free(error);
        guard("script context", [&] {
            const auto alive = request->shell.lock();
            if (!alive) return;
            GtkShell* self = *alive;
            self->refreshing_ = false;
            if (!value) {
                // That page is gone or reloading; another one may answer.
                self->refresh_script_context(request->view + 1);
                return;
            }
            self->script_context_seen(jsc_value_get_context(value.get()));
            for (auto& waiting : std::exchange(self->waiting_, {}))
                self->send_answer(waiting.reply, waiting.json);
        });
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        return guard("navigation policy", [&]() -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                return FALSE;
            auto* view = static_cast<View*>(data);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            const bool link = webkit_navigation_action_get_navigation_type(action) ==
                                  WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                              webkit_navigation_action_is_user_gesture(action);
            const auto verdict = view->shell->navigation_verdict(
                uri ? uri : "", link, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
            if (verdict == NavigationVerdict::allow) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
                view->shell->on_navigation(view->spec->label, uri ? uri : "", verdict);
            }
            return TRUE;
        }, TRUE);
    }

    // No menu outside a text field; in one, the edit commands in the player's language.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult* hit, gpointer data) {
        return guard("context menu", [&]() -> gboolean {
            if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
            GtkShell* shell = static_cast<View*>(data)->shell;
            edit_menu_build(menu, [&](std::string_view key) { return shell->text(key); });
            return webkit_context_menu_get_n_items(menu) == 0;
        }, TRUE);
    }

    // A page holds its events from the start of a load (the first, or a reload) until the
    // load has finished, failed loads included.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        guard("page load", [&] {
            auto* view = static_cast<View*>(data);
            if (view->recovery == View::Recovery::waiting ||
                view->recovery == View::Recovery::stopped)
                return;
            if (event == WEBKIT_LOAD_STARTED) view->holding = true;
            else if (event == WEBKIT_LOAD_FINISHED && view->holding) release_held(*view);
            if (event == WEBKIT_LOAD_FINISHED && view->recovery == View::Recovery::loading) {
                view->recovery = View::Recovery::none;
                view->shell->on_page_back(view->spec->label);
            }
        });
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* view = static_cast<View*>(data);
        view->press = Press{event->button, static_cast<gint>(event->x_root),
                            static_cast<gint>(event->y_root), event->time};
        return FALSE;
    }

    static void on_web_process_gone(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                    gpointer data) {
        guard("web process end", [&] {
            auto* view = static_cast<View*>(data);
            view->shell->page_process_ended(*view, reason);
        });
    }

    static void on_realize(GtkWidget* widget, gpointer data) {
        guard("window realize", [&] {
            const WindowSpec& spec = *static_cast<View*>(data)->spec;
            int functions = GDK_FUNC_MOVE;
            if (spec.resizable) functions |= GDK_FUNC_RESIZE;
            if (spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
            if (spec.maximizable) functions |= GDK_FUNC_MAXIMIZE;
            if (spec.closable) functions |= GDK_FUNC_CLOSE;
            GdkWindow* gdk = gtk_widget_get_window(widget);
            gdk_window_set_functions(gdk, GdkWMFunction(functions));
            keep_covered_pixels(gdk, spec);
        });
    }

    // Without a compositing manager, what another window uncovers is the covered window's to
    // draw again. The overlay, cut to its lines, lies over the main window's feed and uncovers
    // part of it at every change of its lines: the web engine then paints that part again, and
    // where it has let its copy of the page go (it does so two seconds after a paint while
    // the window is not active, as when the player is in the game) the web process paints
    // the whole page before it can be shown. An opaque window asks the X server to keep its
    // covered pixels and put them back itself. A see-through window keeps nothing: what lies
    // under it shows through.
    static void keep_covered_pixels(GdkWindow* gdk, const WindowSpec& spec) {
        if (spec.transparent || !gdk || !GDK_IS_X11_WINDOW(gdk)) return;
        XSetWindowAttributes attributes{};
        attributes.backing_store = WhenMapped;
        XChangeWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), CWBackingStore,
                                &attributes);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        guard("window close", [&] {
            auto* view = static_cast<View*>(data);
            view->shell->on_close_request(view->spec->label);
        });
        return TRUE;  // windows live as long as the shell
    }

    GPtr<WebKitWebContext> web_context_;
    std::vector<std::unique_ptr<View>> views_;
    // The engine's script context as last handed over, and when it was last used.
    GPtr<JSCContext> script_context_;
    gint64 script_context_used_ = 0;
    std::vector<WaitingAnswer> waiting_;
    bool refreshing_ = false;
    // The dialog telling the player that pages are no longer loaded again, while it is open.
    GtkWidget* stopped_notice_ = nullptr;
    // Answers and script results that arrive after the shell is gone find it expired.
    std::shared_ptr<GtkShell*> token_ = std::make_shared<GtkShell*>(this);
    GMainLoop* loop_ = nullptr;
    int exit_code_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(const AppContext& context,
                                                                 ShellOptions options) {
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // The pages are dark; what the toolkit draws for them (the list a select opens, a
    // tooltip) takes the theme's dark variant, not white pop-ups over the dark windows.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    g_ui_thread = std::this_thread::get_id();
    if (!options.open_external) options.open_external = &open_in_system_browser;
    auto shell = std::make_unique<GtkShell>(context, std::move(options));
    shell->build();
    return shell;
}

bool ui_thread_is_current() {
    return g_ui_thread.load() == std::this_thread::get_id();
}

// g_main_context_invoke would run the task on the calling thread whenever the UI thread is
// between two loop iterations; only the UI thread itself runs a task in place. Before any
// shell was created there is no UI loop to wait for, and the task runs at once.
void ui_post(std::function<void()> task) {
    if (ui_thread_is_current() || g_ui_thread.load() == std::thread::id{}) {
        guard("ui task", task);
        return;
    }
    auto* box = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            guard("ui task", *static_cast<std::function<void()>*>(p));
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void ui_post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto* box = new std::function<void()>(std::move(task));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(0, delay.count())),
        [](gpointer p) -> gboolean {
            guard("ui task", *static_cast<std::function<void()>*>(p));
            return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace quillmar::desktop

// The single instance on GtkApplication and the session bus, and quitting on the
// termination signals through the main loop.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/app/app.hpp"
#include "quillmar/win/platform.hpp"

namespace quillmar::desktop {
namespace {

// The application object claims the identifier on the session bus and receives the
// activation of later starts. The windows are the shell's; the shell runs its UI loop
// through this object (g_application_run), which also leaves the bus properly at the end.
class GtkAppInstance final : public AppInstance {
  public:
    GtkAppInstance(GtkApplication* app, Role role, bool session_bus)
        : AppInstance(role, session_bus), app_(app) {
        if (role == Role::primary)
            handler_ = g_signal_connect(app_, "activate", G_CALLBACK(&on_activate), this);
    }
    ~GtkAppInstance() override {
        if (handler_) g_signal_handler_disconnect(app_, handler_);
        g_object_unref(app_);
    }
    GtkAppInstance(const GtkAppInstance&) = delete;
    GtkAppInstance& operator=(const GtkAppInstance&) = delete;

  private:
    static void on_activate(GApplication*, gpointer data) {
        guard("second start", [&] {
            auto* self = static_cast<GtkAppInstance*>(data);
            // The first activation is this start's own, sent as the loop begins; a later
            // start can only reach us once the loop runs.
            if (std::exchange(self->own_activation_seen_, true)) self->second_start();
        });
    }

    GtkApplication* app_;
    gulong handler_ = 0;
    bool own_activation_seen_ = false;
};

}  // namespace

std::expected<std::unique_ptr<AppInstance>, std::string> AppInstance::claim(
    std::string_view app_id) {
    // GtkApplication would end the process itself without a display; ask first.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
    // From here on X errors of the platform layer's connections are recorded where they
    // happen, and GDK's own error traps keep working on its connection.
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
        win::platform_errors_install(GDK_DISPLAY_XDISPLAY(display));
    const std::string id(app_id);
    GtkApplication* app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GApplication* g_app = G_APPLICATION(app);
    GError* error = nullptr;
    if (!g_application_register(g_app, nullptr, &error)) {
        // The identifier cannot be claimed (a broken bus): run on our own, with the
        // shell's plain loop.
        g_clear_error(&error);
        return std::make_unique<GtkAppInstance>(app, Role::primary, false);
    }
    if (g_application_get_is_remote(g_app)) {
        // Activates the first instance, then leaves the bus.
        g_application_run(g_app, 0, nullptr);
        return std::make_unique<GtkAppInstance>(app, Role::secondary, true);
    }
    // Without a session bus GLib registers the application as a non-unique one.
    const bool bus = g_application_get_dbus_connection(g_app) != nullptr;
    return std::make_unique<GtkAppInstance>(app, Role::primary, bus);
}

std::shared_ptr<void> quit_on_signals(std::function<void()> quit) {
    struct Handlers {
        std::function<void()> quit;
        std::vector<guint> sources;
    };
    auto handlers = std::make_unique<Handlers>(Handlers{std::move(quit), {}});
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        handlers->sources.push_back(g_unix_signal_add(
            signal,
            [](gpointer data) -> gboolean {
                guard("quit signal", [&] { static_cast<Handlers*>(data)->quit(); });
                return G_SOURCE_CONTINUE;
            },
            handlers.get()));
    return std::shared_ptr<void>(handlers.release(), [](void* data) {
        auto* h = static_cast<Handlers*>(data);
        for (const guint source : h->sources) g_source_remove(source);
        delete h;
    });
}

}  // namespace quillmar::desktop

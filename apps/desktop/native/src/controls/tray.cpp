#include "quillmar/desktop/controls/tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "quillmar/core/settings/lang.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/controls/main_window.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "quillmar/desktop/shell/tray_icon.hpp"
#include "quillmar/desktop/updates/update.hpp"
#include "shell/native_window.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::string_view kTray = "tray";
constexpr std::string_view kReplyPrefix = "reply:";

// Where the last right click on the icon was, in physical pixels; never cleared.
Guarded<std::optional<std::pair<double, double>>>& tray_click_position() {
    static Guarded<std::optional<std::pair<double, double>>> position;
    return position;
}

std::int32_t saturate_i32(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<std::int32_t>(std::clamp<double>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Whether an event may change what the menu shows.
bool changes_menu(const EventBus::RecvResult& received) {
    const auto* event = std::get_if<AppEvent>(&received);
    if (!event) return true;  // lagged: something was missed
    return std::holds_alternative<event::Status>(*event) ||
           std::holds_alternative<event::ConfigChanged>(*event) ||
           std::holds_alternative<event::OverlayEdit>(*event) ||
           std::holds_alternative<event::AccountChanged>(*event);
}

// The items the icon's menu shows now. UI thread.
std::vector<TrayMenuItem>& shown_menu() {
    static std::vector<TrayMenuItem> items;
    return items;
}

// Set while a menu check is posted to the UI thread and has not run: events that come in
// a burst cost one check.
std::atomic<bool> menu_check_posted{false};

void post_menu_check(std::weak_ptr<AppState> weak) {
    if (menu_check_posted.exchange(true)) return;
    ui_post([weak = std::move(weak)] {
        menu_check_posted = false;
        if (const auto state = weak.lock()) tray_menu_refresh(*state);
    });
}

// Keeps the icon's menu in step with the state. A thread of its own sleeps on the event bus
// and asks the UI thread for a check when an event may have changed the menu; the overlay
// asks for one itself when it is shown or hidden (`overlay_on_shown_change`). Nothing wakes
// while nothing happens. The thread ends when the bus closes, or at exit.
void keep_menu_current(const std::shared_ptr<AppState>& state) {
    static std::jthread watcher;  // one icon per process
    overlay_on_shown_change(&tray_menu_refresh);
    tray_menu_refresh(*state);
    watcher = spawn_thread("quillmar-tray",
                           [weak = std::weak_ptr<AppState>(state),
                            events = state->events.subscribe()](std::stop_token stop) mutable {
                               while (auto received = events.recv(stop)) {
                                   if (std::holds_alternative<BroadcastClosed>(*received)) return;
                                   if (changes_menu(*received)) post_menu_check(weak);
                               }
                           });
}

TrayMenuItem action(std::string id, Lang ui, std::string_view key) {
    return {.id = std::move(id), .label = i18n_lookup(ui, key)};
}

}  // namespace

// ---- menu state ----

TrayMenuState tray_menu_snapshot(const Shell& app, AppState& state) {
    TrayMenuState out;
    {
        const auto settings = state.config.read();
        out.reply = settings->translation.outgoing_target;
        out.ui = state_ui_lang(state, *settings);
    }
    out.version = std::string(app.context().version);
    out.in_use = app_in_use(state);
    out.running = pipeline_status_snapshot(state).running;
    out.overlay = state.overlay_shown.load();
    out.editing = state.overlay_editing.load();
    out.langs = reply_language_list(state);
    return out;
}

std::vector<TrayMenuItem> tray_menu_items(const TrayMenuState& state) {
    const Lang ui = state.ui;
    const TrayMenuItem separator{.kind = TrayItemKind::separator};
    TrayMenuItem reply{.label = i18n_lookup(ui, "tray.reply"), .kind = TrayItemKind::submenu};
    reply.children.push_back({.id = "reply:auto",
                              .label = i18n_lookup(ui, "tray.reply_auto"),
                              .kind = TrayItemKind::radio,
                              .checked = !state.reply});
    for (const Lang lang : state.langs)
        reply.children.push_back({.id = fmt::format("{}{}", kReplyPrefix, enum_word(lang)),
                                  .label = std::string(lang_own_name(lang)),
                                  .kind = TrayItemKind::radio,
                                  .checked = state.reply == lang});
    return {
        action("open", ui, "tray.open"),
        separator,
        state.running ? action("stop", ui, "tray.stop") : action("start", ui, "tray.start"),
        action("overlay:show", ui, state.overlay ? "tray.overlay_hide" : "tray.overlay_show"),
        action("overlay:edit", ui, state.editing ? "tray.overlay_edit_done" : "tray.overlay_edit"),
        std::move(reply),
        separator,
        action("settings", ui, "tray.settings"),
        action("updates", ui, "tray.updates"),
        separator,
        action("quit", ui, "tray.quit"),
    };
}

// ---- placing the tray window ----

PhysicalRect tray_menu_rect(double x, double y, double width, double height,
                            const PhysicalRect& work_area, double scale) {
    const std::int64_t w = saturate_i32(std::ceil(width * scale));
    const std::int64_t h = saturate_i32(std::ceil(height * scale));
    std::int64_t px = saturate_i32(std::round(x));
    const std::int64_t py = saturate_i32(std::round(y));
    const std::int64_t wx = work_area.x, wy = work_area.y;
    const std::int64_t right = wx + work_area.width, bottom = wy + work_area.height;
    if (px + w > right) px -= w;                         // opens to the left of the pointer
    const std::int64_t y0 = py - h >= wy ? py - h : py;  // above the pointer when there is room
    return {
        .x = static_cast<std::int32_t>(std::clamp(px, wx, std::max(wx, right - w))),
        .y = static_cast<std::int32_t>(std::clamp(y0, wy, std::max(wy, bottom - h))),
        .width = static_cast<std::int32_t>(w),
        .height = static_cast<std::int32_t>(h),
    };
}

std::optional<MonitorInfo> monitor_for_point(const std::vector<MonitorInfo>& monitors, double x,
                                             double y) {
    const auto holds = [&](const MonitorInfo& m) {
        const PhysicalRect& r = m.area;
        return x >= r.x && x < static_cast<double>(r.x) + r.width && y >= r.y &&
               y < static_cast<double>(r.y) + r.height;
    };
    if (const auto it = std::ranges::find_if(monitors, holds); it != monitors.end()) return *it;
    if (const auto it = std::ranges::find_if(monitors, &MonitorInfo::primary); it != monitors.end())
        return *it;
    return std::nullopt;
}

// ---- operations ----

std::expected<void, std::string> tray_create(Shell& app, const std::shared_ptr<AppState>& state) {
    const TrayIconImage image{
        .folder = state->data_dir / "icons",
        .logo_svg = app.context().assets ? app.context().assets("img/logo.svg").value_or("")
                                         : std::string_view(),
    };
    auto created = tray_icon_create(app.context().identifier, app.context().product_name, image,
                                    [weak = std::weak_ptr<AppState>(state)](std::string_view id) {
                                        const auto st = weak.lock();
                                        if (Shell* shell = st ? app_shell(*st) : nullptr)
                                            tray_menu_pick_apply(*shell, st, id);
                                    });
    if (!created) return created;
    keep_menu_current(state);
    if (app.has_window(kTray)) {
        native_window_apply_frame_style(app, kTray);
        // A close request already hides it (the shell's close handler); losing the focus
        // closes the menu the way a context menu goes.
        native_window_on_focus_lost(app, kTray, [&app] { tray_menu_close(app); });
    }
    return {};
}

void tray_menu_refresh(AppState& state) {
    Shell* shell = app_shell(state);
    if (!shell || !tray_icon_exists()) return;
    auto items = tray_menu_items(tray_menu_snapshot(*shell, state));
    if (items == shown_menu()) return;
    tray_icon_set_menu(items);
    shown_menu() = std::move(items);
}

void tray_icon_event(Shell& app, TrayButton button, double x, double y) {
    switch (button) {
        case TrayButton::left:
            main_window_show(app);
            break;
        case TrayButton::right:
            *tray_click_position().lock() = std::pair{x, y};
            app.emit(kTray, "tray-open", "null");
            break;
        case TrayButton::middle:
            break;
    }
}

void tray_menu_close(Shell& app) {
    app.hide(kTray);
}

void tray_menu_place(Shell& app, double width, double height) {
    const auto click = tray_click_position().copy();
    if (!app.has_window(kTray) || !click) return;
    const auto monitors = native_monitors();
    const auto monitor = monitor_for_point(monitors.value_or(std::vector<MonitorInfo>{}),
                                           click->first, click->second);
    if (!monitor) return;
    const PhysicalRect rect = tray_menu_rect(click->first, click->second, width, height,
                                             monitor->work_area, monitor->scale);
    const PhysicalPoint at{rect.x, rect.y};
    const auto w = static_cast<std::uint32_t>(rect.width),
               h = static_cast<std::uint32_t>(rect.height);
    native_window_set_position(app, kTray, at);
    native_window_set_size(app, kTray, w, h);
    native_window_set_position(app, kTray, at);
    if (!app.is_visible(kTray)) {
        app.show(kTray);
        native_window_set_size(app, kTray, w, h);
    }
    app.focus(kTray);
}

namespace {

// The menu's start and stop. A start waits on the disk (Steam's files, the console log's end,
// the settings) and a stop on the reading threads, so both run on the blocking pool, in turn
// with the pages' starts, stops and saves; without a runtime (tests) they run here.
void tray_pipeline_switch(Shell& app, const std::shared_ptr<AppState>& state, bool start) {
    const auto run = [start](AppState& st) {
        std::expected<void, std::string> done;
        if (!start) {
            pipeline_stop(st);
            overlay_set_visible(st, false);
            return done;
        }
        done = pipeline_consent_check(st);
        if (done) done = pipeline_start_for_player(st, pipeline_start_game(st));
        if (!done) emit_toast(st, "error", done.error());
        return done;
    };
    const std::optional<boost::asio::any_io_executor> tasks = state->task_executor.copy();
    if (!tasks) {
        if (!run(*state)) main_window_show(app);
        return;
    }
    ordered_post(*state, *tasks, start ? "tray start" : "tray stop",
                 [state, run]() -> boost::asio::awaitable<void> {
                     if (!co_await await_blocking(*state, [&] { return run(*state); }))
                         on_ui(*state, [](AppState&, Shell& shell) { main_window_show(shell); });
                 });
}

}  // namespace

void tray_menu_pick_apply(Shell& app, const std::shared_ptr<AppState>& state, std::string_view id) {
    tray_menu_close(app);
    if (!state) return;
    if (id == "start" || id == "stop") {
        tray_pipeline_switch(app, state, id == "start");
    } else if (id == "open") {
        main_window_show(app);
    } else if (id == "settings") {
        main_window_show(app);
        emit_event(*state, event::OpenSettings{});
    } else if (id == "updates") {
        main_window_show(app);
        update_tray_check_start(state);
    } else if (id == "quit") {
        // The pipeline stops as the application ends (~ShellApp), after the loop: a start
        // under way may hold its lifecycle lock through a long scan of the console log.
        app.quit(0);
    } else if (id == "overlay:show") {
        overlay_toggle(*state);
    } else if (id == "overlay:edit") {
        overlay_set_editing(*state, !state->overlay_editing.load());
    } else if (id.starts_with(kReplyPrefix)) {
        const std::string_view code = id.substr(kReplyPrefix.size());
        const std::optional<Lang> target = code == "auto" ? std::nullopt : lang_from_locale(code);
        state_change_config_in_order(*state, "tray reply language", [target](AppConfig& config) {
            config.translation.outgoing_target = target;
        });
    }
}

}  // namespace quillmar::desktop

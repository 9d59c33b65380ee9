// The tray icon and the tray menu.
//
// The icon is a StatusNotifier item (the Linux desktop's tray). Such an icon reports
// neither its clicks nor the pointer, so it carries a native menu with the items of the
// tray page (same ids, same actions), rebuilt from `tray_menu_snapshot` whenever the
// pipeline status, the settings, the account or the overlay change, and labelled in the player's
// language. The web tray window and its commands stay: `tray_menu_place` opens it at the
// last recorded click point, `tray_menu_close` hides it, `tray_menu_pick_apply` runs a
// picked item.
//
// Threads: the icon, its menu and the tray window live on the UI thread; the command
// bodies run where the dispatcher runs them (inline commands on the UI thread).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/desktop/shell/shell.hpp"
#include "quillmar/desktop/shell/tray_icon.hpp"

namespace quillmar::desktop {

struct AppState;
class Shell;

// What the tray menu shows; the result of the command `tray_menu`.
struct TrayMenuState {
    std::string version;
    Lang ui = Lang::en;
    bool in_use = false;
    bool running = false;
    bool overlay = false;
    bool editing = false;
    std::optional<Lang> reply;  // none = automatic
    std::vector<Lang> langs;
    bool operator==(const TrayMenuState&) const = default;
};

// The menu's state now: version, UI language, in-use, running, overlay flags, reply
// language and the reply languages to offer.
TrayMenuState tray_menu_snapshot(const Shell& app, AppState& state);

// ---- the native menu (pure) ----

// The items of the menu for `state`, labelled with the "tray." texts in its UI language; the
// reply languages carry the names the pages give them.
std::vector<TrayMenuItem> tray_menu_items(const TrayMenuState& state);

// ---- placing the tray window (pure) ----

// Where the tray window opens for a menu of `width` x `height` CSS pixels, clicked at
// (`x`, `y`) physical pixels on a monitor with `work_area` and `scale`: beside the pointer,
// to its left or above it when there is no room, kept inside the work area.
PhysicalRect tray_menu_rect(double x, double y, double width, double height,
                            const PhysicalRect& work_area, double scale);

// The monitor whose area holds the point, else the primary one, else none.
std::optional<MonitorInfo> monitor_for_point(const std::vector<MonitorInfo>& monitors, double x,
                                             double y);

// ---- operations ----

// Builds and registers the icon with its menu; then styles the tray window and makes it
// hide on a close request or when it loses the focus. An error when the icon cannot be
// built (no session bus, no StatusNotifier host); the program then runs without one.
// UI thread.
std::expected<void, std::string> tray_create(Shell& app, const std::shared_ptr<AppState>& state);

// Whether the icon exists: created, with a tray host to show it. Without one the player
// has no way back to a hidden main window.
bool tray_icon_exists();

// Rebuilds the icon's menu from the state and replaces it when its items differ. The menu
// follows the events that may change it on its own; the overlay calls this when it is
// shown or hidden, which sends no event. Nothing without an icon. UI thread.
void tray_menu_refresh(AppState& state);

// A click on the icon, for backends that report one: left shows the main window, right
// records the point and sends "tray-open" to the tray page.
enum class TrayButton : std::uint8_t { left, right, middle };
void tray_icon_event(Shell& app, TrayButton button, double x, double y);

// Body of `tray_menu_hide`: hides the tray window.
void tray_menu_close(Shell& app);

// Body of `tray_menu_show`: places, sizes, shows and focuses the tray window at the last
// recorded click point. Nothing without a recorded click.
void tray_menu_place(Shell& app, double width, double height);

// Body of `tray_menu_pick`: hides the tray window, then runs the item `id` (start, stop,
// open, settings, updates, quit, overlay:show, overlay:edit, reply:auto, reply:<code>).
// `state` may be empty: only the window is hidden then.
void tray_menu_pick_apply(Shell& app, const std::shared_ptr<AppState>& state, std::string_view id);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::TrayMenuState> {
    using T = desktop::TrayMenuState;
    static constexpr std::string_view name = "TrayMenuState";
    static constexpr auto fields = std::tuple{
        field("version", &T::version), field("ui", &T::ui),           field("in_use", &T::in_use),
        field("running", &T::running), field("overlay", &T::overlay), field("editing", &T::editing),
        field("reply", &T::reply),     field("langs", &T::langs),
    };
};

}  // namespace quillmar::json

// The platform's tray icon with its native menu. UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::desktop {

enum class TrayItemKind : std::uint8_t { action, check, radio, separator, submenu };

// One item of the native menu.
struct TrayMenuItem {
    std::string id;  // the id `tray_menu_pick_apply` takes; empty for separators and submenus
    std::string label;
    TrayItemKind kind = TrayItemKind::action;
    bool checked = false;
    std::vector<TrayMenuItem> children;  // submenu items
    bool operator==(const TrayMenuItem&) const = default;
};

// Runs the item the player picked in the native menu, by its id.
using TrayPick = std::function<void(std::string_view id)>;

// What the tray shows for the icon: the program's logo (SVG text), drawn into an icon
// file in `folder` that the tray host reads; no picture when `logo_svg` is empty.
struct TrayIconImage {
    std::filesystem::path folder;
    std::string_view logo_svg;
};

// Builds and registers the one icon of the process (`id` names it to the desktop, `title`
// is what the desktop shows for it); an error when the desktop has no tray to show it.
std::expected<void, std::string> tray_icon_create(std::string_view id, std::string_view title,
                                                  const TrayIconImage& image, TrayPick on_pick);

// Replaces the icon's menu. Nothing without an icon.
void tray_icon_set_menu(const std::vector<TrayMenuItem>& items);

}  // namespace quillmar::desktop

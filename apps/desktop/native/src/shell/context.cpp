#include "quillmar/desktop/shell/context.hpp"

#include <algorithm>

#include "quillmar/desktop/build_config.hpp"
#include "quillmar/embedded/web.hpp"
#include "quillmar/embedded/web_build.hpp"
#include "quillmar/version.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::array<std::string_view, 9> kWindowOpWords = {
    "minimize", "toggle_maximize", "close",      "start_dragging", "start_resizing", "hide",
    "show",     "set_focus",       "unminimize",
};

// Pages use minimize, toggle maximize and close (the main page draws its own title bar),
// dragging (main, overlay, composer) and resizing (the overlay while it is edited); hide,
// show and focus are granted as well.
constexpr std::array<WindowOp, 8> kPageWindowOps = {
    WindowOp::minimize,       WindowOp::toggle_maximize, WindowOp::close,
    WindowOp::start_dragging, WindowOp::start_resizing,  WindowOp::hide,
    WindowOp::show,           WindowOp::set_focus,
};

constexpr std::array<WindowSpec, 4> kWindows = {{
    {.label = "main",
     .page = "index.html",
     .title = "Quillmar AI",
     .size = {430, 760},
     .min_size = LogicalSize{360, 560},
     .placement = WindowPlacement::centred,
     .visible = true,
     .focused = true,
     .taskbar = true,
     .shadow = true,
     .resizable = true,
     .maximizable = true,
     .minimizable = true},
    {.label = "overlay",
     .page = "overlay.html",
     .title = "Quillmar AI Overlay",
     .size = {560, 300},
     .placement = WindowPlacement::at,
     .position = {60, 400},
     .transparent = true,
     .always_on_top = true,
     .resizable = true,
     .maximizable = true,
     .minimizable = true},
    {.label = "composer",
     .page = "composer.html",
     .title = "Quillmar AI Composer",
     .size = {720, 210},
     .placement = WindowPlacement::centred,
     .focused = true,
     .transparent = true,
     .always_on_top = true,
     .maximizable = true,
     .minimizable = true},
    {.label = "tray",
     .page = "tray.html",
     .title = "Quillmar AI Menu",
     .size = {240, 320},
     .placement = WindowPlacement::system,
     .focused = true,
     .always_on_top = true,
     .shadow = true,
     .background = Rgba{18, 27, 45, 255},
     // The tray icon's own menu is native; this page opens only where an icon's right
     // click reaches the program (tray-open), and draws itself from the menu state then.
     .page_on_demand = true},
}};

}  // namespace

std::string_view window_op_word(WindowOp op) {
    return kWindowOpWords[static_cast<std::size_t>(op)];
}

std::optional<WindowOp> window_op_from_word(std::string_view word) {
    const auto it = std::ranges::find(kWindowOpWords, word);
    if (it == kWindowOpWords.end()) return std::nullopt;
    return static_cast<WindowOp>(it - kWindowOpWords.begin());
}

const WindowSpec* AppContext::window(std::string_view label) const {
    const auto it = std::ranges::find(windows, label, &WindowSpec::label);
    return it == windows.end() ? nullptr : &*it;
}

bool AppContext::page_may(WindowOp op) const {
    return std::ranges::find(page_window_ops, op) != page_window_ops.end();
}

AppContext app_context_build(AssetLookup assets) {
    const std::string_view host = build::update_host;
    return AppContext{
        .product_name = "Quillmar AI",
        .main_binary_name = "Quillmar AI",
        .identifier = "com.quillmarai.desktop",
        .version = kVersion,
        .description = "Quillmar AI desktop app: in-game chat translation overlay",
        .package_name = "quillmar-desktop",
        .windows = kWindows,
        .dev_url = build::dev_server ? "http://127.0.0.1:1420/" : "",
        .assets = std::move(assets),
        .updater = {.endpoint =
                        host.empty() ? std::string() : std::string(host) + "/stable/latest.json",
                    .public_key = build::update_public_key},
        .page_window_ops = kPageWindowOps,
    };
}

AssetLookup embedded_front_end() {
    // The front end's own files, then the constants the build writes beside them.
    return [](std::string_view path) {
        auto file = embedded::web().find(path);
        return file ? file : embedded::web_build().find(path);
    };
}

}  // namespace quillmar::desktop

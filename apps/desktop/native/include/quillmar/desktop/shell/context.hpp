// The application context: the configuration compiled into the program and handed to
// the shell at start-up. It fixes the identity, the four windows with their pages and
// initial attributes, where the pages come from, the updater settings and which window
// operations the pages may call. It has no behaviour; nothing reads it but the shell,
// and it never changes after it was built.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::desktop {

// One file of the front end by its path inside it ("index.html", "js/bridge.js"); nothing
// when there is no such file. The bytes stay valid for the life of the process.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct LogicalPoint {
    double x = 0;
    double y = 0;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

enum class WindowPlacement : std::uint8_t {
    centred,  // centred on the screen
    at,       // at `position`
    system,   // left to the windowing system
};

// One window as the shell creates it at start-up. Sizes and positions are logical pixels.
struct WindowSpec {
    std::string_view label;  // how native code and pages find the window
    std::string_view page;   // path inside the front end
    std::string_view title;
    LogicalSize size;
    std::optional<LogicalSize> min_size;
    std::optional<LogicalSize> max_size;
    WindowPlacement placement = WindowPlacement::system;
    LogicalPoint position;  // used with WindowPlacement::at
    bool visible = false;
    bool focused = false;  // takes the focus when first shown
    bool focusable = true;
    bool decorations = false;
    bool transparent = false;
    bool always_on_top = false;
    bool taskbar = false;
    bool shadow = false;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = true;
    std::optional<Rgba> background;  // none: the web view's own
    // The page loads when it is first needed (the window shown, or an event sent to this
    // window alone) instead of at start: for windows that are rarely or never opened.
    bool page_on_demand = false;
};

// The operations on a window. A page may ask for those that the context grants, on its own
// window only; native code may use all of them.
enum class WindowOp : std::uint8_t {
    minimize,
    toggle_maximize,
    close,
    start_dragging,
    start_resizing,
    hide,
    show,
    set_focus,
    unminimize,
};

// The word a page sends for an operation ("toggle_maximize") and back.
std::string_view window_op_word(WindowOp op);
std::optional<WindowOp> window_op_from_word(std::string_view word);

// The shell's updater. The endpoint's host and the key are build settings
// (QUILLMAR_UPDATE_HOST, QUILLMAR_UPDATE_PUBKEY); both are empty in a build that names
// no update host.
struct UpdaterSettings {
    std::string endpoint;    // "<host>/stable/latest.json", or empty
    std::string public_key;  // base64 of a minisign public-key file (152 characters), or empty
    bool version_bound_signatures = true;
    std::string_view windows_install_mode = "quiet";
};

struct AppContext {
    std::string_view product_name;
    std::string_view main_binary_name;
    std::string_view identifier;
    std::string_view version;
    std::string_view description;
    std::string_view package_name;

    // main, overlay, composer, tray, in this order.
    std::array<WindowSpec, 4> windows;

    // Where pages come from: the front end's dev server ("http://127.0.0.1:1420/") in a
    // build configured with QUILLMAR_DEV_SERVER, else empty and the embedded `assets`.
    std::string dev_url;
    AssetLookup assets;

    UpdaterSettings updater;

    // Window operations granted to the pages of all four windows.
    std::span<const WindowOp> page_window_ops;

    const WindowSpec* window(std::string_view label) const;
    bool page_may(WindowOp op) const;
};

// The context of this build around the given front-end files. Called once by the
// program entry; tests pass files of their own.
AppContext app_context_build(AssetLookup assets);

// The front end compressed into the program.
AssetLookup embedded_front_end();

}  // namespace quillmar::desktop

// The desktop shell: the four windows of the application context, each with a web view
// showing its page, the command bridge from the pages to native code and the events
// from native code to the pages.
//
// One engine interface: `Shell` holds everything that does not depend on the toolkit
// (message routing, the page policy, building the scripts that carry events) and calls
// `*_impl` hooks that a backend implements (src/shell/linux/ for GTK + WebKitGTK). Callers
// never see a toolkit type.
//
// Threads: the shell lives on the UI thread. `emit`, `emit_all`, the window requests
// (`show`, `hide`, `focus`, `unminimize`), `quit`, `Reply` and `ui_post` may be used from
// any thread: called elsewhere, they are posted to the UI thread. Everything else only on
// the UI thread.
//
// Pages reach native code through `quillmar.invoke(command, args)` (js/bridge.js), which
// returns a promise settled by the `Reply` of the call; they receive native events through
// `quillmar.listen(event, callback)`. Page security: pages are served from the embedded
// front end under a strict content security policy, the bridge takes calls only from
// those pages, and a page cannot navigate anywhere else (an http or https link the user
// clicks opens in the system browser).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillmar/desktop/app_handle.hpp"
#include "quillmar/desktop/logging.hpp"
#include "quillmar/desktop/shell/context.hpp"
#include "quillmar/desktop/ui_thread.hpp"

namespace quillmar::desktop {

// A rectangle in physical pixels.
struct PhysicalRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const PhysicalRect&) const = default;
};

// A rectangle of a page, in the page's pixels (CSS pixels, the toolkit's logical pixels),
// from the window's top-left corner inside its frame; `radius` rounds its corners (0: square).
struct PageRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t radius = 0;
    bool operator==(const PageRect&) const = default;
};

// The physical pixels wholly inside the page rectangle `rect`, drawn at `scale` physical
// pixels per page pixel, as rectangles within `bounds`: where its corners are rounded, the
// rows they cut into are bands as wide as the pixels the curve leaves whole, so that no
// pixel it covers only in part (or not at all) is among them. Any page values are taken:
// the arithmetic is 64-bit, the radius at most half the shorter side.
std::vector<PhysicalRect> page_rect_pixels(const PageRect& rect, int scale,
                                           const PhysicalRect& bounds);

struct PhysicalPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPoint&) const = default;
};

// One monitor: its whole area, its work area (without panels) and its scale factor.
struct MonitorInfo {
    PhysicalRect area;
    PhysicalRect work_area;
    double scale = 1.0;
    bool primary = false;
};

// The answer to one page call: resolves the page's promise with a JSON text or rejects it
// with an error text. Only the first answer counts; a call dropped without an answer is
// rejected, so no promise is left hanging. Movable, usable from any thread.
class Reply {
public:
    // Receives the answer: true with a JSON text, false with an error text.
    using Settle = std::function<void(bool ok, std::string text)>;

    Reply() = default;
    explicit Reply(Settle settle) : settle_(std::move(settle)) {}
    Reply(Reply&& other) noexcept : settle_(std::exchange(other.settle_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(std::string json) { settle(true, std::move(json)); }
    void reject(std::string text) { settle(false, std::move(text)); }
    // Whether an answer is still owed.
    bool pending() const { return static_cast<bool>(settle_); }

private:
    void settle(bool ok, std::string text);
    Settle settle_;
};

// One call of a page: the command name as sent, its argument object and the reply.
struct CommandCall {
    std::string window;  // label of the calling page's window
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    Reply reply;
};

// Takes a page call. Returns false, leaving the reply untouched, when it does not know the
// command; the shell then rejects the call with "Command {name} not found".
using CommandHandler = std::function<bool(CommandCall& call)>;

// The edge or corner a page resizes its window from (start_resizing).
enum class ResizeEdge : std::uint8_t {
    north_west, north, north_east, west, east, south_west, south, south_east,
};
std::optional<ResizeEdge> resize_edge_from_word(std::string_view word);

// What becomes of a navigation a page starts.
enum class NavigationVerdict : std::uint8_t { allow, open_external, refuse };

struct ShellOptions {
    // The web views' persistent storage goes into <data_dir>/webview; with an empty path
    // nothing is stored.
    std::filesystem::path data_dir;
    // Opens an http or https address in the system browser; the default goes through GIO.
    std::function<void(const std::string& url)> open_external;
    // The views share one web process unless this is set (QUILLMAR_SEPARATE_WEB_PROCESSES
    // in the program): kept to measure what the sharing saves. Set, every page also loads
    // at start, windows marked `page_on_demand` too, as before the sharing.
    bool separate_web_processes = false;
    // The languages the pages' navigator reports, most wanted first ("en", "zh-tw", ...);
    // empty leaves the web engine's own guess.
    std::vector<std::string> languages;
};

// A window's page whose web process ends (a crash of the engine, an out-of-memory kill, a
// kill by hand) is loaded again, and takes its state from the backend as at start; pages that
// share one web process go and come back together. A page whose process ends
// `kPageEndsMax` times within `kPageEndsSpan` would only end again: the page is then left as
// it is and the player is told in a native dialog, which needs no page.
inline constexpr std::size_t kPageEndsMax = 3;
inline constexpr std::chrono::milliseconds kPageEndsSpan{60'000};

// The recent ends of one page's web process.
class PageEnds {
public:
    using Clock = std::chrono::steady_clock;
    // Records an end at `now`; whether the page may still be loaded again.
    bool record(Clock::time_point now);
    // The ends within the span before the last one recorded, that one included.
    std::size_t recent() const { return ends_.size(); }

private:
    std::deque<Clock::time_point> ends_;
};

// What happened to a window's page: its web process ended (`lost`: it shows nothing it
// could keep up to date, whether or not it is loaded again), or it has loaded again after
// that (`back`).
enum class PageChange : std::uint8_t { lost, back };

// What the shell does with a page whose web process ended: loads it again, leaves a hidden
// page that loads on demand to load when it is next needed, or leaves it as it is.
enum class PageEndVerdict : std::uint8_t { reload, load_when_needed, give_up };

// The origin of the embedded pages ("quillmar://app") and the folder every page address
// starts with.
inline constexpr std::string_view page_scheme = "quillmar";
inline constexpr std::string_view page_origin = "quillmar://app";

// The content security policy of every embedded page: only the application's own scripts,
// styles and connections; images also from data: and blob: addresses; nothing inline.
inline constexpr std::string_view page_content_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'self'; media-src 'self'; object-src 'none'; "
    "frame-src 'none'; worker-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// A JavaScript string literal (double quotes) holding `text`. Every text the shell hands to
// a page script goes through here. The literal is plain ASCII: everything else is written
// as \u escapes, and bytes that are not UTF-8 become U+FFFD.
std::string js_string(std::string_view text);

// The MIME type a front-end file is served with, by its extension.
std::string_view mime_type_for(std::string_view path);

// One front-end file as the shell serves it.
struct PageResource {
    std::string_view bytes;
    std::string_view mime_type;
};

class Shell : public AppHandle {
public:
    // Creates every window of `context` (which must outlive the shell) with its page; only
    // the windows marked visible are shown. Needs the display; call on the thread that will
    // run the UI loop.
    static std::expected<std::unique_ptr<Shell>, std::string> create(const AppContext& context,
                                                                     ShellOptions options = {});
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const AppContext& context() const { return context_; }

    void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
    // Called when the user or the page asks a window to close. Windows are never destroyed
    // before the shell; without a handler the window is hidden.
    void set_close_handler(std::function<void(std::string_view label)> handler) {
        close_handler_ = std::move(handler);
    }
    // Called on the UI thread when a window's page is lost or back (see `PageChange`).
    void set_page_handler(std::function<void(std::string_view label, PageChange change)> handler) {
        page_handler_ = std::move(handler);
    }
    // Where the shell's own texts (a text field's context menu) come from: the text of a
    // UI text key in the language the player reads the pages in. Without one, the
    // desktop's language is used.
    void set_text_source(std::function<std::string(std::string_view key)> source) {
        text_source_ = std::move(source);
    }

    // Sends a native event to the page of one window, or of every window. `payload_json`
    // is the event's JSON text. Any thread, while the shell lives. Events sent to a window
    // while its page loads (at start, or a reload) wait and reach the page in order once it
    // has loaded. A window whose page loads on demand (`page_on_demand`) starts loading it
    // on the first event sent to it alone, or when first shown; until then events for every
    // window pass it by: the page reads the state it needs as it loads.
    void emit(std::string_view label, std::string_view event, std::string_view payload_json);
    void emit_all(std::string_view event, std::string_view payload_json) override;

    bool has_window(std::string_view label) const { return context_.window(label) != nullptr; }
    void show(std::string_view label) { window_op(label, WindowOp::show); }
    void hide(std::string_view label) { window_op(label, WindowOp::hide); }
    void focus(std::string_view label) { window_op(label, WindowOp::set_focus); }
    void unminimize(std::string_view label) { window_op(label, WindowOp::unminimize); }
    bool is_visible(std::string_view label) const;
    // The window's X11 id; 0 while it has never been shown.
    std::uint64_t native_handle(std::string_view label) const;
    // The address the window's web view shows now.
    std::string current_url(std::string_view label) const;

    // Runs the UI loop until `quit`; returns its exit code.
    int run() { return run_impl(); }
    void quit(int exit_code);

    // The address the page of a window is loaded from.
    std::string page_url(const WindowSpec& window) const;
    // Whether an address belongs to the application's own pages.
    bool is_own_page(std::string_view url) const;
    // The verdict on a navigation to `url`: the application's own pages load in place (but
    // never in a new window), an http or https link the user clicked opens in the system
    // browser, anything else is refused.
    NavigationVerdict navigation_verdict(std::string_view url, bool user_link_click,
                                         bool new_window) const;
    // The file a page address of the embedded front end names ("/" is index.html).
    std::optional<PageResource> serve(std::string_view path) const;

protected:
    Shell(const AppContext& context, ShellOptions options);

    // A message a page posted to the bridge (its text, and the address of the page that
    // sent it). Routes commands to the handler and window operations to the backend.
    void on_page_message(std::string_view label, std::string_view sender_url,
                         std::string_view text, Reply reply);
    void on_close_request(std::string_view label);
    void on_navigation(std::string_view label, std::string_view url, NavigationVerdict verdict);

    // The web process of a window's page ended at `now` for `reason` (a word or two for the
    // log): logs it, tells the page handler the page is lost and counts the end. Returns what
    // becomes of the page: after a reload the backend calls `on_page_back` once it has
    // loaded; a page whose process ended too often is left as it is, and the backend tells
    // the player with `pages_stopped_texts`.
    PageEndVerdict on_page_process_ended(std::string_view label, std::string_view reason,
                                         PageEnds::Clock::time_point now);
    void on_page_back(std::string_view label);
    // The native dialog's texts when pages are no longer loaded again: its heading, its
    // explanation and its two buttons, quit and close.
    struct StoppedTexts {
        std::string heading, detail, quit, close;
    };
    StoppedTexts pages_stopped_texts() const;

    const ShellOptions& options() const { return options_; }
    // The text of a UI text key, from the text source.
    std::string text(std::string_view key) const;

    // Backend hooks, all called on the UI thread.
    // Runs an event's script in the page of one window; `to_all` when the same script goes
    // to every window.
    virtual void eval_impl(std::string_view label, const std::string& script, bool to_all) = 0;
    virtual void window_op_impl(std::string_view label, WindowOp op, ResizeEdge edge) = 0;
    virtual bool is_visible_impl(std::string_view label) const = 0;
    virtual std::uint64_t native_handle_impl(std::string_view label) const = 0;
    virtual std::string current_url_impl(std::string_view label) const = 0;
    virtual int run_impl() = 0;
    virtual void quit_impl(int exit_code) = 0;

private:
    void window_op(std::string_view label, WindowOp op, ResizeEdge edge = ResizeEdge::south_east);
    void deliver(std::string_view label, std::string_view event, std::string_view payload_json,
                 bool to_all);
    // Runs `work` on the UI thread while the shell lives (in place when called there).
    void post(std::function<void()> work);
    void page_window_op(std::string_view label, const nlohmann::json& message, Reply& reply);

    const AppContext& context_;
    ShellOptions options_;
    CommandHandler command_handler_;
    std::function<void(std::string_view)> close_handler_;
    std::function<std::string(std::string_view)> text_source_;
    std::function<void(std::string_view, PageChange)> page_handler_;
    std::map<std::string, PageEnds, std::less<>> page_ends_;
    // Posted work checks this before touching the shell, which may be gone by then.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Sets what the web engine and the GL it draws with read from the environment, which the
// web processes inherit. Call it before any thread starts: setting a variable races with
// every thread that reads one. What the player's environment sets stays as it is.
void shell_environment_prepare();

// Whether GL can only be a software rasterizer here: no GPU render node in `dri_dir` that
// this user may open (no GPU, or none passed to this machine), or software forced
// (`LIBGL_ALWAYS_SOFTWARE` true as Mesa reads it: "1", or "true", "yes" or "y" in any
// case).
bool gl_is_software(const std::filesystem::path& dri_dir, const EnvLookup& getenv);

}  // namespace quillmar::desktop

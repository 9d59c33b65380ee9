// The toolkit-independent half of the shell: page policy, bridge messages, event scripts.
#include "quillmar/desktop/shell/shell.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/i18n.hpp"

namespace quillmar::desktop {
namespace {

const auto& shell_log() {
    static const auto log = logger("quillmar_desktop::shell");
    return log;
}

// The position of a word is cast straight to ResizeEdge, so this order must match the enumerators:
// "north" is found at index 1 and becomes the edge of value 1.
constexpr std::array<std::string_view, 8> kEdgeWords = {
    "north_west", "north", "north_east", "west", "east", "south_west", "south", "south_east",
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() &&
           std::ranges::equal(s.substr(0, prefix.size()), prefix, [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
           });
}

// The unit must fit in 16 bits; a larger one would print more than the four digits the escape
// allows.
void append_u16(std::string& out, unsigned unit) {
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", unit);
}

}  // namespace

// ---- Reply ----

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The call still held here is rejected before the new one takes its place, so its caller
        // is not left waiting. The exchange below empties other, whose destructor then has nothing
        // to answer.
        settle(false, "the call was replaced before it was answered");
        settle_ = std::exchange(other.settle_, nullptr);
    }
    return *this;
}

Reply::~Reply() {
    // Rejects a reply nobody answered. It runs under guard because an exception leaving a
    // destructor would end the process.
    guard("dropped reply", [&] { settle(false, "the call ended without an answer"); });
}

void Reply::settle(bool ok, std::string text) {
    // The callback is taken out before it runs, so a reply is answered at most once: later calls,
    // including the destructor's, find it empty and do nothing.
    if (auto settle = std::exchange(settle_, nullptr)) settle(ok, std::move(text));
}

// ---- pure helpers ----

std::optional<ResizeEdge> resize_edge_from_word(std::string_view word) {
    const auto it = std::ranges::find(kEdgeWords, word);
    if (it == kEdgeWords.end()) return std::nullopt;
    return static_cast<ResizeEdge>(it - kEdgeWords.begin());
}

// Turns a page rectangle with rounded corners into plain pixel rectangles inside bounds. For 100
// by 40 at 0,0 with radius 4 and scale 1, row 0 spans 4 to 96, row 1 spans 2 to 98, rows 2 and 3
// share a band from 1 to 99, rows 4 to 35 are full width, and the bottom mirrors the top.
std::vector<PhysicalRect> page_rect_pixels(const PageRect& rect, int scale,
                                           const PhysicalRect& bounds) {
    std::vector<PhysicalRect> out;
    const std::int64_t s = std::max(scale, 1);
    const std::int64_t left = rect.x * s, top = rect.y * s;
    const std::int64_t width = rect.width * s, height = rect.height * s;
    const std::int64_t b_left = bounds.x, b_top = bounds.y;
    const std::int64_t b_right = b_left + bounds.width, b_bottom = b_top + bounds.height;
    // Empty rectangles and empty bounds give an empty result; past this point both have a real
    // area.
    if (width <= 0 || height <= 0 || b_right <= b_left || b_bottom <= b_top) return out;
    const auto add = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
        x0 = std::max(x0, b_left), y0 = std::max(y0, b_top);
        x1 = std::min(x1, b_right), y1 = std::min(y1, b_bottom);
        if (x0 >= x1 || y0 >= y1) return;
        // The 32-bit casts fit because the edges were first clipped to bounds, whose values came
        // from such numbers.
        out.push_back({static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                       static_cast<std::int32_t>(x1 - x0), static_cast<std::int32_t>(y1 - y0)});
    };
    // A radius beyond half the shorter side would make opposite corners overlap, so it stops
    // there; a negative one counts as square corners.
    const double radius = std::clamp(static_cast<double>(rect.radius) * static_cast<double>(s),
                                     0.0, static_cast<double>(std::min(width, height)) / 2);
    // The rows the corners cut into, j from the top edge (and as many from the bottom edge).
    const auto cut_rows = static_cast<std::int64_t>(std::ceil(radius));
    // Row j spans [j, j + 1) from its edge; where it is farthest from the corner's centre, at
    // that edge, the curve is sqrt(j (2r - j)) from the centre across.
    const auto inset = [&](std::int64_t j) {
        const double across = std::sqrt(static_cast<double>(j) * (2 * radius - static_cast<double>(j)));
        // Rounded up, so a row is cut slightly too far in rather than reaching outside the curve.
        // For radius 4 and j = 1, across is about 2.65 and the inset is 2.
        return static_cast<std::int64_t>(std::ceil(radius - across));
    };
    // Only the rows inside the bounds are looked at: their number is bounded whatever the page
    // sent. Rows of the same width make one band.
    const auto bands = [&](std::int64_t row_of_0, std::int64_t direction, std::int64_t rows) {
        // Rows j with row_of_0 + direction * j inside [b_top, b_bottom).
        const std::int64_t a = direction > 0 ? b_top - row_of_0 : row_of_0 - (b_bottom - 1);
        const std::int64_t b = direction > 0 ? b_bottom - row_of_0 : row_of_0 - b_top + 1;
        // Skips rows outside the bounds without visiting them. With the bounds ending at 1080 and
        // the bottom row at 1099, counting upwards starts at j = 20, which is row 1079.
        const std::int64_t first = std::max<std::int64_t>(a, 0), end = std::min(b, rows);
        for (std::int64_t j = first; j < end;) {
            const std::int64_t in = inset(j);
            std::int64_t next = j + 1;
            while (next < end && inset(next) == in) ++next;
            // Counting up from the bottom edge, the last row of a band lies above its first, hence
            // the min and max.
            const std::int64_t r0 = row_of_0 + direction * j, r1 = row_of_0 + direction * (next - 1);
            add(left + in, std::min(r0, r1), left + width - in, std::max(r0, r1) + 1);
            j = next;
        }
    };
    bands(top, 1, cut_rows);
    // With an odd height the rows can overlap here: height 5 and radius 2.5 give 3 cut rows, so
    // this band would run from row 3 to row 2 and add drops it. The bottom call then takes min(3,
    // 2) = 2 rows, and 3 + 2 covers the height exactly once.
    add(left, top + cut_rows, left + width, top + height - cut_rows);
    // A side shorter than two corners: the rows from the top edge reach past the middle.
    bands(top + height - 1, -1, std::min(cut_rows, height - cut_rows));
    return out;
}

std::string js_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8_next(text, i);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x10000) {
            append_u16(out, c);
        } else {
            const char32_t v = c - 0x10000;
            append_u16(out, 0xd800 + (v >> 10));
            append_u16(out, 0xdc00 + (v & 0x3ff));
        }
    }
    out.push_back('"');
    return out;
}

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot counts only within the last path segment, so "v1.2/readme" has no extension and gets
    // the general type.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        for (const auto& [e, type] : kTypes)
            if (starts_with_ci(ext, e) && ext.size() == e.size()) return type;
    }
    return "application/octet-stream";
}

// ---- PageEnds ----

bool PageEnds::record(Clock::time_point now) {
    while (!ends_.empty() && now - ends_.front() >= kPageEndsSpan) ends_.pop_front();
    ends_.push_back(now);
    // Ends older than the span were dropped above, so this counts the recent ones including the
    // present. The end that brings the count to kPageEndsMax returns false, which makes
    // on_page_process_ended give up.
    return ends_.size() < kPageEndsMax;
}

// ---- Shell ----

Shell::Shell(const AppContext& context, ShellOptions options)
    : context_(context), options_(std::move(options)) {}

Shell::~Shell() = default;

// Until a text source is set, texts come from the built-in lookup in the system's language.
std::string Shell::text(std::string_view key) const {
    return text_source_ ? text_source_(key) : i18n_lookup(system_ui_lang(), key);
}

std::string Shell::page_url(const WindowSpec& window) const {
    // No slash is put between the two parts here, unlike below, so the development address has to
    // bring its own.
    if (!context_.dev_url.empty()) return context_.dev_url + std::string(window.page);
    return fmt::format("{}/{}", page_origin, window.page);
}

bool Shell::is_own_page(std::string_view url) const {
    const std::string_view base = context_.dev_url.empty() ? page_origin : context_.dev_url;
    if (!url.starts_with(base)) return false;
    // "quillmar://app" must be followed by its path, not by more host ("quillmar://app.x").
    return context_.dev_url.empty() ? url.size() > base.size() && url[base.size()] == '/' : true;
}

// Decides without acting; on_navigation carries the verdict out. Own pages may load in place but
// not in a new window. A web address goes to the system browser only after a click by the user, so
// a script cannot open it by itself.
NavigationVerdict Shell::navigation_verdict(std::string_view url, bool user_link_click,
                                            bool new_window) const {
    if (is_own_page(url)) return new_window ? NavigationVerdict::refuse : NavigationVerdict::allow;
    if (user_link_click && (starts_with_ci(url, "https://") || starts_with_ci(url, "http://")))
        return NavigationVerdict::open_external;
    return NavigationVerdict::refuse;
}

std::optional<PageResource> Shell::serve(std::string_view path) const {
    while (path.starts_with('/')) path.remove_prefix(1);
    // Replaced before the type is looked up, so a request for "/" is served as text/html.
    if (path.empty()) path = "index.html";
    if (!context_.assets) return std::nullopt;
    const auto bytes = context_.assets(path);
    if (!bytes) return std::nullopt;
    return PageResource{*bytes, mime_type_for(path)};
}

void Shell::emit(std::string_view label, std::string_view event, std::string_view payload_json) {
    deliver(label, event, payload_json, false);
}

void Shell::emit_all(std::string_view event, std::string_view payload_json) {
    for (const auto& w : context_.windows) deliver(w.label, event, payload_json, true);
}

void Shell::deliver(std::string_view label, std::string_view event, std::string_view payload_json,
                    bool to_all) {
    // The payload travels as a string literal, so the page receives JSON text and not an object.
    // The && makes the script do nothing on a page that has not defined its handler yet.
    std::string script = fmt::format("window.__quillmar_event&&window.__quillmar_event({},{})",
                                     js_string(event), js_string(payload_json));
    // The label and script are owned by the closure, since the caller's views may be gone by the
    // time the work runs.
    post([this, label = std::string(label), script = std::move(script), to_all] {
        eval_impl(label, script, to_all);
    });
}

bool Shell::is_visible(std::string_view label) const {
    return has_window(label) && is_visible_impl(label);
}

std::uint64_t Shell::native_handle(std::string_view label) const {
    return has_window(label) ? native_handle_impl(label) : 0;
}

std::string Shell::current_url(std::string_view label) const {
    return has_window(label) ? current_url_impl(label) : std::string();
}

void Shell::window_op(std::string_view label, WindowOp op, ResizeEdge edge) {
    if (!has_window(label)) return;
    post([this, label = std::string(label), op, edge] { window_op_impl(label, op, edge); });
}

void Shell::quit(int exit_code) {
    post([this, exit_code] { quit_impl(exit_code); });
}

// Queued work captures this, so it runs only while alive_ still exists; work left over after the
// Shell is gone is dropped. That holds if the Shell is destroyed on the thread that runs the work,
// as the check does not keep it alive.
void Shell::post(std::function<void()> work) {
    ui_post([alive = std::weak_ptr<int>(alive_), work = std::move(work)] {
        if (alive.lock()) work();
    });
}

// Takes one message from a page and sees that its reply is settled. The sender is checked before
// the text is parsed; then "invoke" goes to the command handler and "window" to page_window_op.
// Whatever fits neither is rejected.
void Shell::on_page_message(std::string_view label, std::string_view sender_url,
                            std::string_view text, Reply reply) {
    if (!is_own_page(sender_url)) {
        shell_log()->warn("refused a bridge message from a foreign page window={}", label);
        reply.reject("calls are accepted only from the application's own pages");
        return;
    }
    auto message = json::parse(text);
    if (!message || !message->is_object()) {
        reply.reject("malformed bridge message");
        return;
    }
    const auto kind = message->find("kind");
    if (kind != message->end() && *kind == "invoke") {
        const auto name = message->find("cmd");
        if (name == message->end() || !name->is_string()) {
            reply.reject("malformed bridge message");
            return;
        }
        // The reply moves into the call, so from here on it must be answered through call.reply.
        CommandCall call{.window = std::string(label),
                         .name = name->get<std::string>(),
                         .reply = std::move(reply)};
        if (const auto args = message->find("args"); args != message->end())
            call.args = std::move(*args);
        // A handler that takes the call moves its reply away; one left behind is rejected
        // when `call` goes.
        if (!command_handler_ || !command_handler_(call))
            call.reply.reject(fmt::format("Command {} not found", call.name));
        return;
    }
    if (kind != message->end() && *kind == "window") {
        page_window_op(label, *message, reply);
        return;
    }
    reply.reject("malformed bridge message");
}

// Both an unknown word and an operation the application does not grant to pages get the same
// refusal.
void Shell::page_window_op(std::string_view label, const nlohmann::json& message, Reply& reply) {
    const auto op_field = message.find("op");
    const auto op = op_field != message.end() && op_field->is_string()
                        ? window_op_from_word(op_field->get_ref<const std::string&>())
                        : std::nullopt;
    if (!op || !context_.page_may(*op)) {
        reply.reject(fmt::format("window operation {} is not allowed",
                                 op_field != message.end() ? op_field->dump() : "null"));
        return;
    }
    // A filler for operations that use no edge; start_resizing must name a valid one.
    auto edge = ResizeEdge::south_east;
    if (*op == WindowOp::start_resizing) {
        const auto e = message.find("edge");
        const auto parsed = e != message.end() && e->is_string()
                                ? resize_edge_from_word(e->get_ref<const std::string&>())
                                : std::nullopt;
        if (!parsed) {
            reply.reject("start_resizing needs an edge such as \"south_east\"");
            return;
        }
        edge = *parsed;
    }
    // Run in place, not posted as window_op does, so the page's answer comes after the operation.
    // The caller must therefore be on the UI thread.
    window_op_impl(label, *op, edge);
    reply.resolve("null");
}

// Without a close handler the window is hidden and its page kept.
void Shell::on_close_request(std::string_view label) {
    if (close_handler_) close_handler_(label);
    else window_op_impl(label, WindowOp::hide, ResizeEdge::south_east);
}

// Returns what should happen to the page and leaves the loading to the caller. Each window label
// has its own history of ends, so one failing page does not use up another's attempts.
PageEndVerdict Shell::on_page_process_ended(std::string_view label, std::string_view reason,
                                            PageEnds::Clock::time_point now) {
    shell_log()->warn("the web process of a page ended window={} reason={}", label, reason);
    auto ends = page_ends_.find(label);
    if (ends == page_ends_.end()) ends = page_ends_.emplace(std::string(label), PageEnds{}).first;
    const bool again = ends->second.record(now);
    // Told even when the page will not be loaded again, so that whatever depends on it can be put
    // away.
    if (page_handler_) page_handler_(label, PageChange::lost);
    if (!again) {
        shell_log()->warn(
            "the web process of a page ended {} times within {} s; the page is not loaded again "
            "window={}",
            ends->second.recent(), kPageEndsSpan.count() / 1000, label);
        return PageEndVerdict::give_up;
    }
    // A hidden page that loads on demand waits for its next showing, as at start.
    const WindowSpec* spec = context_.window(label);
    // Waiting is for pages that load on demand, are hidden, and do not have separate web
    // processes. A visible page would otherwise stay blank, so it reloads at once.
    if (spec && spec->page_on_demand && !options_.separate_web_processes &&
        !is_visible_impl(label)) {
        shell_log()->info("the page will load again when it is next needed window={}", label);
        return PageEndVerdict::load_when_needed;
    }
    shell_log()->info("loading the page again window={}", label);
    return PageEndVerdict::reload;
}

void Shell::on_page_back(std::string_view label) {
    shell_log()->info("the page has loaded again window={}", label);
    if (page_handler_) page_handler_(label, PageChange::back);
}

Shell::StoppedTexts Shell::pages_stopped_texts() const {
    return {text("notice.pages_stopped"), text("notice.pages_stopped_detail"), text("tray.quit"),
            text("common.close")};
}

void Shell::on_navigation(std::string_view label, std::string_view url, NavigationVerdict verdict) {
    switch (verdict) {
    case NavigationVerdict::allow: return;
    case NavigationVerdict::open_external:
        shell_log()->info("opening a link in the system browser window={}", label);
        // Without an opener in the options the link goes nowhere; the page itself stays where it
        // is.
        if (options_.open_external) options_.open_external(std::string(url));
        return;
    case NavigationVerdict::refuse:
        // The address may carry text a page was shown; it is not logged.
        shell_log()->warn("refused a navigation away from the application's pages window={}",
                          label);
        return;
    }
}

}  // namespace quillmar::desktop

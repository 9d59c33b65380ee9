/*
 * Shows, hides, places and stacks the overlay window over the game, and remembers where the player
 * put it. The operations hand their window work to the UI thread through on_ui and do nothing
 * there when the shell has no overlay window. AppState's overlay_shown and overlay_editing flags
 * carry the wanted state between them: set_visible_ui writes the first, overlay_set_editing the
 * second. A stored position in the settings decides whether the overlay stays put or follows the
 * game. The geometry rules and the raise gate work on plain numbers and touch no window.
 */
#include "quillmar/desktop/shell/overlay.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "native_window.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/shell/shell.hpp"
#include "quillmar/desktop/shell/window_shape.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

// One slot for the whole process. It is atomic because the listener may be set on one thread while
// set_visible_ui reads it on the UI thread; null means nobody is told.
std::atomic<OverlayShownListener> shown_listener{nullptr};

constexpr std::string_view kOverlay = "overlay";

// How much of a stored rectangle must stay on a monitor for it to be used.
constexpr std::int64_t kOnScreenAcross = 80;
constexpr std::int64_t kOnScreenDown = 40;

const auto& overlay_log() {
    static const auto log = logger("quillmar_desktop::overlay");
    return log;
}

// A float converted to a 32-bit integer: toward zero, saturating, 0 for not-a-number.
std::int32_t to_i32(float value) {
    // Tested first because comparisons with not-a-number are false: it would pass both limits
    // below and reach a cast that is undefined for it.
    if (std::isnan(value)) return 0;
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<float>(lo)) return lo;
    // The largest int32, 2147483647, has no exact float and becomes 2147483648. The test therefore
    // needs >=, so that 2147483648.0 saturates instead of being cast out of range.
    if (value >= static_cast<float>(hi)) return hi;
    return static_cast<std::int32_t>(value);
}

// The styles of a shown overlay: never activated, and click-through unless edited.
void apply_styles(Shell& shell, bool editing) {
    native_window_set_no_activate(shell, kOverlay);
    native_window_set_click_through(shell, kOverlay, !editing);
}

std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// While the overlay is shown, a window mapped or raised above it that overlaps it puts it
// back on top at once, as far as the gate lets it; a hidden overlay watches nothing. No
// timer: a still desktop costs no wake-ups.
void keep_on_top(const std::weak_ptr<AppState>& weak) {
    const auto state = weak.lock();
    if (!state || !app_shell(*state)) return;
    // set_visible_ui stores the flag before calling here, so this reads the new state; an empty
    // callback ends the watch.
    if (!state->overlay_shown.load()) {
        native_window_watch_stacking({});
        return;
    }
    // The callback holds the state weakly, so watching does not keep the application alive. The
    // gate is shared by the callback's copies and made anew with each call here, so raises from an
    // earlier showing do not count against this one.
    native_window_watch_stacking([weak, gate = std::make_shared<OverlayRaiseGate>()] {
        const auto held = weak.lock();
        Shell* shell = held ? app_shell(*held) : nullptr;
        // Looked up afresh at each stacking change, since the state may have gone or the overlay
        // been hidden after the watch was set.
        if (!shell || !held->overlay_shown.load()) return;
        const auto look = native_window_stacking(*shell, kOverlay);
        if (look && gate->should_raise(look->covered, look->order, look->moved, steady_ms()))
            native_window_assert_topmost(*shell, kOverlay);
    });
}

// Must run on the UI thread. Showing again while already shown is allowed: it renews the styles
// and the topmost place, and the exchange below keeps the listener quiet because the flag did not
// change.
void set_visible_ui(AppState& state, Shell& shell, bool visible) {
    if (!shell.has_window(kOverlay)) return;
    if (visible) {
        shell.show(kOverlay);
        apply_styles(shell, state.overlay_editing.load());
        native_window_assert_topmost(shell, kOverlay);
    } else {
        shell.hide(kOverlay);
    }
    // No event tells of this change; the tray menu's show/hide item follows it here.
    if (state.overlay_shown.exchange(visible) != visible)
        if (const OverlayShownListener listener = shown_listener.load()) listener(state);
    // Comes after the exchange, because keep_on_top chooses between watching and not watching by
    // the stored flag.
    keep_on_top(state.weak_from_this());
}

}  // namespace

// A later call replaces the earlier listener, and null removes it. The present state is not
// reported on registration.
void overlay_on_shown_change(OverlayShownListener listener) {
    shown_listener = listener;
}

// ---- geometry rules ----

bool overlay_rect_on_screen(std::int32_t x, std::int32_t y, std::uint32_t width,
                            std::uint32_t height, std::span<const PhysicalRect> monitors) {
    // Widened to 64 bits so that adding a large stored size to a coordinate cannot overflow.
    const std::int64_t w = width, h = height;
    return std::ranges::any_of(monitors, [&](const PhysicalRect& m) {
        // On a monitor spanning 0 to 1920, an overlay 320 wide passes from x = -240 (its last 80
        // pixels show) to x = 1840 (its first 80 show); 1841 fails. The same holds downwards with
        // 40 pixels. One monitor must satisfy both directions, and an empty list gives false.
        return m.x <= x + w - kOnScreenAcross &&
               x + kOnScreenAcross <= std::int64_t{m.x} + m.width && m.y <= y + h - kOnScreenDown &&
               y + kOnScreenDown <= std::int64_t{m.y} + m.height;
    });
}

// Places the overlay to the right of the region, or at the region's left edge when the right side
// has no room. For a game at x = 100, 800 wide, and a region with x = 0.25 and w = 0.25, the
// region spans 300 to 500. The overlay goes to 500 plus the gap if it then ends by 900; one 500
// wide does not, and goes to 300.
PhysicalPoint overlay_follow_position(const PhysicalRect& game, const RoiFrac& region,
                                      std::int32_t overlay_width) {
    // Single-precision on purpose: the placement must land on the same pixel as the
    // region the OCR reads.
    const auto gw = static_cast<float>(game.width);
    const auto gh = static_cast<float>(game.height);
    const std::int64_t region_right = std::int64_t{game.x} + to_i32((region.x + region.w) * gw);
    const std::int64_t region_left = std::int64_t{game.x} + to_i32(region.x * gw);
    const std::int64_t region_top = std::int64_t{game.y} + to_i32(gh * region.y);
    const bool fits =
        region_right + kOverlayGap + overlay_width <= std::int64_t{game.x} + game.width;
    const std::int64_t x = fits ? region_right + kOverlayGap : region_left;
    // A region that starts above the game's top edge must not pull the overlay above the game.
    const std::int64_t y = std::max<std::int64_t>(region_top, game.y);
    return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

// Keeps two windows that both want to be on top from raising themselves against each other
// endlessly. from_ is the order seen at the last granted raise. A new order is granted at once;
// the same order is granted again only if something changed in between, and a second quick repeat
// is refused until kOverlayGiveWayMs have passed since that raise.
bool OverlayRaiseGate::should_raise(bool covered, std::uint64_t order, bool moved,
                                    std::uint64_t now_ms) {
    // Runs before the covered test, so changes seen while the overlay is uncovered are remembered
    // too.
    if (from_ && (order != *from_ || moved)) changed_since_ = true;
    if (!covered) return false;
    if (from_ && order == *from_) {
        // The same order with no change since the last raise means that raise did not help, so
        // another would not either.
        if (!changed_since_) return false;
        const bool soon = now_ms - raised_at_ < kOverlayGiveWayMs;
        // Returns without clearing changed_since_, so the next call after the waiting time can be
        // granted.
        if (soon && repeated_) return false;
        repeated_ = soon;
    } else {
        repeated_ = false;
    }
    from_ = order;
    changed_since_ = false;
    raised_at_ = now_ms;
    return true;
}

// Turns a stored key combination into the form shown to the player: "ctrl + shift+o" becomes
// "Ctrl+Shift+O". Empty parts add nothing but their plus signs stay, so "ctrl++" becomes "Ctrl++".
std::string hotkey_display_form(std::string_view combo) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = combo.find('+', start);
        const std::string_view part =
            text_trim(combo.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (!part.empty()) {
            std::size_t rest = 0;
            std::string first;
            // utf8_next moves rest past the first character, so a letter of several bytes is
            // raised whole and the remainder is copied from the right byte.
            utf8_append(first, utf8_next(part, rest));
            out += text_to_upper(first);
            out += part.substr(rest);
        }
        if (plus == std::string_view::npos) break;
        out += '+';
        start = plus + 1;
    }
    return out;
}

// ---- operations ----

void overlay_setup(const std::shared_ptr<AppState>& state) {
    on_ui(*state, [](AppState& st, Shell& shell) {
        if (!shell.has_window(kOverlay)) return;
        // Copied out, so that the read access ends with this statement and is not still held when
        // config.lock() is taken below.
        const OverlaySettings settings = st.config.read()->overlay;
        apply_styles(shell, false);
        native_window_set_capture_excluded(shell, kOverlay, settings.exclude_from_capture);
        native_window_set_size(shell, kOverlay, std::max(settings.width, kOverlayMinWidth),
                               std::max(settings.height, kOverlayMinHeight));
        if (settings.x && settings.y) {
            const auto monitors = native_monitors();
            std::vector<PhysicalRect> areas;
            if (monitors)
                for (const auto& m : *monitors) areas.push_back(m.area);
            // When the monitors cannot be listed there is nothing to check against, and the stored
            // position is used as it is.
            if (!monitors || overlay_rect_on_screen(*settings.x, *settings.y, settings.width,
                                                    settings.height, areas)) {
                native_window_set_position(shell, kOverlay, {*settings.x, *settings.y});
            } else {
                // The monitor it was placed on is gone: follow the game again. The file keeps
                // the position until the settings are next saved.
                overlay_log()->info("stored overlay position {},{} is off screen; not used",
                                    *settings.x, *settings.y);
                auto config = st.config.lock();
                config->overlay.x.reset();
                config->overlay.y.reset();
            }
        }
        keep_on_top(st.weak_from_this());
        // Nothing of it shows over the game until its page reports a line.
        window_shape_start_empty(st, kOverlay);
    });
}

void overlay_set_visible(AppState& state, bool visible) {
    on_ui(state, [visible](AppState& st, Shell& shell) { set_visible_ui(st, shell, visible); });
}

void overlay_toggle(AppState& state) {
    const bool visible = !state.overlay_shown.load();
    overlay_set_visible(state, visible);
    emit_toast(state, "info",
               ui_text(state, visible ? "backend.overlay_shown" : "backend.overlay_hidden"));
    // Outside editing the overlay lets clicks through, so its keys are announced as it appears.
    if (visible) overlay_keys_notice(state);
}

void overlay_keys_notice(AppState& state) {
    HotkeySettings hotkeys;
    Lang lang{};
    {
        // The inner block ends the read access before the texts are built and the event goes out.
        const auto settings = state.config.read();
        hotkeys = settings->hotkeys;
        lang = state_ui_lang(state, *settings);
    }
    const std::string edit = hotkey_display_form(hotkeys.overlay_edit);
    const std::string toggle = hotkey_display_form(hotkeys.toggle_overlay);
    emit_event(state, event::Notice{
                          .text = i18n_lookup(lang, "backend.overlay_keys",
                                              {{"edit", edit}, {"toggle", toggle}}),
                          .ms = kOverlayKeysNoticeMs,
                      });
}

void overlay_set_editing(AppState& state, bool editing) {
    on_ui(state, [editing](AppState& st, Shell& shell) {
        if (!shell.has_window(kOverlay)) return;
        // Stored before set_visible_ui, which takes the click-through style from this flag.
        st.overlay_editing.store(editing);
        if (editing) set_visible_ui(st, shell, true);
        apply_styles(shell, editing);
        // While editing, the window is not cut to the page's cards, so its whole area can be seen
        // and grabbed.
        window_shape_hold_whole(st, kOverlay, editing);
        if (!editing) {
            // Read here, stored and saved in turn with the other settings saves: the GTK
            // thread neither writes the file nor waits for a save that holds the settings.
            if (const auto rect = native_window_outer_rect(shell, kOverlay)) {
                state_change_config_in_order(
                    st, "overlay position", [rect = *rect](AppConfig& config) {
                        // Once both coordinates are stored, overlay_follow_game stops moving the
                        // overlay.
                        config.overlay.x = rect.x;
                        config.overlay.y = rect.y;
                        // A negative size would turn into a huge number in the unsigned
                        // conversion.
                        config.overlay.width = static_cast<std::uint32_t>(std::max(0, rect.width));
                        config.overlay.height =
                            static_cast<std::uint32_t>(std::max(0, rect.height));
                    });
            }
        }
        emit_event(st, event::OverlayEdit{editing});
    });
}

void overlay_apply_config(AppState& state) {
    on_ui(state, [](AppState& st, Shell& shell) {
        if (!shell.has_window(kOverlay)) return;
        bool enabled = true, exclude = false;
        {
            const auto settings = st.config.read();
            enabled = settings->overlay.enabled;
            exclude = settings->overlay.exclude_from_capture;
        }
        native_window_set_capture_excluded(shell, kOverlay, exclude);
        // Disabling hides the overlay at once; enabling does not show it.
        if (!enabled) set_visible_ui(st, shell, false);
    });
}

void overlay_page_lost(AppState& state) {
    on_ui(state, [](AppState& st, Shell& shell) {
        if (!shell.has_window(kOverlay)) return;
        // Hides the window directly and leaves overlay_shown as it was, so overlay_page_back can
        // tell that the overlay should return. The empty card list drops what the lost page had
        // reported.
        shell.hide(kOverlay);
        window_shape_set_cards(st, kOverlay, {});
    });
}

void overlay_page_back(AppState& state) {
    on_ui(state, [](AppState& st, Shell& shell) {
        if (!shell.has_window(kOverlay)) return;
        if (st.overlay_shown.load()) set_visible_ui(st, shell, true);
        // The freshly loaded page knows nothing of an edit in progress, so it is told again.
        if (st.overlay_editing.load()) emit_event(st, event::OverlayEdit{true});
    });
}

// Ties the overlay to the game window and, unless the player has placed it, moves it beside the
// region. If the game's rectangle cannot be read, neither is done.
void overlay_follow_game(AppState& state, std::uint64_t game_window, const RoiFrac& region) {
    bool placed = false;
    {
        const auto settings = state.config.read();
        placed = settings->overlay.x && settings->overlay.y;
    }
    on_ui(state, [game_window, region, placed](AppState&, Shell& shell) {
        if (!shell.has_window(kOverlay)) return;
        const auto game = native_foreign_window_rect(game_window);
        if (!game) return;
        native_window_set_owner(shell, kOverlay, game_window);
        if (placed) return;  // the player's placement wins
        const auto own = native_window_outer_rect(shell, kOverlay);
        // The width decides whether the overlay fits to the right of the region, so an assumed one
        // stands in when the window cannot be measured.
        const std::int32_t width = own ? own->width : kOverlayAssumedWidth;
        native_window_set_position(shell, kOverlay, overlay_follow_position(*game, region, width));
    });
}

// Sets the owner without moving the overlay, for when there is no region to place it by.
void overlay_keep_above_game(AppState& state, std::uint64_t game_window) {
    on_ui(state, [game_window](AppState&, Shell& shell) {
        if (!shell.has_window(kOverlay)) return;
        native_window_set_owner(shell, kOverlay, game_window);
        overlay_log()->debug("overlay kept above game window {:#x}", game_window);
    });
}

}  // namespace quillmar::desktop

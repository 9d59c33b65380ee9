/*
 * Cuts see-through windows to the cards their pages report when no compositing manager runs, and
 * leaves them whole when one does. Changes are posted to the UI thread, where they edit the
 * window's entry in a process-wide map and then apply it. When compositing starts or stops, the
 * known windows are applied again from the same entries.
 */
#include "quillmar/desktop/shell/window_shape.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "native_window.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

const auto& shape_log() {
    static const auto log = logger("quillmar_desktop::shell");
    return log;
}

// Compares which object the pointers share, not its address, so it still works after a state has
// ended and another took its place in memory.
bool same_state(const std::weak_ptr<AppState>& a, const std::weak_ptr<AppState>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// What one window is cut to, for the state whose window it is. UI thread.
struct Shaped {
    std::weak_ptr<AppState> owner;
    std::optional<std::vector<PageRect>> cards;  // none: the page has reported nothing yet
    bool whole = false;
};

std::map<std::string, Shaped, std::less<>>& shaped() {
    static std::map<std::string, Shaped, std::less<>> held;
    return held;
}

// The window's entry, begun again when it was another state's (tests run one application
// after another in a process).
Shaped& shaped_of(AppState& state, std::string_view label) {
    auto it = shaped().find(label);
    if (it == shaped().end()) it = shaped().emplace(std::string(label), Shaped{}).first;
    if (!same_state(it->second.owner, state.weak_from_this()))
        it->second = Shaped{.owner = state.weak_from_this()};
    return it->second;
}

void apply(AppState& state, Shell& shell, std::string_view label) {
    if (!shell.has_window(label)) return;
    const Shaped& window = shaped_of(state, label);
    // No cards and an empty list differ: before the page has reported, the window stays whole,
    // while an empty list cuts it to nothing.
    if (native_compositing() || window.whole || !window.cards)
        native_window_set_shape(shell, label, std::nullopt);
    else
        native_window_set_shape(shell, label, std::span<const PageRect>(*window.cards));
}

void on_compositing_change() {
    const bool composited = native_compositing();
    shape_log()->info("compositing manager {}; see-through windows are {}",
                      composited ? "started" : "stopped",
                      composited ? "whole" : "cut to what their pages show");
    // apply looks the entry up again through shaped_of; it already exists under this owner, so the
    // map does not change during the loop.
    for (const auto& [label, window] : shaped()) {
        // Entries of a state that has ended are skipped.
        const auto state = window.owner.lock();
        if (Shell* shell = state ? app_shell(*state) : nullptr) apply(*state, *shell, label);
    }
}

// Posts `edit` of the window's entry to the UI thread, then cuts the window anew.
template <class F>
void change(AppState& state, std::string_view label, F edit) {
    on_ui(state, [label = std::string(label), edit = std::move(edit)](AppState& st,
                                                                      Shell& shell) mutable {
        // Registered before the shape is applied, so that a later start or stop of the compositing
        // manager reaches the windows changed here.
        native_on_compositing_change(&on_compositing_change);
        edit(shaped_of(st, label));
        apply(st, shell, label);
    });
}

}  // namespace

void window_shape_start_empty(AppState& state, std::string_view label) {
    change(state, label, [](Shaped& window) {
        // Cards the page has already reported are kept.
        if (!window.cards) window.cards.emplace();
    });
}

void window_shape_set_cards(AppState& state, std::string_view label, std::vector<PageRect> cards) {
    change(state, label,
           [cards = std::move(cards)](Shaped& window) mutable { window.cards = std::move(cards); });
}

void window_shape_hold_whole(AppState& state, std::string_view label, bool whole) {
    // The cards stay stored meanwhile, so letting go returns to the latest reported shape.
    change(state, label, [whole](Shaped& window) { window.whole = whole; });
}

}  // namespace quillmar::desktop

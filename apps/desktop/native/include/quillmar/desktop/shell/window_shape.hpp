// See-through windows cut to what their pages show while nothing composites them.
//
// Without a compositing manager a see-through window cannot be see-through: it shows black
// wherever its page draws nothing, and dark wherever the page draws see-through. Such a
// window is then cut to the cards its page reports (the X Shape extension's bounding region,
// which bounds its input region as well): a card with rounded corners is cut round them, and
// a window whose page reports none shows nothing at all. A window may be held whole for a
// while (the overlay in edit mode, for its frame and handles). With a compositing manager no
// window is cut, and one that starts or stops while the program runs switches every such
// window between the two. A window whose page has reported nothing yet keeps its whole
// rectangle unless it was set up to start empty.
//
// The page keeps to one rule the native side cannot check: a card it reports is painted
// opaque, and a card that is about to go or to fade is no longer reported before it does.
//
// Threads: every call may come from any thread; the window work is posted to the UI thread
// (run in place when called there). Missing windows are ignored.
#pragma once

#include <string_view>
#include <vector>

#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop {

struct AppState;

// Starts the window `label` empty (cut to no card) until its page reports its cards, and
// follows compositing managers from now on.
void window_shape_start_empty(AppState& state, std::string_view label);

// The cards the page of window `label` shows now, as it reports them.
void window_shape_set_cards(AppState& state, std::string_view label, std::vector<PageRect> cards);

// Holds the window `label` whole (true) or cuts it to its cards again (false).
void window_shape_hold_whole(AppState& state, std::string_view label, bool whole);

}  // namespace quillmar::desktop

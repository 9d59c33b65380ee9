// Which languages the other players of the current match write in: the last language per
// channel, the last one overall, and a ranking in which recent lines weigh more.
//
// The tracker does no locking; the application state keeps it behind its own mutex.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "quillmar/core/settings/enums.hpp"

namespace quillmar {

struct LangTracker {
    std::map<Lang, float> weights;              // decayed sum of confidences, all positive
    std::map<ChatChannel, Lang> channel_langs;  // last language seen per channel
    std::optional<Lang> last;                   // last language seen in any channel
    Lang user_lang = Lang::en;                  // the player's own language, never recorded
};

LangTracker lang_tracker_new(Lang user_lang);

// Records one incoming line's detected language. Nothing changes for no language, a
// confidence below 0.4 or the player's own language; otherwise every weight decays by
// 0.9 and the line's language gains its confidence.
void lang_tracker_observe(LangTracker& tracker, ChatChannel channel, float confidence,
                          std::optional<Lang> lang);

// The languages of `weights`, highest weight first.
std::vector<Lang> lang_tracker_ranked(const LangTracker& tracker);

}  // namespace quillmar

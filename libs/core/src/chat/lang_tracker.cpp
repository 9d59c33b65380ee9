/*
 * Keeps a decaying weight for each foreign language observed in chat and ranks the languages by
 * it. An accepted observation also becomes the latest language overall and for its channel, while
 * a refused one changes nothing.
 */
#include "quillmar/core/chat/lang_tracker.hpp"

#include <algorithm>
#include <compare>

namespace quillmar {

namespace {
// The bare-majority answer of the Latin detector (0.4) is still taken.
constexpr float kMinConfidence = 0.4f;
constexpr float kDecay = 0.9f;
}  // namespace

LangTracker lang_tracker_new(Lang user_lang) {
    return LangTracker{.user_lang = user_lang};
}

void lang_tracker_observe(LangTracker& tracker, ChatChannel channel, float confidence,
                          std::optional<Lang> lang) {
    // Written so that a NaN confidence is refused too.
    if (!lang || !(confidence >= kMinConfidence) || *lang == tracker.user_lang) return;
    // Fading comes before adding, so the new observation counts in full: 0.9 followed by 0.5 for
    // another language leaves 0.81 and 0.5.
    for (auto& [_, weight] : tracker.weights) weight *= kDecay;
    tracker.weights[*lang] += confidence;
    tracker.last = lang;
    tracker.channel_langs[channel] = *lang;
}

std::vector<Lang> lang_tracker_ranked(const LangTracker& tracker) {
    std::vector<std::pair<Lang, float>> entries(tracker.weights.begin(), tracker.weights.end());
    // strong_order is total even over NaN, which the sort's comparison requires.
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
        return std::strong_order(a.second, b.second) > 0;
    });
    std::vector<Lang> out;
    out.reserve(entries.size());
    for (const auto& [lang, _] : entries) out.push_back(lang);
    return out;
}

}  // namespace quillmar

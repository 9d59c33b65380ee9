/*
 * Learns which name belongs to which chat colour and uses that to correct later readings.
 * Observations are filtered, then counted by exact spelling in the first cluster of a similar
 * colour, so the most frequent spelling comes to stand for that speaker. Lookups take this top
 * name by colour, by fuzzy match on the name, or by both. The clusters live in the caller's
 * SpeakerColors, and their order matters because searches stop at the first hit.
 */
#include "quillmar/core/chat/speaker_colors.hpp"

#include <algorithm>

#include "quillmar/core/chat/chat_patterns.hpp"
#include "quillmar/core/chat/chat_tags.hpp"
#include "quillmar/core/chat/speaker.hpp"
#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// Symbols OCR makes of icons and punctuation; a name holding one is a misreading.
constexpr std::u32string_view kNotInNames = U"<>\\^`|~¥·、。《》「」『』〖〗．，";

bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

bool can_be_name(std::string_view n) {
    std::size_t letters = 0;
    bool bad_symbol = false;
    bool colon = false;
    for_each_char(n, [&](char32_t c) {
        letters += is_letter(c) ? 1 : 0;
        colon = colon || c == U':' || c == U'：';
        bad_symbol = bad_symbol || kNotInNames.find(c) != std::u32string_view::npos;
    });
    if (colon || bad_symbol || letters < 2) return false;
    // A channel tag can look like a name, and counting it would tie the channel to a player's
    // colour.
    if (chat_channel_from_tag(n) != ChatChannel::unknown) return false;
    if (!brackets_balanced(n, U'[', U']') || !brackets_balanced(n, U'(', U')') ||
        !brackets_balanced(n, U'【', U'】')) {
        return false;
    }
    bool number_first = false;
    any_run_of(
        n, [](char32_t c) { return !is_whitespace(c); },
        [&](std::string_view word) {
            // A first word made only of digits disqualifies the name: "12 Bob" is refused, "x12
            // Bob" is not.
            number_first = text_trim_if(word, is_ascii_digit).empty();
            return true;  // only the first word
        });
    return !number_first;
}

const SpeakerNameCount* top_of(const SpeakerColorCluster& cluster) {
    const SpeakerNameCount* top = nullptr;
    for (const SpeakerNameCount& n : cluster.names) {
        // The strict comparison leaves a tie with the spelling that was seen first.
        if (top == nullptr || n.count > top->count) top = &n;
    }
    return top;
}

// The first cluster whose colour is similar; null when there is none.
template <class Colors>
auto* cluster_of(Colors& colors, Rgb color) {
    const auto it = std::ranges::find_if(
        colors, [&](const SpeakerColorCluster& c) { return colors_similar(c.rgb, color); });
    return it == colors.end() ? nullptr : &*it;
}

}  // namespace

void speaker_colors_observe(SpeakerColors& colors, Rgb color, std::string_view name) {
    // The tag is removed before counting, so "Bob [A]" and "Bob [B]" add to the same entry.
    const std::string n = speaker_strip_tag(name);
    // The check comes before the cluster lookup, so a refused name never creates an empty cluster.
    if (!EMOTICON_RE.is_match(text_trim(n)) && !can_be_name(n)) return;
    SpeakerColorCluster* cluster = cluster_of(colors, color);
    // A new cluster keeps the colour of its first observation; later ones add names but do not
    // move it.
    if (cluster == nullptr) cluster = &colors.emplace_back(SpeakerColorCluster{.rgb = color});
    // Spellings are compared exactly, so a misreading gets its own count and is outvoted: three
    // "Bob" and one "B0b" leave "Bob" on top.
    const auto it = std::ranges::find(cluster->names, n, &SpeakerNameCount::name);
    if (it != cluster->names.end()) {
        ++it->count;
    } else {
        cluster->names.push_back({n, 1});
    }
}

bool speaker_colors_is_top_name(const SpeakerColors& colors, std::string_view name) {
    return std::ranges::any_of(colors, [&](const SpeakerColorCluster& c) {
        const SpeakerNameCount* top = top_of(c);
        return top != nullptr && names_match(name, top->name);
    });
}

std::optional<std::string> speaker_colors_canonical_name(const SpeakerColors& colors,
                                                         const std::optional<std::string>& speaker,
                                                         const std::optional<Rgb>& color) {
    std::optional<std::string> by_color;
    if (const SpeakerColorCluster* cluster = color ? cluster_of(colors, *color) : nullptr) {
        if (const SpeakerNameCount* top = top_of(*cluster)) by_color = top->name;
    }
    std::optional<std::string> by_name;
    if (speaker) {
        for (const SpeakerColorCluster& c : colors) {
            const SpeakerNameCount* top = top_of(c);
            if (top != nullptr && names_match(*speaker, top->name)) {
                by_name = top->name;
                break;
            }
        }
    }
    // When both lookups agree, the colour's spelling is used. When they name different people the
    // text wins, because players can have similar colours: colour "Alice" with text "Bob" gives
    // "Bob".
    if (by_color && by_name) return names_match(*by_color, *by_name) ? by_color : by_name;
    return by_color ? by_color : by_name;
}

}  // namespace quillmar

// The speaker names learned per name colour during one match.
//
// OCR misreads names now and then, while the colour is read more steadily: the name most
// often read in a colour names the speaker of a line in that colour, tells whether a line
// without colour comes from a known speaker, and helps find the player's own lines.
// Clusters and names only grow until the owner empties the whole list; the owner keeps
// it under a mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/color.hpp"

namespace quillmar {

// How often one speaker name was read in a cluster's colour.
struct SpeakerNameCount {
    std::string name;         // exact as recorded
    std::uint32_t count = 0;  // at least 1
    bool operator==(const SpeakerNameCount&) const = default;
};

// The names read in colours similar to `rgb`, in the order of their first recording.
struct SpeakerColorCluster {
    Rgb rgb;  // the colour of the cluster's first name; never changes
    std::vector<SpeakerNameCount> names;
    bool operator==(const SpeakerColorCluster&) const = default;
};

// The clusters of the current match, in the order of their creation.
// No two clusters have similar colours; the cluster of a colour is the first similar one.
using SpeakerColors = std::vector<SpeakerColorCluster>;

// Records a speaker name read in a colour (without its bracket tag). Candidates that
// cannot be names (channel words, texts with a colon, stray symbols, unbalanced brackets,
// fewer than two letters, a number first) are not recorded; an emoticon always is.
void speaker_colors_observe(SpeakerColors& colors, Rgb color, std::string_view name);

// Whether the name matches the most recorded name of some cluster.
bool speaker_colors_is_top_name(const SpeakerColors& colors, std::string_view name);

// The speaker's name as most often read: the top name of the colour's cluster and the
// top name the speaker matches; when they disagree, the one found by the speaker.
std::optional<std::string> speaker_colors_canonical_name(const SpeakerColors& colors,
                                                         const std::optional<std::string>& speaker,
                                                         const std::optional<Rgb>& color);

}  // namespace quillmar

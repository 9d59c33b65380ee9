// The speaker names learned per name colour during one match.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/core/color.hpp"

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
using SpeakerColors = std::vector<SpeakerColorCluster>;

}  // namespace quillmar

// A multi-pattern matcher over bytes: finds the leftmost-longest, non-overlapping
// occurrences of a fixed set of patterns in a text.
//
// At each position from left to right the trie is walked as far as the text allows; the
// longest pattern that ends on that walk is the match, and the search goes on after it.
// So the earliest start wins, then the longest pattern there. The cost per position is
// bounded by the longest pattern, which for short texts and a few thousand patterns (the
// glossaries) is a handful of steps. Bytes are compared exactly: callers fold case
// before building and before matching.
//
// Built once, then read-only: any number of threads may match at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar {

class TrieMatcher {
  public:
    struct Match {
        std::size_t start = 0;
        std::size_t end = 0;        // exclusive
        std::uint32_t pattern = 0;  // position in the build list
        bool operator==(const Match&) const = default;
    };

    // Pattern numbers are positions in `patterns`; an empty pattern is never found, and
    // of two equal patterns the first one's number is reported.
    explicit TrieMatcher(const std::vector<std::string>& patterns);

    // Calls f(Match) for each occurrence, left to right.
    template <class F>
    void for_each_match(std::string_view text, F&& f) const {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        std::size_t i = 0;
        while (i < n) {
            std::uint32_t node = root_[bytes[i]];
            if (node == kNone) {
                ++i;
                continue;
            }
            std::size_t best_end = 0;
            std::uint32_t best = kNone;
            std::size_t j = i + 1;
            for (;;) {
                if (nodes_[node].pattern != kNone) {
                    best = nodes_[node].pattern;
                    best_end = j;
                }
                if (j >= n) break;
                node = child(node, bytes[j]);
                if (node == kNone) break;
                ++j;
            }
            if (best == kNone) {
                ++i;
                continue;
            }
            f(Match{i, best_end, best});
            i = best_end;
        }
    }

    std::vector<Match> find_all(std::string_view text) const;

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    struct Node {
        std::uint32_t first_edge = 0;
        std::uint32_t edge_count = 0;
        std::uint32_t pattern = kNone;
    };
    struct Edge {
        unsigned char byte;
        std::uint32_t target;
    };

    std::uint32_t child(std::uint32_t node, unsigned char byte) const;

    std::array<std::uint32_t, 256> root_;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;  // each node's edges together, sorted by byte
};

}  // namespace quillmar

/*
 * Finds fixed byte strings in text with a trie stored in flat arrays. The constructor grows a
 * temporary tree of maps, numbers its nodes breadth first, and writes each node's edges as one
 * sorted run that child can search by halves. Children of the root sit in root_, indexed directly
 * by byte. Matching reports a pattern by its position in the constructor's list.
 */
#include "quillmar/core/support/trie.hpp"

#include <algorithm>
#include <map>

namespace quillmar {

TrieMatcher::TrieMatcher(const std::vector<std::string>& patterns) {
    // Built as a tree of sorted maps, then laid out breadth first with each node's edges
    // side by side.
    struct Build {
        std::map<unsigned char, std::uint32_t> children;
        std::uint32_t pattern = kNone;
    };
    std::vector<Build> tree(1);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const auto& pattern = patterns[p];
        // An empty pattern would mark the root, which does not survive as a node. Skipping it
        // leaves the numbers of the other patterns unchanged.
        if (pattern.empty()) continue;
        std::uint32_t node = 0;
        for (const char c : pattern) {
            // Bytes above 0x7F must become 128 to 255 here, since they later index root_ and set
            // the order of the edges.
            const auto byte = static_cast<unsigned char>(c);
            const auto it = tree[node].children.find(byte);
            if (it != tree[node].children.end()) {
                node = it->second;
                continue;
            }
            // Nodes are referred to by index because emplace_back may move the whole vector.
            const auto next = static_cast<std::uint32_t>(tree.size());
            tree[node].children.emplace(byte, next);
            tree.emplace_back();
            node = next;
        }
        // The first of several equal patterns wins: for "gg", "", "gg" the node keeps 0.
        if (tree[node].pattern == kNone) tree[node].pattern = static_cast<std::uint32_t>(p);
    }

    // Breadth-first numbering; the root is not kept as a node, its edges form `root_`.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> index_of(tree.size(), kNone);
    root_.fill(kNone);
    for (const auto& [byte, child] : tree[0].children) {
        root_[byte] = static_cast<std::uint32_t>(order.size());
        index_of[child] = root_[byte];
        order.push_back(child);
    }
    // The list grows while it is walked and so serves as the queue. For "ab", "ac", "b" the order
    // is a, b, ab, ac, numbered 0 to 3.
    for (std::size_t k = 0; k < order.size(); ++k) {
        for (const auto& [byte, child] : tree[order[k]].children) {
            index_of[child] = static_cast<std::uint32_t>(order.size());
            order.push_back(child);
        }
    }
    nodes_.resize(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& b = tree[order[k]];
        auto& node = nodes_[k];
        node.pattern = b.pattern;
        node.first_edge = static_cast<std::uint32_t>(edges_.size());
        node.edge_count = static_cast<std::uint32_t>(b.children.size());
        // The map yields its bytes in ascending order, which the binary search in child relies on.
        // Targets are final because numbering is complete by now.
        for (const auto& [byte, child] : b.children) edges_.push_back(Edge{byte, index_of[child]});
    }
}

// A leaf has an empty run, so the search ends at once and kNone is returned.
std::uint32_t TrieMatcher::child(std::uint32_t node, unsigned char byte) const {
    const auto& n = nodes_[node];
    const auto* first = edges_.data() + n.first_edge;
    const auto* last = first + n.edge_count;
    const auto* it = std::lower_bound(first, last, byte,
                                      [](const Edge& e, unsigned char b) { return e.byte < b; });
    return it != last && it->byte == byte ? it->target : kNone;
}

std::vector<TrieMatcher::Match> TrieMatcher::find_all(std::string_view text) const {
    std::vector<Match> out;
    for_each_match(text, [&](const Match& m) { out.push_back(m); });
    return out;
}

}  // namespace quillmar

// Chat lines for the benchmarks of the text work (a few words chosen by a seed, from one of
// eight players of several scripts, every seed its own message) and a tracker that has
// already handed many of them on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmar/core/chat/chat_line.hpp"
#include "quillmar/core/chat/tracker.hpp"

namespace quillmar::bench {

// A chat line of a few words chosen by `seed`, from one of eight players.
inline ChatLine chat_line(std::uint32_t seed) {
    static constexpr std::array<const char*, 24> words = {
        "push", "mid",   "now",  "they",  "have", "no",   "wards", "smoke",
        "rosh", "after", "this", "fight", "care", "top",  "lane",  "missing",
        "buy",  "gem",   "back", "gg",    "wp",   "nice", "try",   "again"};
    static constexpr std::array<const char*, 8> players = {"Nightfall",  "Вася",   "小明",  "Ana",
                                                           "Dr Strange", "김철수", "Pablo", "Mia"};
    static constexpr std::array<Rgb, 8> colors = {{{51, 117, 255},
                                                   {102, 255, 191},
                                                   {191, 0, 191},
                                                   {243, 240, 11},
                                                   {255, 107, 0},
                                                   {254, 134, 194},
                                                   {161, 180, 71},
                                                   {101, 217, 247}}};
    std::uint32_t x = seed * 2654435761u + 12345u;
    std::string text;
    for (int i = 0, n = 3 + static_cast<int>(x % 6); i < n; ++i) {
        x = x * 1103515245u + 12345u;
        if (!text.empty()) text += ' ';
        text += words[(x >> 8) % words.size()];
    }
    text += ' ' + std::to_string(seed);  // every seed its own message
    const std::size_t p = seed % players.size();
    return {.channel = ChatChannel::team,
            .speaker = players[p],
            .text = text,
            .raw = text,
            .color = colors[p]};
}

// The OCR reader reads a frame every 150 ms.
inline constexpr std::uint64_t kFrameMs = 150;

// A tracker that has handed on 800 messages, shown `visible` at a time.
inline LineTracker full_tracker(std::size_t visible, std::uint64_t& now) {
    LineTracker t = tracker_new(2);
    std::vector<ChatLine> frame;
    for (std::uint32_t k = 0; k < 800 + visible; ++k) {
        frame.push_back(chat_line(k));
        if (frame.size() > visible) frame.erase(frame.begin());
        for (int i = 0; i < 3; ++i) tracker_update(t, now += kFrameMs, frame, true);
    }
    return t;
}

}  // namespace quillmar::bench

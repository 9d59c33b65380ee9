// One tracker update per OCR frame (every 150 ms) with 8 to 12 visible chat lines, against
// a full history of 800 handed-on messages: lines standing still, lines scrolling in
// (churn), and lines standing still but each misread a little differently every frame.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "quillmar/core/tracker.hpp"

namespace {

using namespace quillmar;

constexpr std::uint64_t kFrameMs = 150;

// A chat line of a few words chosen by `seed`, from one of eight players.
ChatLine chat_line(std::uint32_t seed) {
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

// A tracker that has handed on 800 messages, shown `visible` at a time.
LineTracker full_tracker(std::size_t visible, std::uint64_t& now) {
    LineTracker t = tracker_new(2);
    std::vector<ChatLine> frame;
    for (std::uint32_t k = 0; k < 800 + visible; ++k) {
        frame.push_back(chat_line(k));
        if (frame.size() > visible) frame.erase(frame.begin());
        for (int i = 0; i < 3; ++i) tracker_update(t, now += kFrameMs, frame, true);
    }
    return t;
}

std::vector<ChatLine> last_lines(std::uint32_t end, std::size_t visible) {
    std::vector<ChatLine> out;
    for (std::uint32_t k = end - static_cast<std::uint32_t>(visible); k < end; ++k)
        out.push_back(chat_line(k));
    return out;
}

void BM_TrackerSteady(benchmark::State& state) {
    const auto visible = static_cast<std::size_t>(state.range(0));
    std::uint64_t now = 0;
    LineTracker t = full_tracker(visible, now);
    const std::vector<ChatLine> frame =
        last_lines(800 + static_cast<std::uint32_t>(visible), visible);
    for (auto _ : state) benchmark::DoNotOptimize(tracker_update(t, now += kFrameMs, frame, true));
}
BENCHMARK(BM_TrackerSteady)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

// A new message every third frame scrolls the oldest one out.
void BM_TrackerChurn(benchmark::State& state) {
    const auto visible = static_cast<std::size_t>(state.range(0));
    std::uint64_t now = 0;
    LineTracker t = full_tracker(visible, now);
    auto next = 800 + static_cast<std::uint32_t>(visible);
    std::vector<ChatLine> frame = last_lines(next, visible);
    std::uint64_t frames = 0;
    for (auto _ : state) {
        if (++frames % 3 == 0) {
            state.PauseTiming();
            frame.erase(frame.begin());
            frame.push_back(chat_line(next++));
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(tracker_update(t, now += kFrameMs, frame, true));
    }
}
BENCHMARK(BM_TrackerChurn)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

// Every line misread by one character, a different one each frame: no exact key hits,
// each line is recognised by scanning the history.
void BM_TrackerMisread(benchmark::State& state) {
    const auto visible = static_cast<std::size_t>(state.range(0));
    std::uint64_t now = 0;
    LineTracker t = full_tracker(visible, now);
    const std::vector<ChatLine> clean =
        last_lines(800 + static_cast<std::uint32_t>(visible), visible);
    std::vector<std::vector<ChatLine>> misread(4, clean);
    for (std::size_t v = 0; v < misread.size(); ++v) {
        for (ChatLine& l : misread[v]) l.text[v] = 'x';
    }
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tracker_update(t, now += kFrameMs, misread[k++ % misread.size()], true));
    }
}
BENCHMARK(BM_TrackerMisread)->Arg(8)->Arg(12)->Unit(benchmark::kMicrosecond);

}  // namespace

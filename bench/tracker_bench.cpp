// One tracker update per OCR frame (every 150 ms) with 8 to 12 visible chat lines, against
// a full history of 800 handed-on messages: lines standing still, lines scrolling in
// (churn), and lines standing still but each misread a little differently every frame.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "bench_chat.hpp"
#include "quillmar/core/chat/tracker.hpp"

namespace {

using namespace quillmar;
using bench::chat_line;
using bench::full_tracker;
using bench::kFrameMs;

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

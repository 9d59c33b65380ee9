// One chat frame (the six-line 640 x 240 sample inside a 1280 x 720 window picture) as the
// screen reader treats it: the skip path of a frame whose chat did not change (cut out the
// region, its brightness grid, the change test) and the full read of the same region with
// PP-OCR (two intra-op threads, empty cache). The ratio of the two is what an idle chat
// costs against a changing one. Beside them, in the same program: one frame's text work (the
// tracker's update of ten lines, then language detection, glossary and phrase look-ups of
// the line that became ready), and the resident memory of the engine after the first 10
// and after 1000 reads of frames whose chat changes every time (QUILLMAR_BENCH_READS sets
// another count for a quick run).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "bench_chat.hpp"
#include "chat_render.hpp"
#include "quillmar/core/chat/detect.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/phrases.hpp"
#include "quillmar/desktop/pipeline/ocr_frame.hpp"
#include "quillmar/win/paddle.hpp"

namespace {

using namespace quillmar;

constexpr std::uint32_t kWidth = 1280, kHeight = 720;
// The sample sits at the window's left edge, 400 pixels down.
const RoiFrac kRegion{0.0f, 400.0f / kHeight, 640.0f / kWidth, 240.0f / kHeight};

const win::BgraImage& window_frame() {
    static const win::BgraImage frame = [] {
        const auto chat = test::render_chat_sample();
        win::BgraImage out{std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 30), kWidth,
                           kHeight};
        for (std::uint32_t y = 0; y < chat.image.height; ++y)
            std::memcpy(&out.data[((400 + y) * kWidth) * 4],
                        &chat.image.data[y * chat.image.width * 4],
                        std::size_t{chat.image.width} * 4);
        return out;
    }();
    return frame;
}

const RoiFrac kWhole{0.0f, 0.0f, 1.0f, 1.0f};

// Resident set size of this process in MiB.
double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// A chat region whose lines all differ from those of every other `n`.
win::BgraImage changing_frame(std::uint32_t n) {
    std::vector<std::vector<test::ChatSpan>> lines;
    for (std::uint32_t i = 0; i < 6; ++i) {
        const ChatLine l = bench::chat_line(n * 6 + i);
        lines.push_back(test::chat_say("[Allies]", *l.speaker, *l.color, l.text));
    }
    return test::render_chat(lines, 640, 240).image;
}

// Registered first, so that it runs before any other benchmark of the program has loaded
// the models: the growth at loading is the models' own.
void BM_ResidentMemory(benchmark::State& state) {
    const char* reads_env = std::getenv("QUILLMAR_BENCH_READS");
    const std::uint32_t reads = reads_env ? static_cast<std::uint32_t>(std::atoi(reads_env)) : 1000;
    for (auto _ : state) {
        const double before_models = resident_mib();
        auto ocr = win::paddle_load(QUILLMAR_MODELS_DIR "/paddle", 2);
        if (!ocr) {
            state.SkipWithError(ocr.error().message().c_str());
            return;
        }
        const double with_models = resident_mib();
        double after_10 = 0;
        for (std::uint32_t n = 0; n < std::max<std::uint32_t>(reads, 10); ++n) {
            const win::BgraImage frame = changing_frame(n);
            const auto out = win::paddle_recognize(**ocr, frame);
            if (!out || out->lines.empty()) state.SkipWithError("a frame read no lines");
            if (n + 1 == 10) after_10 = resident_mib();
        }
        const double after_all = resident_mib();
        state.counters["models_mib"] = with_models - before_models;
        state.counters["rss_loaded_mib"] = with_models;
        state.counters["rss_10_mib"] = after_10;
        state.counters["rss_all_mib"] = after_all;
        state.counters["reads"] = std::max<std::uint32_t>(reads, 10);
    }
}
BENCHMARK(BM_ResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

void BM_UnchangedFrameSkip(benchmark::State& state) {
    const auto first = desktop::region_crop(window_frame(), kRegion, kWhole, kWidth, kHeight);
    const std::optional<win::BrightnessGrid> reference = win::image_brightness_grid(*first, 150);
    for (auto _ : state) {
        const auto crop = desktop::region_crop(window_frame(), kRegion, kWhole, kWidth, kHeight);
        const bool changed =
            desktop::frame_changed(reference, win::image_brightness_grid(*crop, 150));
        if (changed) state.SkipWithError("an unchanged frame counted as changed");
        benchmark::DoNotOptimize(changed);
    }
}
BENCHMARK(BM_UnchangedFrameSkip)->Unit(benchmark::kMicrosecond);

void BM_ChangedFrameFullRead(benchmark::State& state) {
    auto ocr = win::paddle_load(QUILLMAR_MODELS_DIR "/paddle", 2);
    if (!ocr) {
        state.SkipWithError(ocr.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        {
            auto cache = (*ocr)->cache.lock();
            cache->entries.clear();
            cache->order.clear();
        }
        const auto crop = desktop::region_crop(window_frame(), kRegion, kWhole, kWidth, kHeight);
        const auto out = win::paddle_recognize(**ocr, *crop);
        if (!out || out->lines.size() != 6)
            state.SkipWithError("the sample did not read as six lines");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ChangedFrameFullRead)->Unit(benchmark::kMicrosecond);

// A frame with ten chat lines of which one is new: the tracker update, and for the line that
// became ready (the one new in the frame before) its language, glossary terms and phrase.
void BM_FrameTextWork(benchmark::State& state) {
    constexpr std::size_t kVisible = 10;
    const Glossary glossary = *glossary_load_for_game(GameId::dota2);
    const PhraseBook phrases = phrasebook_load();
    std::uint64_t now = 0;
    LineTracker tracker = bench::full_tracker(kVisible, now);
    auto next = 800 + static_cast<std::uint32_t>(kVisible);
    std::vector<ChatLine> frame;
    for (std::uint32_t k = next - kVisible; k < next; ++k) frame.push_back(bench::chat_line(k));
    std::size_t ready_lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        frame.erase(frame.begin());
        frame.push_back(bench::chat_line(next++));
        state.ResumeTiming();
        for (const ChatLine& line : tracker_update(tracker, now += bench::kFrameMs, frame, true)) {
            ++ready_lines;
            benchmark::DoNotOptimize(detect_lang(line.text));
            benchmark::DoNotOptimize(glossary_find(glossary, line.text));
            benchmark::DoNotOptimize(phrase_lookup(phrases, line.text, Lang::en));
        }
    }
    state.counters["ready/frame"] =
        benchmark::Counter(static_cast<double>(ready_lines), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FrameTextWork)->Unit(benchmark::kMicrosecond);


}  // namespace

// One chat frame (the six-line 640 x 240 sample inside a 1280 x 720 window picture) as the
// screen reader treats it: the skip path of a frame whose chat did not change (cut out the
// region, its brightness grid, the change test) and the full read of the same region with
// PP-OCR (two intra-op threads, empty cache). The ratio of the two is what an idle chat
// costs against a changing one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "chat_render.hpp"
#include "quillmar/desktop/ocr_frame.hpp"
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

}  // namespace

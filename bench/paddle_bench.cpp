// PP-OCR reading the six-line 640 x 240 chat sample, in milliseconds per frame: a full read
// (detection and every crop recognised) with 1 and with 2 intra-op threads, and a read whose
// crops all come from the cache with 2 threads. One program, so the three can be compared as
// ratios on one machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "chat_render.hpp"
#include "quillmar/win/paddle.hpp"

namespace {

using quillmar::win::PaddleOcr;

std::unique_ptr<PaddleOcr> load(unsigned threads) {
    auto ocr = quillmar::win::paddle_load(QUILLMAR_MODELS_DIR "/paddle", threads);
    if (!ocr) {
        std::fprintf(stderr, "%s\n", ocr.error().message().c_str());
        std::exit(1);
    }
    return std::move(*ocr);
}

const quillmar::win::BgraImage& sample() {
    static const quillmar::test::RenderedChat chat = quillmar::test::render_chat_sample();
    return chat.image;
}

void read(benchmark::State& state, PaddleOcr& ocr) {
    const auto out = quillmar::win::paddle_recognize(ocr, sample());
    if (!out || out->lines.size() != 6) state.SkipWithError("the sample did not read as six lines");
    benchmark::DoNotOptimize(out);
}

void BM_PaddleFullRead(benchmark::State& state) {
    const auto ocr = load(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        {
            auto cache = ocr->cache.lock();
            cache->entries.clear();
            cache->order.clear();
        }
        read(state, *ocr);
    }
}
BENCHMARK(BM_PaddleFullRead)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PaddleCachedRead(benchmark::State& state) {
    const auto ocr = load(static_cast<unsigned>(state.range(0)));
    read(state, *ocr);  // fills the cache
    for (auto _ : state) read(state, *ocr);
}
BENCHMARK(BM_PaddleCachedRead)->ArgName("threads")->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

// The system OCR engine (Tesseract) reading the six-line 640 x 240 chat sample, in
// milliseconds per frame: with the English engine alone and with English, Russian and
// Chinese engines reading at once, as a player with those chat languages runs it.
// Run with OMP_THREAD_LIMIT=1 in the environment, as the program runs Tesseract.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chat_render.hpp"
#include "quillmar/win/winocr.hpp"

namespace {

using quillmar::win::WinOcr;

WinOcr engines(const std::vector<std::string>& tags) {
    auto ocr = quillmar::win::winocr_create_engines(tags);
    if (!ocr) {
        std::fprintf(stderr, "%s\n", ocr.error().c_str());
        std::exit(1);
    }
    return std::move(*ocr);
}

void read(benchmark::State& state, const std::vector<std::string>& tags) {
    if (!std::getenv("OMP_THREAD_LIMIT"))
        std::fprintf(stderr, "OMP_THREAD_LIMIT is not set: Tesseract runs many threads\n");
    static const quillmar::test::RenderedChat chat = quillmar::test::render_chat_sample();
    const WinOcr ocr = engines(tags);
    for (auto _ : state) {
        const auto out = quillmar::win::winocr_recognize(ocr, chat.image, 1.5f);
        if (!out || out->lines.size() != 6) {
            state.SkipWithError("the sample did not read as six lines");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

void BM_WinOcrEnglish(benchmark::State& state) {
    read(state, {"en"});
}
void BM_WinOcrThreeLanguages(benchmark::State& state) {
    read(state, {"en", "ru", "zh-Hans"});
}

BENCHMARK(BM_WinOcrEnglish)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WinOcrThreeLanguages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

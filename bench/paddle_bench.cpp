// PP-OCR reading the six-line 640 x 240 chat sample, in milliseconds per frame: a full read
// (detection and every crop recognised) with 1 and with 2 intra-op threads, a read whose
// crops all come from the cache with 2 threads, and the bare models: the detection model and
// one batched recognition of the six lines run through ONNX Runtime directly, with the same
// threads and no spinning, their inputs prepared once outside the timing. One program, so
// that they compare as ratios on one machine: the full read against the bare models is what
// our own pre- and post-processing costs.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

// One model's session with its input ready, in the engine's session options.
struct BareModel {
    BareModel(Ort::Env& env, const char* file, unsigned threads)
        : session(env, (std::string(QUILLMAR_MODELS_DIR "/paddle/") + file).c_str(),
                  options(threads)) {
        Ort::AllocatorWithDefaultOptions allocator;
        in_name = session.GetInputNameAllocated(0, allocator).get();
        out_name = session.GetOutputNameAllocated(0, allocator).get();
    }
    static Ort::SessionOptions options(unsigned threads) {
        Ort::SessionOptions o;
        o.SetIntraOpNumThreads(static_cast<int>(threads));
        o.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
        o.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
        return o;
    }
    void run() {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                            shape.data(), shape.size());
        const char* in[] = {in_name.c_str()};
        const char* out[] = {out_name.c_str()};
        auto outputs = session.Run(Ort::RunOptions{nullptr}, in, &tensor, 1, out, 1);
        benchmark::DoNotOptimize(outputs.front().GetTensorData<float>());
    }
    Ort::Session session;
    std::string in_name, out_name;
    std::vector<float> input;
    std::array<std::int64_t, 4> shape{};
};

// Planes in blue, green, red order of the pixels in [x0, x1) × [y0, y1) of the sample,
// scaled to `w` × `h` (nearest pixel) into a plane `stride` wide; `norm` maps plane and byte.
template <class Norm>
void planes(float* out, int x0, int y0, int x1, int y1, int w, int h, int stride, int rows,
            Norm norm) {
    const auto& image = sample();
    const std::size_t plane = static_cast<std::size_t>(stride) * rows;
    for (int y = 0; y < h; ++y) {
        const int sy = std::min(y0 + (y1 - y0) * y / h, static_cast<int>(image.height) - 1);
        for (int x = 0; x < w; ++x) {
            const int sx = std::min(x0 + (x1 - x0) * x / w, static_cast<int>(image.width) - 1);
            const std::uint8_t* px =
                &image.data[(static_cast<std::size_t>(sy) * image.width + sx) * 4];
            for (int c = 0; c < 3; ++c)  // BGRA bytes: plane c is px[c]
                out[c * plane + static_cast<std::size_t>(y) * stride + x] = norm(c, px[c]);
        }
    }
}

void BM_PaddleBareModels(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
    BareModel det(env, "pp-ocrv5_mobile_det.onnx", threads);
    BareModel rec(env, "pp-ocrv5_mobile_rec.onnx", threads);

    // Detection: the whole sample at its size rounded to multiples of 32, as the engine feeds it.
    const auto& image = sample();
    const int dw = std::max(32, static_cast<int>(std::lround(image.width / 32.0)) * 32);
    const int dh = std::max(32, static_cast<int>(std::lround(image.height / 32.0)) * 32);
    det.input.assign(3 * static_cast<std::size_t>(dw) * dh, 0.0f);
    det.shape = {1, 3, dh, dw};
    constexpr std::array<float, 3> mean = {0.485f, 0.456f, 0.406f};
    constexpr std::array<float, 3> stdev = {0.229f, 0.224f, 0.225f};
    planes(det.input.data(), 0, 0, static_cast<int>(image.width), static_cast<int>(image.height),
           dw, dh, dw, dh,
           [&](int c, std::uint8_t v) { return (v / 255.0f - mean[c]) / stdev[c]; });

    // Recognition: the six line boxes at height 48 in one batch as wide as the widest.
    static const quillmar::test::RenderedChat chat = quillmar::test::render_chat_sample();
    constexpr int kHeight = 48;
    int width = 320;
    for (const auto& l : chat.lines)
        width =
            std::max(width, static_cast<int>(std::ceil(kHeight * (l.x1 - l.x0) / (l.y1 - l.y0))));
    const auto n = static_cast<std::int64_t>(chat.lines.size());
    const std::size_t plane = static_cast<std::size_t>(width) * kHeight;
    rec.input.assign(static_cast<std::size_t>(n) * 3 * plane, 0.0f);
    rec.shape = {n, 3, kHeight, width};
    for (std::size_t i = 0; i < chat.lines.size(); ++i) {
        const auto& l = chat.lines[i];
        const int w =
            std::min(width, static_cast<int>(std::ceil(kHeight * (l.x1 - l.x0) / (l.y1 - l.y0))));
        planes(rec.input.data() + i * 3 * plane, static_cast<int>(l.x0), static_cast<int>(l.y0),
               static_cast<int>(l.x1), static_cast<int>(l.y1), w, kHeight, width, kHeight,
               [](int, std::uint8_t v) { return (v / 255.0f - 0.5f) / 0.5f; });
    }

    det.run();  // first runs allocate
    rec.run();
    for (auto _ : state) {
        det.run();
        rec.run();
    }
}
BENCHMARK(BM_PaddleBareModels)->ArgName("threads")->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

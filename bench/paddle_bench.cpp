// PP-OCR reading chat, in milliseconds per frame (real time, which also decides the number of
// iterations) with the CPU time of the whole process (all threads, the runtime's own included):
// - the six-line 640 x 240 chat sample read in full (detection and every crop recognised)
//   with 1 and with 2 intra-op threads, and read again with every crop from the cache;
// - the bare models: the detection and recognition runs that a full read of the sample made,
//   their very inputs replayed through ONNX Runtime directly (same threads, no spinning), so
//   that the full read against them is what our own pre- and post-processing costs;
// - a chat that scrolls: the sample at line pitches of 23, 27, 30 and 34 pixels, read whole,
//   then one pitch further with one new line at the bottom;
// - the rendered check: how many of its 360 lines read exactly.
// One program, so that they compare as ratios on one machine.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chat_render.hpp"
#include "paddle_models.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/win/paddle.hpp"

namespace {

using namespace quillmar;
using win::PaddleOcr;

std::unique_ptr<PaddleOcr> load(unsigned threads) {
    auto ocr = win::paddle_load(QUILLMAR_MODELS_DIR "/paddle", threads);
    if (!ocr) {
        std::fprintf(stderr, "%s\n", ocr.error().message().c_str());
        std::exit(1);
    }
    return std::move(*ocr);
}

void clear_cache(const PaddleOcr& ocr) {
    auto cache = ocr.cache.lock();
    cache->entries.clear();
    cache->order.clear();
}

const win::BgraImage& sample() {
    static const test::RenderedChat chat = test::render_chat_sample();
    return chat.image;
}

void read(benchmark::State& state, const PaddleOcr& ocr) {
    const auto out = win::paddle_recognize(ocr, sample());
    if (!out || out->lines.size() != 6) state.SkipWithError("the sample did not read as six lines");
    benchmark::DoNotOptimize(out);
}

void BM_PaddleFullRead(benchmark::State& state) {
    const auto ocr = load(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        clear_cache(*ocr);
        read(state, *ocr);
    }
}
BENCHMARK(BM_PaddleFullRead)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

void BM_PaddleCachedRead(benchmark::State& state) {
    const auto ocr = load(static_cast<unsigned>(state.range(0)));
    read(state, *ocr);  // fills the cache
    for (auto _ : state) read(state, *ocr);
}
BENCHMARK(BM_PaddleCachedRead)
    ->ArgName("threads")
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

// One model's session in the engine's session options, replaying recorded runs.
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
    void run(win::ModelRun& r) {
        const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, r.input.data(), r.input.size(),
                                                            r.shape.data(), r.shape.size());
        const char* in[] = {in_name.c_str()};
        const char* out[] = {out_name.c_str()};
        auto outputs = session.Run(Ort::RunOptions{nullptr}, in, &tensor, 1, out, 1);
        benchmark::DoNotOptimize(outputs.front().GetTensorData<float>());
    }
    Ort::Session session;
    std::string in_name, out_name;
};

// The model runs of one full read of the sample (empty cache), with their inputs.
void record_full_read(unsigned threads, std::vector<win::ModelRun>& detection,
                      std::vector<win::ModelRun>& recognition) {
    const auto ocr = load(threads);
    ocr->detector->trace(&detection);
    for (const auto& r : ocr->recognizers) r.predictor->trace(&recognition);
    const auto out = win::paddle_recognize(*ocr, sample());
    if (!out || out->lines.size() != 6) {
        std::fprintf(stderr, "the sample did not read as six lines\n");
        std::exit(1);
    }
    ocr->detector->trace(nullptr);
    for (const auto& r : ocr->recognizers) r.predictor->trace(nullptr);
}

void BM_PaddleBareModels(benchmark::State& state) {
    const auto threads = static_cast<unsigned>(state.range(0));
    std::vector<win::ModelRun> detection, recognition;
    record_full_read(threads, detection, recognition);
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "bench");
    BareModel det(env, "pp-ocrv5_mobile_det.onnx", threads);
    BareModel rec(env, "pp-ocrv5_mobile_rec.onnx", threads);
    const auto all = [&] {
        for (auto& r : detection) det.run(r);
        for (auto& r : recognition) rec.run(r);
    };
    all();  // first runs allocate
    for (auto _ : state) all();
    state.counters["recognition_runs"] = static_cast<double>(recognition.size());
    double columns = 0;
    for (const auto& r : recognition) columns += static_cast<double>(r.shape[0] * r.shape[3]);
    state.counters["recognition_columns"] = columns;
}
BENCHMARK(BM_PaddleBareModels)
    ->ArgName("threads")
    ->Arg(2)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3)
    ->Unit(benchmark::kMillisecond);

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The six sample lines at a line pitch, and the same chat one pitch further with one new
// line at the bottom.
std::pair<win::BgraImage, win::BgraImage> scrolled_chat(int pitch) {
    std::vector<std::vector<test::ChatSpan>> lines;
    for (const auto& l : test::chat_sample_lines()) {
        if (l.speaker.empty()) {
            lines.push_back({{l.message, l.color, true}});
        } else {
            lines.push_back(test::chat_say(l.tag, l.speaker, l.color, l.message));
        }
    }
    lines.push_back(test::chat_say("[All]", "Nightfall", {243, 240, 11}, "smoke mid now"));
    test::ChatStyle style;
    style.line_px = pitch;
    const auto height = static_cast<std::uint32_t>(6 * pitch);
    const std::vector before(lines.begin(), lines.end() - 1);
    const std::vector after(lines.begin() + 1, lines.end());
    return {test::render_chat(before, 640, height, style).image,
            test::render_chat(after, 640, height, style).image};
}

// Per pitch, the full read with an empty cache, then the scrolled chat with the cache that
// read left; the ratio of their median process CPU times (a busy machine changes CPU time
// less than real time). Counters: each pitch's ratio, their median, and the most rows a
// scrolled read recognised (1: only the new line).
void BM_PaddleScrolledRead(benchmark::State& state) {
    static constexpr int kPitches[] = {23, 27, 30, 34};
    const auto ocr = load(2);
    std::vector<std::pair<win::BgraImage, win::BgraImage>> chats;
    for (const int pitch : kPitches) chats.push_back(scrolled_chat(pitch));
    std::vector<std::vector<double>> full(chats.size()), scrolled(chats.size());
    std::uint64_t most_rows = 0;
    for (auto _ : state) {
        for (std::size_t p = 0; p < chats.size(); ++p) {
            clear_cache(*ocr);
            const double t0 = process_cpu_ms();
            const auto before = win::paddle_recognize(*ocr, chats[p].first);
            const double t1 = process_cpu_ms();
            const std::uint64_t rows = win::paddle_rows_read(*ocr);
            const auto after = win::paddle_recognize(*ocr, chats[p].second);
            const double t2 = process_cpu_ms();
            if (!before || !after || before->lines.size() != 6 || after->lines.size() != 6) {
                state.SkipWithError("a scrolled chat did not read as six lines");
                return;
            }
            most_rows = std::max(most_rows, win::paddle_rows_read(*ocr) - rows);
            full[p].push_back(t1 - t0);
            scrolled[p].push_back(t2 - t1);
        }
    }
    std::vector<double> ratios;
    for (std::size_t p = 0; p < chats.size(); ++p) {
        ratios.push_back(median(scrolled[p]) / median(full[p]));
        state.counters["ratio_" + std::to_string(kPitches[p])] = ratios.back();
    }
    state.counters["ratio_median"] = median(ratios);
    state.counters["rows_read"] = static_cast<double>(most_rows);
}
BENCHMARK(BM_PaddleScrolledRead)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5);

// A line's text as the chat parser takes it: a full-width colon is a colon, a run of spaces
// one space, and a space next to a colon or to a CJK character carries nothing (the
// recognizer, like the language, puts none between CJK characters and the punctuation beside
// them). Every other character and space counts.
std::string reading_key(std::string_view text) {
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8_next(text, i);
        if (c == U' ' && !chars.empty() && chars.back() == U' ') continue;
        chars.push_back(c == U'\uff1a' ? U':' : c);
    }
    const auto loose = [](char32_t c) { return c == U':' || is_cjk(c); };
    std::string out;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] == U' ' &&
            ((i > 0 && loose(chars[i - 1])) || (i + 1 < chars.size() && loose(chars[i + 1])))) {
            continue;
        }
        utf8_append(out, chars[i]);
    }
    return out;
}

// Reading accuracy: the 360 lines of the rendered check, read frame by frame by one engine
// (its cache kept, as a live reader keeps it). Counters: the lines read exactly as drawn (as
// `reading_key` compares them) and the others; the misses are listed on standard error.
void BM_PaddleRenderedCheck(benchmark::State& state) {
    const auto ocr = load(2);
    for (auto _ : state) {
        clear_cache(*ocr);
        int exact = 0;
        int total = 0;
        for (const auto& frame : test::chat_check_frames()) {
            const auto out = win::paddle_recognize(*ocr, frame.chat.image);
            if (!out) {
                state.SkipWithError(out.error().message().c_str());
                return;
            }
            const bool aligned = out->lines.size() == frame.texts.size();
            for (std::size_t i = 0; i < frame.texts.size(); ++i) {
                ++total;
                const std::string got = i < out->lines.size() ? out->lines[i].text : "";
                if (aligned && reading_key(got) == reading_key(frame.texts[i])) {
                    ++exact;
                    continue;
                }
                std::fprintf(stderr, "missed (%s %.0f px, pitch %.0f): \"%s\" read as \"%s\"\n",
                             frame.style.font.c_str(), frame.style.font_px, frame.style.line_px,
                             frame.texts[i].c_str(), got.c_str());
            }
        }
        state.counters["exact_lines"] = exact;
        state.counters["missed_lines"] = total - exact;
    }
}
BENCHMARK(BM_PaddleRenderedCheck)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

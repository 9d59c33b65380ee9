// detect_lang on short chat lines of each script, with heap allocations per call.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.hpp"
#include "quillmar/core/chat/detect.hpp"

namespace {

// Times detect_lang on one line per registered case and reports the average number of heap
// allocations per call. The line is built before this function starts, so its own allocation is
// not counted.
void detect(benchmark::State& state, const std::string& line) {
    benchmark::DoNotOptimize(quillmar::detect_lang(line));  // first call builds the tables
    // Taken after the warm-up call, so that building the tables does not count towards the figure.
    const std::size_t before = quillmar::bench::allocations();
    for (auto _ : state) benchmark::DoNotOptimize(quillmar::detect_lang(line));
    // kAvgIterations divides the difference by the iterations: 2000 allocations over 1000 calls
    // show as 2.
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(quillmar::bench::allocations() - before),
                           benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(detect, simplified_chinese, std::string("我们去中路推塔吧"));
BENCHMARK_CAPTURE(detect, traditional_chinese, std::string("這個隊友真的很會玩"));
BENCHMARK_CAPTURE(detect, japanese, std::string("ありがとうございます"));
BENCHMARK_CAPTURE(detect, korean, std::string("미드 가자 빨리"));
BENCHMARK_CAPTURE(detect, thai, std::string("ไปเลนกลางกัน"));
BENCHMARK_CAPTURE(detect, russian, std::string("идём на мид быстрее"));
BENCHMARK_CAPTURE(detect, ukrainian, std::string("ходімо на мід швидше"));
BENCHMARK_CAPTURE(detect, latin_two_words, std::string("gg wp"));
BENCHMARK_CAPTURE(detect, latin_accented, std::string("não sei"));
BENCHMARK_CAPTURE(detect, latin_sentence_trigrams, std::string("we need to push the tower now"));
BENCHMARK_CAPTURE(detect, vietnamese_sentence, std::string("chúng ta sẽ thắng"));

}  // namespace

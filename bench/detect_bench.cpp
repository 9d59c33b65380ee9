// detect_lang on short chat lines of each script, with heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "quillmar/core/detect.hpp"

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// Counting replacements of the global new and delete; GCC does not see that they pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

void detect(benchmark::State& state, const std::string& line) {
    benchmark::DoNotOptimize(quillmar::detect_lang(line));  // first call builds the tables
    const std::size_t before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(quillmar::detect_lang(line));
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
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

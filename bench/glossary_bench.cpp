// glossary_find and phrase_lookup on chat lines of several scripts, against the shipped
// Dota 2 glossary and phrase book, with heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/phrases.hpp"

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
// Sorting asks for its temporary buffer without exceptions.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

const quillmar::Glossary& dota2() {
    static const quillmar::Glossary g = *quillmar::glossary_load_for_game(quillmar::GameId::dota2);
    return g;
}

const quillmar::PhraseBook& book() {
    static const quillmar::PhraseBook b = quillmar::phrasebook_load();
    return b;
}

template <class F>
void measure(benchmark::State& state, F&& f) {
    f();  // first call builds shared state (lower-casing tables)
    const std::size_t before = g_allocations.load();
    for (auto _ : state) f();
    state.counters["allocs/op"] = benchmark::Counter(
        static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void find(benchmark::State& state, const std::string& line) {
    const auto& g = dota2();
    measure(state, [&] { benchmark::DoNotOptimize(quillmar::glossary_find(g, line)); });
}

void lookup(benchmark::State& state, const std::string& line) {
    const auto& b = book();
    measure(state, [&] {
        benchmark::DoNotOptimize(quillmar::phrase_lookup(b, line, quillmar::Lang::ru));
    });
}

BENCHMARK_CAPTURE(find, english,
                  std::string("AM has no bkb, go rosh now and buy back ready in 20s"));
BENCHMARK_CAPTURE(find, english_no_terms,
                  std::string("i think we should wait for them to come to us"));
BENCHMARK_CAPTURE(find, russian,
                  std::string("антимаг без бкб, идём на рошана, байбек через 20 сек"));
BENCHMARK_CAPTURE(find, chinese, std::string("敌法师没有黑皇杖，我们去打肉山吧，买活好了"));
BENCHMARK_CAPTURE(find, korean, std::string("안티메이지 바이백 없음 로샨 치자"));
BENCHMARK_CAPTURE(find, long_line, std::string(300, 'a'));

BENCHMARK_CAPTURE(lookup, hit, std::string("GG WP!!!"));
BENCHMARK_CAPTURE(lookup, laughter, std::string("hahahahaha"));
BENCHMARK_CAPTURE(lookup, miss, std::string("where is the support"));
BENCHMARK_CAPTURE(lookup, too_long,
                  std::string("this message is far too long for the phrase book"));

}  // namespace

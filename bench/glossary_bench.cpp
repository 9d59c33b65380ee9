// glossary_find and phrase_lookup on chat lines of several scripts, against the shipped
// Dota 2 glossary and phrase book, with heap allocations per call.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/phrases.hpp"

namespace {

// Times glossary lookups and phrase lookups through one shared helper, measure, which also reports
// allocations per call. The glossary and the phrase book are function-local statics, each loaded
// on first use and then shared by every case that needs it.
const quillmar::Glossary& dota2() {
    static const quillmar::Glossary g = *quillmar::glossary_load_for_game(quillmar::GameId::dota2);
    return g;
}

const quillmar::PhraseBook& book() {
    static const quillmar::PhraseBook b = quillmar::phrasebook_load();
    return b;
}

// Takes the work as a callable, so both kinds of lookup are warmed up, timed and counted in the
// same way.
template <class F>
void measure(benchmark::State& state, F&& f) {
    f();  // first call builds shared state (lower-casing tables)
    // The counter covers the whole program and is never reset, so only the difference from this
    // point on is used.
    const std::size_t before = quillmar::bench::allocations();
    for (auto _ : state) f();
    state.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(quillmar::bench::allocations() - before),
                           benchmark::Counter::kAvgIterations);
}

void find(benchmark::State& state, const std::string& line) {
    // Fetched before measure runs, which keeps loading the glossary out of both the time and the
    // allocation count.
    const auto& g = dota2();
    measure(state, [&] { benchmark::DoNotOptimize(quillmar::glossary_find(g, line)); });
}

void lookup(benchmark::State& state, const std::string& line) {
    const auto& b = book();
    measure(state, [&] {
        // Every phrase case asks for Russian, so the cases differ only in their line.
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
// One unbroken run of 300 letters, with no space to split it into words.
BENCHMARK_CAPTURE(find, long_line, std::string(300, 'a'));

BENCHMARK_CAPTURE(lookup, hit, std::string("GG WP!!!"));
BENCHMARK_CAPTURE(lookup, laughter, std::string("hahahahaha"));
BENCHMARK_CAPTURE(lookup, miss, std::string("where is the support"));
BENCHMARK_CAPTURE(lookup, too_long,
                  std::string("this message is far too long for the phrase book"));

}  // namespace

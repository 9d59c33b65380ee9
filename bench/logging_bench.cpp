// Cost of a log call: a filtered-out event must cost only the level check; a written
// event is formatted and appended (and flushed) to the daily file.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "quillmar/core/support/log.hpp"
#include "quillmar/desktop/logging.hpp"

namespace {

void BM_DisabledDebugEvent(benchmark::State& state) {
    const auto log = quillmar::logger("quillmar_core::bench");
    int n = 0;
    for (auto _ : state) log->debug("line {} dropped reason={}", ++n, "duplicate");
    benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_DisabledDebugEvent);

void BM_WrittenInfoEvent(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "quillmar-log-bench";
    auto sink = quillmar::desktop::DailyLogFileSink::open(dir, std::chrono::system_clock::now());
    if (!sink) {
        state.SkipWithError(sink.error().c_str());
        return;
    }
    quillmar::log_set_sinks({*sink});
    const auto log = quillmar::logger("quillmar_desktop::bench");
    int n = 0;
    for (auto _ : state) log->info("line {} translated route={} ms={}", ++n, "cache", 12);
    quillmar::log_set_sinks({});
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WrittenInfoEvent);

}  // namespace

// Hot paths of the shared state: every event is serialized once on its way to the pages,
// every stored line goes through the feed ring, and a metrics report sorts four windows
// of up to 500 samples under the metrics lock.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/state.hpp"

namespace {

using namespace quillmar;
using namespace quillmar::desktop;

FeedItem bench_item(std::uint64_t id) {
    return {.id = id, .source = "ocr", .channel = ChatChannel::team, .speaker = "Alice",
            .color = Rgb{255, 0, 128}, .text = "push mid after the next wave", .lang = Lang::en,
            .overlay = true, .ts = 1741383901250};
}

void BM_LineEventToJson(benchmark::State& state) {
    const AppEvent e = event::Line{bench_item(1)};
    for (auto _ : state) benchmark::DoNotOptimize(app_event_to_json(e));
}
BENCHMARK(BM_LineEventToJson);

void BM_DeltaEventToJson(benchmark::State& state) {
    const AppEvent e = event::Delta{7, "push mid after the next wave, then we take the tower"};
    for (auto _ : state) benchmark::DoNotOptimize(app_event_to_json(e));
}
BENCHMARK(BM_DeltaEventToJson);

// A full feed: each push drops the oldest line and sends a `line` event to one subscriber.
void BM_FeedPush(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "quillmar-state-bench";
    const auto app = app_state_new(nullptr, dir);
    auto events = app->events.subscribe();
    for (auto _ : state) {
        feed_push(*app, bench_item(take_next_id(*app)));
        benchmark::DoNotOptimize(events.try_recv());
    }
}
BENCHMARK(BM_FeedPush);

void BM_MetricsReportFullWindows(benchmark::State& state) {
    PipelineMetrics m;
    for (std::uint64_t i = 0; i < 500; ++i) {
        metrics_translation_done(m, {RouteKind::llm, i * 7 % 311, i * 13 % 977, i * 3 % 1500, 0.0001});
        metrics_ocr_sample(m, i * 11 % 97);
    }
    for (auto _ : state) benchmark::DoNotOptimize(pipeline_metrics_report(m));
}
BENCHMARK(BM_MetricsReportFullWindows);

}  // namespace

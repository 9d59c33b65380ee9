/*
 * Collects the pipeline's counters and latency samples and turns them into a report.
 * metrics_translation_done adds one finished translation; pipeline_metrics_report copies the
 * counters and reduces the sample windows to statistics. Nothing here locks, so callers that share
 * a PipelineMetrics between threads must do so.
 */
#include "quillmar/desktop/metrics.hpp"

#include <cmath>

namespace quillmar::desktop {
namespace {

// The window is created on its first sample; until then stats reports a default LatencyStats.
void push(std::optional<LatencyWindow>& window, std::uint64_t sample) {
    if (!window) window = latency_window_new(kLatencyWindowCapacity);
    latency_window_push(*window, sample);
}

LatencyStats stats(const std::optional<LatencyWindow>& window) {
    return window ? latency_window_stats(*window) : LatencyStats{};
}

}  // namespace

void metrics_ocr_sample(PipelineMetrics& metrics, std::uint64_t ms) { push(metrics.ocr, ms); }

void metrics_translation_done(PipelineMetrics& metrics, const TranslationFigures& figures) {
    switch (figures.route) {
    case RouteKind::phrase: ++metrics.phrase; break;
    case RouteKind::cache: ++metrics.cache; break;
    case RouteKind::skipped: ++metrics.skipped; break;
    case RouteKind::llm:
        ++metrics.llm;
        // Only model answers feed these two windows, so phrase and cache hits do not blur the
        // model's latencies.
        if (figures.first_token_ms) push(metrics.first_token, *figures.first_token_ms);
        push(metrics.total, figures.total_ms);
        break;
    }
    // Sampled whatever the route, unlike the two windows above.
    if (figures.screen_to_done_ms) push(metrics.screen_to_done, *figures.screen_to_done_ms);
    // A cost that is not a number would turn the sum into one for the rest of the run.
    if (figures.cost_usd && std::isfinite(*figures.cost_usd)) metrics.cost_usd += *figures.cost_usd;
}

MetricsReport pipeline_metrics_report(const PipelineMetrics& metrics) {
    return {
        .first_token = stats(metrics.first_token),
        .total = stats(metrics.total),
        .screen_to_done = stats(metrics.screen_to_done),
        .ocr = stats(metrics.ocr),
        .lines = metrics.lines,
        .llm = metrics.llm,
        .phrase = metrics.phrase,
        .cache = metrics.cache,
        .skipped = metrics.skipped,
        .errors = metrics.errors,
        .cost_usd = metrics.cost_usd,
        .dropped = metrics.dropped,
    };
}

std::string metrics_report_to_json(const MetricsReport& report) { return json::to_json(report); }

std::string metrics_report_to_pretty_json(const MetricsReport& report) {
    return json::to_json_pretty(report);
}

}  // namespace quillmar::desktop

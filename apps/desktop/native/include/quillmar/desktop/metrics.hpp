// How fast chat lines are read and translated, and how they were translated, since the
// program started. The application state keeps one `PipelineMetrics` under its own
// lock; callers hold that lock for each update below and for taking a report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quillmar/core/support/latency.hpp"
#include "quillmar/core/support/record.hpp"

namespace quillmar::desktop {

inline constexpr std::size_t kLatencyWindowCapacity = 500;

// Each window is created, with room for 500 samples, by its first sample.
struct PipelineMetrics {
    std::optional<LatencyWindow> first_token;     // first streamed piece of a model answer
    std::optional<LatencyWindow> total;           // whole model answer
    std::optional<LatencyWindow> screen_to_done;  // screen capture to finished translation
    std::optional<LatencyWindow> ocr;             // one OCR pass
    std::uint64_t lines = 0;                      // lines stored in the feed
    std::uint64_t llm = 0;
    std::uint64_t phrase = 0;
    std::uint64_t cache = 0;
    std::uint64_t skipped = 0;
    std::uint64_t errors = 0;  // failed translations
    double cost_usd = 0.0;
    std::uint64_t dropped = 0;  // lines given up untranslated while translations fell behind
};

struct MetricsReport {
    LatencyStats first_token;
    LatencyStats total;
    LatencyStats screen_to_done;
    LatencyStats ocr;
    std::uint64_t lines = 0;
    std::uint64_t llm = 0;
    std::uint64_t phrase = 0;
    std::uint64_t cache = 0;
    std::uint64_t skipped = 0;
    std::uint64_t errors = 0;
    double cost_usd = 0.0;
    std::uint64_t dropped = 0;
    bool operator==(const MetricsReport&) const = default;
};

// What answered a translation.
enum class RouteKind : std::uint8_t { phrase, cache, skipped, llm };

// The figures of one successful incoming translation.
struct TranslationFigures {
    RouteKind route = RouteKind::llm;
    std::optional<std::uint64_t> first_token_ms;
    std::uint64_t total_ms = 0;
    std::optional<std::uint64_t> screen_to_done_ms;
    std::optional<double> cost_usd;
};

// Pushes one OCR duration.
void metrics_ocr_sample(PipelineMetrics& metrics, std::uint64_t ms);

// Counts a successful translation by its route; only a model answer adds first-token
// and total samples; every route adds its screen-to-done sample and its cost.
void metrics_translation_done(PipelineMetrics& metrics, const TranslationFigures& figures);

MetricsReport pipeline_metrics_report(const PipelineMetrics& metrics);

std::string metrics_report_to_json(const MetricsReport& report);
std::string metrics_report_to_pretty_json(const MetricsReport& report);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::MetricsReport> {
    static constexpr std::string_view name = "MetricsReport";
    static constexpr auto fields = std::tuple{
        field("first_token", &desktop::MetricsReport::first_token),
        field("total", &desktop::MetricsReport::total),
        field("screen_to_done", &desktop::MetricsReport::screen_to_done),
        field("ocr", &desktop::MetricsReport::ocr),
        field("lines", &desktop::MetricsReport::lines),
        field("llm", &desktop::MetricsReport::llm),
        field("phrase", &desktop::MetricsReport::phrase),
        field("cache", &desktop::MetricsReport::cache),
        field("skipped", &desktop::MetricsReport::skipped),
        field("errors", &desktop::MetricsReport::errors),
        field("cost_usd", &desktop::MetricsReport::cost_usd),
        field("dropped", &desktop::MetricsReport::dropped),
    };
};

}  // namespace quillmar::json

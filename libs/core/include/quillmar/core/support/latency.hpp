// A window of the most recent duration samples and its percentile summary.
//
// The window has no lock; its owner guards pushes and summaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "quillmar/core/support/record.hpp"

namespace quillmar {

struct LatencyWindow {
    std::deque<std::uint64_t> samples;  // arrival order, oldest first; milliseconds
    std::size_t capacity = 1;           // at least 1
};

struct LatencyStats {
    std::uint64_t count = 0;
    std::optional<std::uint64_t> p50;
    std::optional<std::uint64_t> p95;
    std::optional<std::uint64_t> mean;  // integer mean, rounded down
    std::optional<std::uint64_t> max;
    bool operator==(const LatencyStats&) const = default;
};

// An empty window keeping at most `capacity` samples (0 is taken as 1).
LatencyWindow latency_window_new(std::size_t capacity);

// Appends a sample, dropping the oldest one when the window is full.
void latency_window_push(LatencyWindow& window, std::uint64_t sample);

// With the samples sorted ascending as v[0..n-1]: p50 = v[round(0.5(n-1))], p95 =
// v[round(0.95(n-1))] (halves away from zero), the integer mean, the largest sample.
// An empty window gives count 0 and nothing else.
LatencyStats latency_window_stats(const LatencyWindow& window);

std::string latency_stats_to_json(const LatencyStats& stats);
std::string latency_stats_to_pretty_json(const LatencyStats& stats);

}  // namespace quillmar

namespace quillmar::json {

template <>
struct RecordInfo<LatencyStats> {
    static constexpr std::string_view name = "LatencyStats";
    static constexpr auto fields = std::tuple{
        field("count", &LatencyStats::count),
        field("p50", &LatencyStats::p50),
        field("p95", &LatencyStats::p95),
        field("mean", &LatencyStats::mean),
        field("max", &LatencyStats::max),
    };
};

}  // namespace quillmar::json

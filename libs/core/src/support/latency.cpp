/*
 * Keeps the most recent latency samples up to a fixed capacity and summarises them on demand.
 * Pushing drops the oldest samples, while the statistics work on a sorted copy, so the window
 * keeps its arrival order.
 */
#include "quillmar/core/support/latency.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace quillmar {

LatencyWindow latency_window_new(std::size_t capacity) {
    return {.samples = {}, .capacity = std::max<std::size_t>(capacity, 1)};
}

void latency_window_push(LatencyWindow& window, std::uint64_t sample) {
    // Clamped again because the field can be set without latency_window_new; with a capacity of 0
    // the loop would pop from an empty window.
    const std::size_t cap = std::max<std::size_t>(window.capacity, 1);
    while (window.samples.size() >= cap) window.samples.pop_front();
    window.samples.push_back(sample);
}

LatencyStats latency_window_stats(const LatencyWindow& window) {
    const std::size_t n = window.samples.size();
    // Without this return, n - 1 would wrap and the mean would divide by zero.
    if (n == 0) return {};
    std::vector<std::uint64_t> v(window.samples.begin(), window.samples.end());
    std::sort(v.begin(), v.end());
    // std::round takes halves away from zero.
    const auto at = [&](double q) {
        // With four samples, p50 is round(1.5) = 2, the third smallest.
        const auto i = static_cast<std::size_t>(std::round(q * static_cast<double>(n - 1)));
        return v[std::min(i, n - 1)];
    };
    // Summed in 128 bits so that no sample size can wrap the total.
    const auto sum = std::accumulate(v.begin(), v.end(), static_cast<unsigned __int128>(0));
    const auto mean = static_cast<std::uint64_t>(sum / n);
    return {.count = n, .p50 = at(0.5), .p95 = at(0.95), .mean = mean, .max = v.back()};
}

std::string latency_stats_to_json(const LatencyStats& stats) { return json::to_json(stats); }

std::string latency_stats_to_pretty_json(const LatencyStats& stats) {
    return json::to_json_pretty(stats);
}

}  // namespace quillmar

/*
 * Checks a bounded window of integer samples through three steps: push values, summarise them,
 * print the summary as JSON. The tests build windows with window_of and compare whole LatencyStats
 * values or exact strings, so field order and rounding are part of what is fixed. A percentile is
 * the sample at index p * (n - 1) of the sorted values, rounded to nearest with halves going up.
 * Storage itself stays in arrival order, which is what lets a full window discard its oldest
 * entry.
 */
#include "quillmar/core/support/latency.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// Pushes in the order given, so the first element of the vector is the oldest sample and the first
// to be dropped once capacity is reached.
LatencyWindow window_of(std::vector<std::uint64_t> samples, std::size_t capacity = 500) {
    auto w = latency_window_new(capacity);
    for (auto s : samples) latency_window_push(w, s);
    return w;
}

TEST(LatencyWindow, SummaryTable) {
    struct Case {
        std::vector<std::uint64_t> samples;
        LatencyStats expected;
    };
    // Expected fields run count, p50, p95, mean, max. With four samples p50 sits at index 1.5,
    // taken as 2, and p95 at 2.85, taken as 3. Two UINT64_MAX samples must not wrap while being
    // averaged: a 64-bit sum would give a mean of 2^63 - 1.
    const Case cases[] = {
        {{}, {0, {}, {}, {}, {}}},
        {{7}, {1, 7, 7, 7, 7}},
        {{10, 20}, {2, 20, 20, 15, 20}},
        {{1, 2}, {2, 2, 2, 1, 2}},  // integer mean rounds down
        {{1, 2, 3, 4}, {4, 3, 4, 2, 4}},
        {{40, 10, 30, 20}, {4, 30, 40, 25, 40}},  // summarised sorted
        {{6, 5, 4, 3, 2, 1}, {6, 4, 6, 3, 6}},    // index 2.5 rounds up to 3
        {{UINT64_MAX, UINT64_MAX}, {2, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(latency_window_stats(window_of(c.samples)), c.expected)
            << "samples: " << ::testing::PrintToString(c.samples);
    }
}

TEST(LatencyWindow, TwentyAndFiveHundredSamplesPickTheListedIndices) {
    std::vector<std::uint64_t> twenty;
    for (std::uint64_t i = 0; i < 20; ++i) twenty.push_back(i * 10);
    const auto s20 = latency_window_stats(window_of(twenty));
    EXPECT_EQ(s20.p50, 100u);  // index 10 (9.5 away from zero)
    EXPECT_EQ(s20.p95, 180u);  // index 18 (18.05)

    // Values equal their own index here, so the results name the chosen index: 0.5 * 499 = 249.5
    // gives 250, and 0.95 * 499 = 474.05 gives 474.
    std::vector<std::uint64_t> five_hundred;
    for (std::uint64_t i = 0; i < 500; ++i) five_hundred.push_back(i);
    const auto s500 = latency_window_stats(window_of(five_hundred));
    EXPECT_EQ(s500.p50, 250u);
    EXPECT_EQ(s500.p95, 474u);
}

TEST(LatencyWindow, FullWindowDropsTheOldestAndKeepsArrivalOrder) {
    std::vector<std::uint64_t> samples;
    // One push more than the default capacity of 500, so exactly one value, the 1, has to go.
    for (std::uint64_t i = 1; i <= 501; ++i) samples.push_back(i);
    const auto w = window_of(samples);
    EXPECT_EQ(w.samples.size(), 500u);
    EXPECT_EQ(w.samples.front(), 2u);
    EXPECT_EQ(w.samples.back(), 501u);
    EXPECT_EQ(latency_window_stats(w).count, 500u);

    const auto unordered = window_of({3, 1, 2});
    EXPECT_EQ(unordered.samples, (std::deque<std::uint64_t>{3, 1, 2}));

    const auto zero = window_of({1, 2, 3}, 0);  // taken as 1
    EXPECT_EQ(zero.samples, (std::deque<std::uint64_t>{3}));
}

TEST(LatencyWindow, JsonForms) {
    // An empty window still reports a count of 0, while the four values without a sample become
    // null rather than 0.
    EXPECT_EQ(latency_stats_to_json(latency_window_stats(window_of({}))),
              R"({"count":0,"p50":null,"p95":null,"mean":null,"max":null})");
    EXPECT_EQ(latency_stats_to_json(latency_window_stats(window_of({10, 20}))),
              R"({"count":2,"p50":20,"p95":20,"mean":15,"max":20})");
    EXPECT_EQ(latency_stats_to_pretty_json(latency_window_stats(window_of({5}))),
              "{\n  \"count\": 1,\n  \"p50\": 5,\n  \"p95\": 5,\n  \"mean\": 5,\n  \"max\": 5\n}");
}

}  // namespace
}  // namespace quillmar

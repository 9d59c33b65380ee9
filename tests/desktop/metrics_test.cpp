/*
 * Feeds hand-made figures into a PipelineMetrics and checks the report drawn from it, without any
 * app state or clock. Figures go in through metrics_translation_done and metrics_ocr_sample, or
 * straight into fields such as lines and errors. pipeline_metrics_report then condenses the sample
 * windows into LatencyStats, and two writers turn that report into compact or indented JSON. The
 * JSON is compared as literal text, so key order, null for a missing figure and the form of 0.0
 * are all fixed here.
 */
#include "quillmar/desktop/metrics.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace quillmar::desktop {
namespace {

// A window without samples has a count of 0 but null for its figures, so a reader can tell "no
// data" from a latency of 0.
constexpr std::string_view kEmptyStats = R"({"count":0,"p50":null,"p95":null,"mean":null,"max":null})";

TEST(Metrics, NothingYetGivesEmptyWindowsAndZeroCounters) {
    const auto report = pipeline_metrics_report(PipelineMetrics{});
    const std::string e(kEmptyStats);
    EXPECT_EQ(metrics_report_to_json(report),
              R"({"first_token":)" + e + R"(,"total":)" + e + R"(,"screen_to_done":)" + e + R"(,"ocr":)" + e +
                  R"(,"lines":0,"llm":0,"phrase":0,"cache":0,"skipped":0,"errors":0,"cost_usd":0.0,"dropped":0})");
}

TEST(Metrics, EachRouteKindCountsWhereItBelongs) {
    struct Case {
        TranslationFigures figures;
        std::uint64_t llm, phrase, cache, skipped;
        std::uint64_t first_token, total, screen_to_done;  // sample counts
        double cost;
    };
    // After the figures come the expected llm, phrase, cache and skipped counts, then the sample
    // counts, then the cost. The cache row carries timings of 5 and 6 yet expects no sample of
    // either, while its cost of 0.5 is still summed.
    const Case cases[] = {
        // A model answer: first-token and total samples, screen time, cost.
        {{RouteKind::llm, 120, 480, 900, 0.002}, 1, 0, 0, 0, 1, 1, 1, 0.002},
        // A model answer without a first piece or a screen time.
        {{RouteKind::llm, {}, 300, {}, {}}, 1, 0, 0, 0, 0, 1, 0, 0.0},
        // The phrase book: no model timings, but its screen time still counts.
        {{RouteKind::phrase, {}, 1, 40, {}}, 0, 1, 0, 0, 0, 0, 1, 0.0},
        {{RouteKind::cache, 5, 6, {}, 0.5}, 0, 0, 1, 0, 0, 0, 0, 0.5},
        {{RouteKind::skipped, {}, 0, 10, {}}, 0, 0, 0, 1, 0, 0, 1, 0.0},
        // A cost that is not a number leaves the sum usable.
        {{RouteKind::llm, {}, 10, {}, std::nan("")}, 1, 0, 0, 0, 0, 1, 0, 0.0},
    };
    for (const auto& c : cases) {
        PipelineMetrics m;
        metrics_translation_done(m, c.figures);
        const auto r = pipeline_metrics_report(m);
        EXPECT_EQ(r.llm, c.llm);
        EXPECT_EQ(r.phrase, c.phrase);
        EXPECT_EQ(r.cache, c.cache);
        EXPECT_EQ(r.skipped, c.skipped);
        EXPECT_EQ(r.first_token.count, c.first_token);
        EXPECT_EQ(r.total.count, c.total);
        EXPECT_EQ(r.screen_to_done.count, c.screen_to_done);
        EXPECT_DOUBLE_EQ(r.cost_usd, c.cost);
        EXPECT_EQ(r.errors, 0u);
    }
}

TEST(Metrics, WindowsSummariseAndKeepTheNewest500) {
    PipelineMetrics m;
    metrics_translation_done(m, {RouteKind::llm, 10, 100, {}, 0.25});
    metrics_translation_done(m, {RouteKind::llm, 20, 200, {}, 0.5});
    // The 501st sample pushes out the first, leaving 2 to 501. Their sum is 125750, so the mean of
    // 251.5 is reported as 251. Counted from 0, position 250 holds the p50 of 252 and position 474
    // the p95 of 476.
    for (std::uint64_t i = 1; i <= 501; ++i) metrics_ocr_sample(m, i);
    m.lines = 3;
    m.errors = 2;

    const auto r = pipeline_metrics_report(m);
    // With just 10 and 20 in the window the p50 is the upper sample, 20, not a value between them;
    // the mean is (10 + 20) / 2 = 15.
    EXPECT_EQ(r.first_token, (LatencyStats{2, 20, 20, 15, 20}));
    EXPECT_EQ(r.ocr.count, 500u);
    EXPECT_EQ(r.ocr.max, 501u);
    EXPECT_EQ(m.ocr->samples.front(), 2u);
    EXPECT_EQ(metrics_report_to_json(r),
              R"({"first_token":{"count":2,"p50":20,"p95":20,"mean":15,"max":20},)"
              R"("total":{"count":2,"p50":200,"p95":200,"mean":150,"max":200},)"
              R"("screen_to_done":{"count":0,"p50":null,"p95":null,"mean":null,"max":null},)"
              R"("ocr":{"count":500,"p50":252,"p95":476,"mean":251,"max":501},)"
              R"("lines":3,"llm":2,"phrase":0,"cache":0,"skipped":0,"errors":2,"cost_usd":0.75,"dropped":0})");
}

TEST(Metrics, PrettyFormNestsEachWindow) {
    PipelineMetrics m;
    metrics_ocr_sample(m, 7);
    const auto text = metrics_report_to_pretty_json(pipeline_metrics_report(m));
    EXPECT_TRUE(text.starts_with("{\n  \"first_token\": {\n    \"count\": 0,\n    \"p50\": null,")) << text;
    EXPECT_NE(text.find("  \"ocr\": {\n    \"count\": 1,\n    \"p50\": 7,\n    \"p95\": 7,\n    \"mean\": 7,\n    \"max\": 7\n  },\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("  \"errors\": 0,\n  \"cost_usd\": 0.0,\n  \"dropped\": 0\n}")) << text;
}

}  // namespace
}  // namespace quillmar::desktop

/*
 * Pins the text forms of a route and of a translation outcome: the label, the exact JSON, and the
 * reading of a gateway's route text back into a route. Both route tests walk tables of routes and
 * expected strings, with llm building the entries that name a provider. Label and parser are not
 * exact opposites: a label shows the provider, while the parser stores the text it reads as the
 * model.
 */
#include "quillmar/core/translate/translate.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

Route llm(std::string provider, std::string model, bool fallback) {
    return {Route::Llm{std::move(provider), std::move(model), fallback}};
}

TEST(Route, LabelsAndJson) {
    struct Row {
        Route route;
        const char* label;
        const char* json;
    };
    const std::vector<Row> rows = {
        {{Route::Phrase{}}, "phrase", R"({"kind":"phrase"})"},
        {{Route::Cache{}}, "cache", R"({"kind":"cache"})"},
        {{Route::Skipped{"no words"}},
         "skipped (no words)",
         R"({"kind":"skipped","reason":"no words"})"},
        {llm("gpt-6-luna-fast", "gpt-6-luna", false), "gpt-6-luna-fast",
         R"({"kind":"llm","provider":"gpt-6-luna-fast","model":"gpt-6-luna","fallback":false})"},
        {llm("gemini-flash-lite", "gemini", true), "gemini-flash-lite (fallback)",
         R"({"kind":"llm","provider":"gemini-flash-lite","model":"gemini","fallback":true})"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(route_label(r.route), r.label);
        // Compares the exact text, so member order counts here; the next check compares parsed
        // values, where it does not.
        EXPECT_EQ(route_serialize(r.route), r.json);
        EXPECT_EQ(route_to_value(r.route), nlohmann::json::parse(r.json));
    }
}

// Text that matches no known form becomes an Llm route of provider "cloud" with the text as its
// model. Matching is case-sensitive: "Cache" is a model name, and "luna (Fallback)" keeps its
// ending. "skipped (" lacks the closing bracket, so it is a model too.
TEST(Route, ParseGatewayRouteText) {
    struct Row {
        const char* text;
        Route route;
    };
    const std::vector<Row> rows = {
        {"cache", {Route::Cache{}}},
        {"phrase", {Route::Phrase{}}},
        {"skipped (no words)", {Route::Skipped{"no words"}}},
        {"skipped ()", {Route::Skipped{""}}},
        {"skipped (", llm("cloud", "skipped (", false)},
        {"Cache", llm("cloud", "Cache", false)},
        {"luna-fast (fallback)", llm("cloud", "luna-fast", true)},
        {" (fallback)", llm("cloud", "", true)},
        {"luna (Fallback)", llm("cloud", "luna (Fallback)", false)},
        {"", llm("cloud", "", false)},
    };
    for (const auto& r : rows) EXPECT_EQ(route_parse(r.text), r.route) << r.text;
}

// Unset optionals are written as null and an empty list as [], so every member shown is present
// whatever was filled in.
TEST(TranslateOutcome, JsonInDeclarationOrder) {
    TranslateOutcome outcome;
    outcome.text = "hi";
    outcome.route = {Route::Cache{}};
    outcome.detected = Lang::ru;
    outcome.total_ms = 5;
    outcome.usage = TokenUsage{1, 2, 3, 4};
    EXPECT_EQ(json::to_json(outcome),
              R"({"text":"hi","route":{"kind":"cache"},"detected":"ru","first_token_ms":null,)"
              R"("total_ms":5,"usage":{"input_tokens":1,"output_tokens":2,"cache_read_tokens":3,)"
              R"("cache_write_tokens":4},"cost_usd":null,"hints":[],"suspect":null})");
    // One control byte and the seven letters of "restart" make eight.
    EXPECT_EQ(kRestartMarker.size(), 8u);
    EXPECT_EQ(kRestartMarker[0], '\x01');
    EXPECT_EQ(kRestartMarker.substr(1), "restart");
}

}  // namespace
}  // namespace quillmar

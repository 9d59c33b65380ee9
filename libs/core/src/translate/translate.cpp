/*
 * Converts a Route, the record of how a translation was obtained, to a short label, to JSON text
 * and to a JSON value, and reads the label form back. The JSON forms keep every field they are
 * given, while the label keeps only one name for a model route. That is why route_parse has to
 * fill in a constant for the other.
 */
#include "quillmar/core/translate/translate.hpp"

#include <fmt/format.h>

#include "support/detail/overloaded.hpp"

namespace quillmar {

namespace {

using detail::Overloaded;

// Both markers must match the format strings in route_label, or labels it wrote would be read back
// as model names.
constexpr std::string_view kSkippedOpen = "skipped (";
constexpr std::string_view kFallbackEnd = " (fallback)";

}  // namespace

std::string route_label(const Route& route) {
    return std::visit(
        Overloaded{
            [](const Route::Phrase&) { return std::string("phrase"); },
            [](const Route::Cache&) { return std::string("cache"); },
            [](const Route::Skipped& r) { return fmt::format("skipped ({})", r.reason); },
            [](const Route::Llm& r) {
                return r.fallback ? fmt::format("{} (fallback)", r.provider) : r.provider;
            },
        },
        route.value);
}

// Writes the same keys as route_to_value, so change the two together. Only the key order may
// differ, because nlohmann::json sorts object keys by default.
void json::Codec<Route>::write(Writer& w, const Route& route) {
    w.begin_object();
    std::visit(Overloaded{
                   [&](const Route::Phrase&) {
                       w.key("kind");
                       w.string("phrase");
                   },
                   [&](const Route::Cache&) {
                       w.key("kind");
                       w.string("cache");
                   },
                   [&](const Route::Skipped& r) {
                       w.key("kind");
                       w.string("skipped");
                       w.key("reason");
                       w.string(r.reason);
                   },
                   [&](const Route::Llm& r) {
                       w.key("kind");
                       w.string("llm");
                       w.key("provider");
                       w.string(r.provider);
                       w.key("model");
                       w.string(r.model);
                       w.key("fallback");
                       w.boolean(r.fallback);
                   },
               },
               route.value);
    w.end_object();
}

std::string route_serialize(const Route& route) {
    return json::to_json(route);
}

nlohmann::json route_to_value(const Route& route) {
    return std::visit(Overloaded{
                          [](const Route::Phrase&) {
                              // The library reads a brace list as an object when each element is a
                              // pair starting with a string, so this gives an object and not an
                              // array.
                              return nlohmann::json{{"kind", "phrase"}};
                          },
                          [](const Route::Cache&) {
                              return nlohmann::json{{"kind", "cache"}};
                          },
                          [](const Route::Skipped& r) {
                              return nlohmann::json{{"kind", "skipped"}, {"reason", r.reason}};
                          },
                          [](const Route::Llm& r) {
                              return nlohmann::json{{"kind", "llm"},
                                                    {"provider", r.provider},
                                                    {"model", r.model},
                                                    {"fallback", r.fallback}};
                          },
                      },
                      route.value);
}

// Never fails: text that fits no other form becomes an Llm route, even when it is empty.
Route route_parse(std::string_view text) {
    if (text == "cache") return {Route::Cache{}};
    if (text == "phrase") return {Route::Phrase{}};
    if (text.size() >= kSkippedOpen.size() + 1 && text.starts_with(kSkippedOpen) &&
        text.ends_with(')')) {
        text.remove_prefix(kSkippedOpen.size());
        // Removes just the final bracket, so "skipped (a (b))" gives the reason "a (b)".
        text.remove_suffix(1);
        return {Route::Skipped{std::string(text)}};
    }
    bool fallback = false;
    if (text.size() >= kFallbackEnd.size() && text.ends_with(kFallbackEnd)) {
        // "deepl (fallback)" leaves "deepl" and sets the flag.
        text.remove_suffix(kFallbackEnd.size());
        fallback = true;
    }
    return {Route::Llm{"cloud", std::string(text), fallback}};
}

}  // namespace quillmar

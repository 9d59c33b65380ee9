/*
 * Plays five translation services over a FakeHttpServer and builds their scripted answers. The
 * handler checks each request's method and path, then its key, and only then takes the next queued
 * answer, so a refused request uses none up. The free functions need no server: they turn text
 * pieces and token counts into a FakeResponse framed for one service, which a test hands to
 * answer(). The queue is shared between the test's thread and the server's, under its mutex.
 */
#include "fake_providers.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quillmar::test {

using Json = nlohmann::json;

// Owned jointly by the server object and its handler, which therefore needs no pointer back to the
// FakeProviderServer. Hold the mutex for every access: answer() pushes on the caller's thread
// while the handler pops on the HTTP server's.
struct FakeProviderServer::Script {
    std::mutex mutex;
    std::deque<FakeResponse> answers;
};

namespace {

// The target is compared with its query included. Suffix matches leave room for a base path, so
// /v1/chat/completions fits openai, while the exact matches for anthropic and google turn away any
// added query.
bool path_fits(WireFormat format, const std::string& target) {
    switch (format) {
        case WireFormat::openai:
            return target.ends_with("/chat/completions");
        case WireFormat::anthropic:
            return target == "/v1/messages";
        case WireFormat::gemini:
            return target.starts_with("/v1beta/models/") &&
                   target.ends_with(":streamGenerateContent?alt=sse");
        case WireFormat::deepl:
            return target.ends_with("/v2/translate");  // under the free or the paid address
        case WireFormat::google:
            return target == "/language/translate/v2";
    }
    return false;
}

// The key the request carries in the format's header, as sent.
std::optional<std::string> key_sent(WireFormat format, const FakeRequest& request) {
    auto strip = [](std::optional<std::string> v,
                    std::string_view prefix) -> std::optional<std::string> {
        if (!v || !v->starts_with(prefix)) return v;
        return v->substr(prefix.size());
    };
    switch (format) {
        case WireFormat::openai:
            return strip(request.header("authorization"), "Bearer ");
        case WireFormat::anthropic:
            return request.header("x-api-key");
        case WireFormat::gemini:
        case WireFormat::google:
            return request.header("x-goog-api-key");
        case WireFormat::deepl:
            return strip(request.header("authorization"), "DeepL-Auth-Key ");
    }
    return std::nullopt;
}

// The service's refusal of a key; most quote the key back.
FakeResponse key_refused(WireFormat format, const std::string& key) {
    switch (format) {
        case WireFormat::openai:
            return FakeResponse::json(
                401, Json{{"error",
                           {{"message", "Incorrect API key provided: " + key +
                                            ". You can find your API key in your account."},
                            {"type", "invalid_request_error"},
                            {"code", "invalid_api_key"}}}}
                         .dump());
        case WireFormat::anthropic:
            return FakeResponse::json(
                401,
                Json{{"type", "error"},
                     {"error",
                      {{"type", "authentication_error"}, {"message", "invalid x-api-key: " + key}}}}
                    .dump());
        case WireFormat::gemini:
        case WireFormat::google:
            return FakeResponse::json(
                400,
                Json{{"error",
                      {{"code", 400},
                       {"message", "API key not valid. Please pass a valid API key. (" + key + ")"},
                       {"status", "INVALID_ARGUMENT"}}}}
                    .dump());
        case WireFormat::deepl:
            return FakeResponse::json(403, Json{{"message", "Wrong key: " + key}}.dump());
    }
    return FakeResponse::text(500, "unknown format");
}

// DeepL reports billed_characters only when the request asks for them.
void deepl_billing_as_asked(const FakeRequest& request, FakeResponse& answer) {
    // With exceptions switched off, bad JSON parses to a discarded value that is not an object, so
    // such a request counts as not asking. contains() must come before the lookup, because
    // operator[] on a const Json requires the key to exist.
    const Json sent = Json::parse(request.body, nullptr, false);
    if (sent.is_object() && sent.contains("show_billed_characters") &&
        sent["show_billed_characters"] == true)
        return;
    if (answer.body.size() != 1) return;
    Json body = Json::parse(answer.body[0].bytes, nullptr, false);
    // On a non-const Json, operator[] adds a null for a missing key, so a reply like
    // {"message":"Quota exceeded"} fails is_array() and leaves here. The null goes into the local
    // copy; the queued bytes stay as they were.
    if (!body.is_object() || !body["translations"].is_array()) return;
    for (auto& t : body["translations"]) t.erase("billed_characters");
    answer.body[0].bytes = body.dump();
}

// The blank line ends the event. dump() writes a single line and escapes line breaks inside
// strings, so a piece containing a newline cannot split the event. It throws on invalid UTF-8, so
// a text piece must not stop in the middle of a multi-byte character.
std::string data_event(const Json& value) {
    return "data: " + value.dump() + "\n\n";
}

std::string named_event(std::string_view name, const Json& value) {
    return fmt::format("event: {}\ndata: {}\n\n", name, value.dump());
}

}  // namespace

FakeProviderServer::FakeProviderServer(WireFormat format, std::string key)
    : format_(format), key_(std::move(key)), script_(std::make_shared<Script>()) {
    http_.set_handler([format = format_, key = key_, script = script_](const FakeRequest& request) {
        if (request.method != "POST" || !path_fits(format, request.target))
            return FakeResponse::json(404, R"({"error":{"message":"not found"}})");
        const auto sent = key_sent(format, request);
        // With no key expected, only a non-empty key is refused. Otherwise an optional is compared
        // with a string, and nullopt differs from any string, so a missing header is refused too,
        // with an empty key quoted back.
        if (key.empty() ? sent.has_value() && !sent->empty() : sent != key)
            return key_refused(format, sent.value_or(""));
        // One lock covers the emptiness test and the pop, so two requests cannot take the same
        // answer.
        std::lock_guard lock(script->mutex);
        if (script->answers.empty()) return FakeResponse::json(500, R"({"error":"no answer"})");
        FakeResponse next = std::move(script->answers.front());
        script->answers.pop_front();
        if (format == WireFormat::deepl) deepl_billing_as_asked(request, next);
        return next;
    });
}

FakeProviderServer::~FakeProviderServer() = default;

// May be called while the server runs, but requests do not wait for it: one that arrives before
// the push gets the 500.
void FakeProviderServer::answer(FakeResponse response) {
    std::lock_guard lock(script_->mutex);
    script_->answers.push_back(std::move(response));
}

// Makes three kinds of chunk: neither argument gives the role delta, content alone a text delta,
// and a finish reason an empty delta whatever content holds. Presence is what counts, so an empty
// content string still makes a text delta.
std::string openai_chunk(std::optional<std::string> content,
                         std::optional<std::string> finish_reason) {
    Json delta = Json::object();
    if (content)
        delta["content"] = *content;
    else
        delta = {{"role", "assistant"}, {"content", ""}};
    return data_event(
        {{"id", "chatcmpl-1"},
         {"object", "chat.completion.chunk"},
         {"created", 1700000000},
         {"model", "fake-model"},
         {"choices", Json::array({{{"index", 0},
                                   {"delta", finish_reason ? Json::object() : delta},
                                   {"finish_reason",
                                    finish_reason ? Json(*finish_reason) : Json(nullptr)}}})}});
}

std::string openai_usage_chunk(const ChatUsage& usage) {
    // The total is derived: 12 prompt and 2 completion tokens give 14. A cached count does not
    // change it, and when unset its object is left out, not sent as 0.
    Json u = {{"prompt_tokens", usage.prompt},
              {"completion_tokens", usage.completion},
              {"total_tokens", usage.prompt + usage.completion}};
    if (usage.cached) u["prompt_tokens_details"] = {{"cached_tokens", *usage.cached}};
    return data_event({{"id", "chatcmpl-1"},
                       {"object", "chat.completion.chunk"},
                       {"created", 1700000000},
                       {"model", "fake-model"},
                       {"choices", Json::array()},
                       {"usage", u}});
}

FakeResponse openai_stream(const std::vector<std::string>& pieces,
                           std::optional<std::string> finish_reason, ChatUsage usage,
                           std::chrono::milliseconds gap) {
    // Pieces "Hel" and "lo" with "stop" make six events: role, two texts, finish, usage, [DONE].
    // Passing nullopt as the finish reason drops that chunk alone; usage and [DONE] still follow.
    std::vector<std::string> events{openai_chunk(std::nullopt)};
    for (const auto& p : pieces) events.push_back(openai_chunk(p));
    if (finish_reason) events.push_back(openai_chunk(std::nullopt, finish_reason));
    events.push_back(openai_usage_chunk(usage));
    events.emplace_back(kOpenAiDone);
    return FakeResponse::sse(std::move(events), gap);
}

FakeResponse anthropic_stream(const std::vector<std::string>& pieces, std::string stop_reason,
                              AnthropicUsage usage, std::optional<std::string> error_type) {
    std::vector<std::string> events;
    // Input and cache counts travel in this first event, the stop reason and the caller's output
    // count in message_delta near the end, so a client has to combine the two.
    events.push_back(
        named_event("message_start", {{"type", "message_start"},
                                      {"message",
                                       {{"id", "msg_1"},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"content", Json::array()},
                                        {"model", "fake-model"},
                                        {"stop_reason", nullptr},
                                        {"usage",
                                         {{"input_tokens", usage.input},
                                          {"cache_creation_input_tokens", usage.cache_write},
                                          {"cache_read_input_tokens", usage.cache_read},
                                          {"output_tokens", 1}}}}}}));
    events.push_back(
        named_event("content_block_start", {{"type", "content_block_start"},
                                            {"index", 0},
                                            {"content_block", {{"type", "text"}, {"text", ""}}}}));
    events.push_back(named_event("ping", {{"type", "ping"}}));
    for (const auto& p : pieces)
        events.push_back(
            named_event("content_block_delta", {{"type", "content_block_delta"},
                                                {"index", 0},
                                                {"delta", {{"type", "text_delta"}, {"text", p}}}}));
    // Returning here leaves the content block open and sends neither the stop reason nor
    // usage.output: the client sees the text, then the error.
    if (error_type) {
        events.push_back(named_event(
            "error",
            {{"type", "error"}, {"error", {{"type", *error_type}, {"message", "Overloaded"}}}}));
        return FakeResponse::sse(std::move(events));
    }
    events.push_back(
        named_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
    events.push_back(named_event(
        "message_delta", {{"type", "message_delta"},
                          {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", usage.output}}}}));
    events.push_back(named_event("message_stop", {{"type", "message_stop"}}));
    return FakeResponse::sse(std::move(events));
}

FakeResponse gemini_stream(const std::vector<std::string>& pieces, std::string finish_reason,
                           std::uint64_t prompt_tokens, std::uint64_t output_tokens) {
    std::vector<std::string> events;
    // An empty list still makes one frame, without content, because the finish reason and output
    // count need a frame to travel in.
    const std::size_t n = std::max<std::size_t>(pieces.size(), 1);
    for (std::size_t i = 0; i < n; ++i) {
        Json candidate = {{"index", 0}};
        if (i < pieces.size())
            candidate["content"] = {{"parts", Json::array({{{"text", pieces[i]}}})},
                                    {"role", "model"}};
        if (i + 1 == n) candidate["finishReason"] = finish_reason;
        // Usage goes into each frame, with the output count at 0 until the last. For two pieces,
        // 12 prompt and 5 output tokens, the totals read 12, then 17.
        Json frame = {{"candidates", Json::array({candidate})},
                      {"modelVersion", "fake-model"},
                      {"usageMetadata",
                       {{"promptTokenCount", prompt_tokens},
                        {"candidatesTokenCount", i + 1 == n ? output_tokens : 0},
                        {"totalTokenCount", prompt_tokens + (i + 1 == n ? output_tokens : 0)}}}};
        // Ends lines with CRLF, unlike data_event(), so a client's parser has to find the blank
        // line in both forms.
        events.push_back("data: " + frame.dump() + "\r\n\r\n");
    }
    return FakeResponse::sse(std::move(events));
}

// A billed count queued through answer() reaches the client only if the request asks for it, as
// the handler strips it otherwise; nullopt leaves it out either way.
FakeResponse deepl_answer(const std::string& text, std::optional<std::uint64_t> billed) {
    Json translation = {{"detected_source_language", "RU"}, {"text", text}};
    if (billed) translation["billed_characters"] = *billed;
    return FakeResponse::json(200, Json{{"translations", Json::array({translation})}}.dump());
}

FakeResponse deepl_quota_exceeded() {
    return FakeResponse::json(456, R"({"message":"Quota exceeded"})");
}

FakeResponse google_answer(const std::string& text) {
    return FakeResponse::json(
        200, Json{{"data",
                   {{"translations",
                     Json::array({{{"translatedText", text}, {"detectedSourceLanguage", "ru"}}})}}}}
                 .dump());
}

}  // namespace quillmar::test

// The four streamed-answer handlers, fed with real event-stream bodies through the decoder.
#include <gtest/gtest.h>

#include <functional>

#include "quillmar/core/translate/clients.hpp"

namespace quillmar {
namespace {

using Parser = std::function<StreamParseResult(ParserEnv&, const SseEvent&)>;

// Collects what one run of a handler leaves behind: the state it wrote into env, the pieces it
// reported through the delta callback, and how the stream ended. If ended is still Continue, the
// body ran out before the handler stopped or failed.
struct Fed {
    ParserEnv env;
    std::vector<std::string> pieces;
    StreamParseResult::Kind ended = StreamParseResult::Kind::Continue;  // Continue: body end
    std::optional<ProviderError> error;
    // Includes the event that ended the stream; events after it are not handed over and not
    // counted.
    std::size_t events = 0;  // handed to the parser
};

// Feeds the body cut into single bytes, as the slowest network would deliver it.
void feed_into(Fed& out, const std::string& body, const Parser& parse) {
    // The provider name comes back inside the errors a handler builds, which is why the error test
    // below expects "p".
    out.env.provider = "p";
    // The callback holds a reference to out, so it must not be called once that object is gone;
    // feed clears it before returning.
    out.env.delta = [&out](std::string_view piece) { out.pieces.emplace_back(piece); };
    SseDecoder decoder;
    // Returns true once a handler has stopped or failed, which tells the byte loop to quit.
    // Further events decoded in the same batch are dropped.
    auto hand = [&](std::vector<SseEvent> events) {
        for (const auto& e : events) {
            ++out.events;
            auto r = parse(out.env, e);
            if (r.kind != StreamParseResult::Kind::Continue) {
                out.ended = r.kind;
                out.error = r.error;
                return true;
            }
        }
        return false;
    };
    // One byte at a time means that every field name, line ending and blank separator line is
    // split over several calls, so the decoder has to keep partial input between them.
    for (const char c : body)
        if (hand(sse_feed(decoder, std::string_view(&c, 1)).value())) return;
    // Reached only if no handler ended the stream. It hands over whatever events the decoder still
    // yields at the end of the body, and the returned flag no longer matters.
    hand(sse_finish(decoder));
}

Fed feed(const std::string& body, const Parser& parse) {
    Fed out;
    feed_into(out, body, parse);
    // The callback captured the local out by reference. Without this reset, the returned object
    // could carry a callback pointing at a dead local.
    out.env.delta = nullptr;
    return out;
}

// The blank line ends the event, so calls can be concatenated to make a body of several events.
std::string sse_data(std::string_view json) {
    return "data: " + std::string(json) + "\n\n";
}

const Parser kOpenAi = openai_event_parse;
const Parser kGemini = gemini_event_parse;
const Parser kAnthropic = anthropic_event_parse;
// The lambda is needed because a std::function built from the function itself would lose its
// default third argument and could not be called with two.
const Parser kQwen = [](ParserEnv& env, const SseEvent& e) { return qwen_mt_event_parse(env, e); };
// Passing true selects the mode in which each content is taken as a new piece instead of the whole
// text so far.
const Parser kQwenPieces = [](ParserEnv& env, const SseEvent& e) {
    return qwen_mt_event_parse(env, e, true);
};

// The content is pasted into the JSON without escaping, so callers must not pass quotes,
// backslashes or control characters.
std::string chat(std::string_view content) {
    return sse_data(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(content) +
                    R"("},"finish_reason":null}]})");
}

// The empty first content makes no piece, and the null finish_reason after "stop" does not erase
// it. Usage arrives in a chunk with no choices, so it has to be read independently of them.
TEST(OpenAiEvents, PiecesFinishAndUsage) {
    const auto fed = feed(sse_data(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})") +
                              chat("Hel") + chat("lo") +
                              sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") +
                              sse_data(R"({"choices":[{"delta":{},"finish_reason":null}]})") +
                              sse_data(R"({"choices":[],"usage":{"prompt_tokens":1200,)"
                                       R"("prompt_tokens_details":{"cached_tokens":1000},)"
                                       R"("completion_tokens":30}})") +
                              "data: [DONE]   \n\n" + chat("after"),
                          kOpenAi);
    // Role chunk, two pieces, stop, null finish, usage and [DONE] make seven. The spaces after
    // [DONE] do not hide it, and the "after" chunk never reaches the handler.
    EXPECT_EQ(fed.events, 7u);
    EXPECT_EQ(fed.pieces, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(fed.env.text, "Hello");
    EXPECT_EQ(fed.env.finish_reason, "stop");
    EXPECT_EQ(fed.ended, StreamParseResult::Kind::Stop);
    // The prompt count includes the cached tokens, so they are taken out of the input: 1200 - 1000
    // = 200 input, 30 output, 1000 cache read, 0 cache write.
    EXPECT_EQ(fed.env.usage(), (TokenUsage{200, 30, 1000, 0}));
    EXPECT_TRUE(fed.env.first_token_ms.has_value());
}

// Each row sends a first usage of 16 prompt, 8 completion and 9 cached tokens, which reads as {7,
// 8, 9, 0}, and then its own. A second usage object replaces the first instead of adding to it,
// and counts it leaves out become 0.
TEST(OpenAiEvents, UsageTable) {
    struct Case {
        std::string usage;
        TokenUsage want;
    };
    // In the first row prompt_cache_hit_tokens wins over cached_tokens: 1200 - 1100 = 100. In the
    // second, 50 cached of 10 prompt tokens gives 0 input instead of wrapping below zero. Negative
    // and fractional counts read as 0, and the largest 64-bit unsigned value survives unchanged.
    const std::vector<Case> cases = {
        {R"({"prompt_tokens":1200,"prompt_tokens_details":{"cached_tokens":1000},)"
         R"("prompt_cache_hit_tokens":1100,"completion_tokens":30})",
         {100, 30, 1100, 0}},
        {R"({"prompt_tokens":10,"prompt_cache_hit_tokens":50,"completion_tokens":3})",
         {0, 3, 50, 0}},
        {R"({"prompt_tokens":-4,"completion_tokens":2.5})", {0, 0, 0, 0}},
        {R"({"prompt_tokens":18446744073709551615})", {18446744073709551615u, 0, 0, 0}},
        {"null", {7, 8, 9, 0}},  // a null usage changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        const auto fed =
            feed(sse_data(R"({"choices":[],"usage":{"prompt_tokens":16,"completion_tokens":8,)"
                          R"("prompt_cache_hit_tokens":9}})") +
                     sse_data(R"({"choices":[],"usage":)" + c.usage + "}"),
                 kOpenAi);
        EXPECT_EQ(fed.env.usage(), c.usage == "null" ? (TokenUsage{7, 8, 9, 0}) : c.want);
        EXPECT_EQ(fed.env.text, "");
        EXPECT_EQ(fed.env.finish_reason, std::nullopt);
    }
}

TEST(StreamEvents, ErrorsAndSkippedData) {
    struct Case {
        const char* name;
        const Parser* parser;
        std::string body;
        std::optional<std::string> message;  // none: no error
    };
    // An error that is not an object, or has no message, falls back to "stream error", while a
    // null error is no error. Data that is not JSON is skipped. The Anthropic handler goes by the
    // event's type, so an error member under "ping" or without a type is ignored.
    const std::vector<Case> cases = {
        {"openai error object", &kOpenAi, sse_data(R"({"error":{"message":"rate limited"}})"),
         "rate limited"},
        {"openai error string", &kOpenAi, sse_data(R"({"error":"oops"})"), "stream error"},
        {"openai null error", &kOpenAi, sse_data(R"({"error":null})"), std::nullopt},
        {"openai not json", &kOpenAi, "data: {oops\n\n: comment\n\n", std::nullopt},
        {"gemini error", &kGemini, sse_data(R"({"error":{"code":429,"message":"quota"}})"),
         "quota"},
        {"gemini done is not json", &kGemini, "data: [DONE]\n\n", std::nullopt},
        {"anthropic error", &kAnthropic,
         sse_data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
         "Overloaded"},
        {"anthropic error without message", &kAnthropic, sse_data(R"({"type":"error","error":{}})"),
         "stream error"},
        {"anthropic error member elsewhere", &kAnthropic,
         sse_data(R"({"type":"ping","error":{"message":"x"}})"), std::nullopt},
        {"anthropic no type", &kAnthropic, sse_data(R"({"error":{"message":"x"}})"), std::nullopt},
        {"qwen error", &kQwen, sse_data(R"({"error":{"message":"bad"}})"), "bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra chat chunk shows that a skipped event does not end the stream. For the Gemini
        // and Anthropic handlers it is also a JSON shape that is not theirs, which they must pass
        // over.
        const auto fed = feed(c.body + chat("x"), *c.parser);
        if (c.message) {
            EXPECT_EQ(fed.ended, StreamParseResult::Kind::Failed);
            EXPECT_EQ(fed.error, (ProviderError{ProviderError::ProviderMessage{"p", *c.message}}));
        } else {
            EXPECT_EQ(fed.ended, StreamParseResult::Kind::Continue);
        }
    }
}

// By default each event repeats the text so far, and the handler reports just the added end: "Hel"
// then "Hello" gives "lo", and a repeated "Hello" gives nothing. Content that does not extend the
// earlier text is reported whole, as with "Hello" then "world".
TEST(QwenMtEvents, CumulativeContent) {
    struct Case {
        std::vector<std::string> contents;
        std::vector<std::string> pieces;
        bool incremental = false;
    };
    const std::vector<Case> cases = {
        {{"Hel", "Hello", "Hello"}, {"Hel", "lo"}},
        {{"Hello", "world"}, {"Hello", "world"}},
        {{"Hello", "He"}, {"Hello", "He"}},  // shorter than the text so far
        {{"", "ha"}, {"ha"}},
        {{"ha", "ha", "ha"}, {"ha"}},
        // Models that stream pieces: every piece as it comes.
        {{"ha", "ha", "ha"}, {"ha", "ha", "ha"}, true},
        {{"Hel", "lo"}, {"Hel", "lo"}, true},
    };
    for (const auto& c : cases) {
        std::string body;
        for (const auto& content : c.contents) body += chat(content);
        // The cache count of 3 is ignored here, so the input stays 5. The OpenAI handler would
        // turn the same numbers into 2 input and 3 cache read.
        body += sse_data(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2,)"
                         R"("prompt_cache_hit_tokens":3}})");
        const auto fed = feed(body, c.incremental ? kQwenPieces : kQwen);
        EXPECT_EQ(fed.pieces, c.pieces);
        EXPECT_EQ(fed.env.usage(), (TokenUsage{5, 2, 0, 0}));
    }
    // The model name decides which of the two modes applies. A wrong answer would either drop
    // repeated pieces or report the whole text again with each event.
    EXPECT_TRUE(qwen_mt_streams_pieces("qwen-mt-flash"));
    EXPECT_TRUE(qwen_mt_streams_pieces("qwen-mt-lite"));
    EXPECT_FALSE(qwen_mt_streams_pieces("qwen-mt-plus"));
    EXPECT_FALSE(qwen_mt_streams_pieces("qwen-mt-turbo"));
}

// Parts marked as thought and empty parts give no piece, while the other parts of one event are
// reported separately. The first event ends in CRLF line breaks, the second in plain LF.
TEST(GeminiEvents, PartsFinishAndUsage) {
    const auto fed = feed(
        "data: " +
            std::string(R"({"candidates":[{"content":{"parts":[{"text":"think","thought":true},)"
                        R"({"text":"Hi"},{"text":""},{"text":" there"}]}}]})") +
            "\r\n\r\n" +
            sse_data(R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}],)"
                     R"("usageMetadata":{"promptTokenCount":50,"cachedContentTokenCount":20,)"
                     R"("candidatesTokenCount":40,"thoughtsTokenCount":100}})"),
        kGemini);
    EXPECT_EQ(fed.pieces, (std::vector<std::string>{"Hi", " there"}));
    EXPECT_EQ(fed.env.finish_reason, "STOP");
    // Cached tokens are taken out of the prompt, 50 - 20 = 30, and thinking tokens are added to
    // the output, 40 + 100 = 140.
    EXPECT_EQ(fed.env.usage(), (TokenUsage{30, 140, 20, 0}));
    EXPECT_EQ(fed.ended, StreamParseResult::Kind::Continue);  // ends with the body
}

// Text is taken from deltas of type text_delta, so the "text" inside input_json_delta is ignored.
// The last message_delta has neither stop_reason nor usage and must leave the earlier values
// alone. message_stop ends the stream before "late".
TEST(AnthropicEvents, MessageStream) {
    const auto fed = feed(
        "event: message_start\n" +
            sse_data(R"({"type":"message_start","message":{"usage":{"input_tokens":10,)"
                     R"("cache_read_input_tokens":4,"cache_creation_input_tokens":6}}})") +
            sse_data(R"({"type":"ping"})") +
            sse_data(
                R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"no"}})") +
            sse_data(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})") +
            sse_data(
                R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})") +
            sse_data(
                R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})") +
            sse_data(R"({"type":"message_delta","delta":{}})") +
            sse_data(R"({"type":"message_stop"})") +
            sse_data(
                R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"late"}})"),
        kAnthropic);
    // The empty text delta is a piece too.
    EXPECT_EQ(fed.pieces, (std::vector<std::string>{"", "Hi"}));
    EXPECT_EQ(fed.env.text, "Hi");
    EXPECT_EQ(fed.env.finish_reason, "end_turn");
    // Unlike the other formats, the input count is not reduced by the cache counts: 10 stays 10
    // beside 4 read and 6 written. The output count of 7 comes later, from message_delta.
    EXPECT_EQ(fed.env.usage(), (TokenUsage{10, 7, 4, 6}));
    EXPECT_EQ(fed.ended, StreamParseResult::Kind::Stop);

    // A message_start without cache counts sets them to 0.
    const auto second = feed(
        sse_data(
            R"({"type":"message_start","message":{"usage":{"input_tokens":3,"cache_creation_input_tokens":9}}})") +
            sse_data(R"({"type":"message_start","message":{"usage":{"input_tokens":3}}})"),
        kAnthropic);
    // The 9 cache-creation tokens of the first message_start are gone after the second, which
    // shows that the counts are overwritten as a set.
    EXPECT_EQ(second.env.usage(), (TokenUsage{3, 0, 0, 0}));
    // No text delta arrived, and usage alone must not count as the first token.
    EXPECT_FALSE(second.env.first_token_ms.has_value());
}

}  // namespace
}  // namespace quillmar

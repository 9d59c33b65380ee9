// The Anthropic, Gemini, Qwen MT, DeepL and Google Cloud Translation clients against fake
// services of their wire formats on 127.0.0.1.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async_run.hpp"
#include "fake_providers.hpp"
#include "quillmar/core/translate/clients.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeProviderServer;
using test::FakeResponse;
using test::run_async;
using test::WireFormat;

// The fake servers of most tests are started with this key, and call() sends it unless a test
// passes another one. Sending a different key is how the tests get a refusal.
constexpr const char* kKey = "key-0123456789";

// What one call gave: its final result, and the text pieces passed to the callback in the order
// they came. They are kept apart because a call can pass pieces and still end in an error.
struct Called {
    ProviderResult result;
    std::vector<std::string> pieces;
};

// Fixture that turns one provider call into a plain blocking step. GoogleTest builds a new fixture
// for each test, so the HTTP client and the permits are shared by the calls of one test but not
// between tests.
class Kinds : public ::testing::Test {
  protected:
    // Every kind pointed at `server` through the default addresses, as the translator's are.
    ProviderEndpoints endpoints_at(const std::string& url) {
        // The values fill ProviderEndpoints by position, so this order must follow the order of
        // its fields. The suffixes differ on purpose: a test reads the chosen address from the
        // request path, such as /pro for a paid DeepL key and /free for a free one.
        return {url, url, url, url + "/compatible-mode/v1", url + "/pro", url + "/free", url};
    }
    // Builds a provider from the config and the key, runs provider_call to its end and returns the
    // result with the pieces. The callback holds `out` by reference, which works because run_async
    // returns only when the result is there.
    Called call(const FakeProviderServer& server, ProviderConfig config, ProviderPrompt prompt,
                std::optional<std::string> key = kKey) {
        Called out;
        auto provider =
            std::make_shared<const Provider>(Provider{std::move(config), std::move(key)});
        // The parts hold a bare pointer to the fixture's semaphore, so the fixture must outlive
        // the call. The addresses are made anew from the server's URL for each call.
        DirectCallParts parts{http, &permits, endpoints_at(server.url())};
        out.result =
            run_async(provider_call(std::move(provider), std::move(parts), std::move(prompt),
                                    [&out](std::string_view p) { out.pieces.emplace_back(p); }));
        return out;
    }
    // A config with just the fields that a call needs. The id is the kind's default slot plus
    // "-1", which is where the "anthropic-1" and "gemini-1" of the expected errors come from. The
    // 1024 tokens show up again in the expected request bodies.
    static ProviderConfig config(ProviderKind kind, std::string model) {
        ProviderConfig c;
        c.id = std::string(provider_kind_default_slot(kind)) + "-1";
        c.kind = kind;
        c.model = std::move(model);
        c.max_tokens = 1024;
        c.timeout_ms = 3000;
        return c;
    }
    // Text for assertion messages. The success case has to be tested first, since error() may only
    // be read from a result that holds an error.
    static std::string error_text(const ProviderResult& r) {
        return r ? "ok" : provider_error_text(r.error());
    }

    std::shared_ptr<HttpClient> http = http_client_new();
    AsyncSemaphore permits{8};
};

// Builds a machine translation request. Without a source language the Qwen body says "auto", and
// without a game the context texts name Dota 2.
MtRequest mt(std::string text, Lang target, std::optional<Lang> source = std::nullopt,
             GameId game = GameId::dota2) {
    return MtRequest{.text = std::move(text), .game = game, .target = target, .source = source};
}

// ---- Anthropic ----

TEST_F(Kinds, AnthropicRequestAndStream) {
    FakeProviderServer server(WireFormat::anthropic, kKey);
    // The four usage numbers all differ, so a count that lands in the wrong field of TokenUsage
    // fails the comparison below.
    server.answer(
        test::anthropic_stream({"Hola", " amigo"}, "end_turn",
                               {.input = 20, .output = 5, .cache_read = 100, .cache_write = 7}));
    ProviderConfig c = config(ProviderKind::anthropic, "claude-test");
    // Members of `extra` are merged into the top level of the request body, so temperature appears
    // there beside the client's own members.
    c.extra = {{"temperature", 0}};
    const auto got = call(server, c, {.system = "S", .user = "U"});
    ASSERT_TRUE(got.result) << error_text(got.result);
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"Hola", " amigo"}));
    EXPECT_EQ(got.result->usage, (TokenUsage{20, 5, 100, 7}));
    EXPECT_EQ(got.result->finish_reason, "end_turn");
    // Requests are kept in the order they came, so at(0) is the first call of the test and at(1)
    // the next.
    const auto sent = server.http().requests().at(0);
    EXPECT_EQ(sent.target, "/v1/messages");
    EXPECT_EQ(sent.header("x-api-key"), kKey);
    EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    // The key travels in x-api-key alone. A bearer header as well would mean the OpenAI way of
    // sending keys had leaked into this client.
    EXPECT_FALSE(sent.header("authorization"));
    // The body is compared as text, so the order of members and the spacing count too. The members
    // stand in alphabetical order, and a new member has to be put in its place here.
    EXPECT_EQ(
        sent.body,
        R"({"max_tokens":1024,"messages":[{"content":"U","role":"user"}],"model":"claude-test",)"
        R"("stream":true,"system":[{"cache_control":{"type":"ephemeral"},"text":"S","type":"text"}],)"
        R"("temperature":0})");

    // An empty system text is left out: the service refuses an empty text block.
    server.answer(test::anthropic_stream({"x"}));
    // A base_url in the config takes the place of the default address. Its trailing slash has to
    // go, or the path would become //v1/messages.
    c.base_url = server.url() + "/";
    // A null `extra` adds nothing, so temperature is gone from the second body.
    c.extra = nullptr;
    ASSERT_TRUE(call(server, c, {.system = "", .user = "U"}).result);
    EXPECT_EQ(server.http().requests().at(1).target, "/v1/messages");
    EXPECT_EQ(
        server.http().requests().at(1).body,
        R"({"max_tokens":1024,"messages":[{"content":"U","role":"user"}],"model":"claude-test","stream":true})");
}

TEST_F(Kinds, AnthropicRefusalAndErrors) {
    FakeProviderServer server(WireFormat::anthropic, kKey);
    const ProviderConfig c = config(ProviderKind::anthropic, "claude-test");
    // The answer holds only white space, so there is nothing to show and the refusal becomes a
    // Declined error that carries the stop reason.
    server.answer(test::anthropic_stream({" \n"}, "refusal"));
    EXPECT_EQ(call(server, c, {}).result.error(),
              (ProviderError{ProviderError::Declined{"anthropic-1", "refusal"}}));
    // The same stop reason with readable text is a success: the text is kept and the reason does
    // not turn it into an error.
    server.answer(test::anthropic_stream({"I can't"}, "refusal"));
    EXPECT_EQ(call(server, c, {}).result.value().text, "I can't");

    // An error event after 200: the pieces before it stay passed.
    server.answer(test::anthropic_stream({"Hal"}, "end_turn", {}, "overloaded_error"));
    const auto overloaded = call(server, c, {});
    // The status was already 200 when the error came, so the result is a ProviderMessage with the
    // service's own words and not an Http error.
    EXPECT_EQ(overloaded.result.error(),
              (ProviderError{ProviderError::ProviderMessage{"anthropic-1", "Overloaded"}}));
    EXPECT_EQ(overloaded.pieces, (std::vector<std::string>{"Hal"}));

    // A wrong key: the refusal quotes it, the error text does not.
    const auto refused = call(server, c, {}, "key-wrong-987654");
    // std::get throws if the error is of another kind, so this line checks both the kind and the
    // status.
    EXPECT_EQ(std::get<ProviderError::Http>(refused.result.error().value).status, 401);
    EXPECT_EQ(provider_error_text(refused.result.error()).find("key-wrong-987654"),
              std::string::npos);
    // Finding the mark proves that the service did quote the key and that it was replaced. The
    // check above alone would also pass if the quote had never been there.
    EXPECT_NE(provider_error_text(refused.result.error()).find("[redacted]"), std::string::npos);
}

// ---- Gemini ----

TEST_F(Kinds, GeminiRequestAndStream) {
    FakeProviderServer server(WireFormat::gemini, kKey);
    server.answer(test::gemini_stream({"Bon", "jour"}, "STOP", 12, 3));
    ProviderConfig c = config(ProviderKind::gemini, "gemini-test");
    // The client puts its own maxOutputTokens into generationConfig, so `extra` has to be merged
    // level by level. Replacing the whole member would lose the token limit, and the expected body
    // below holds both.
    c.extra = {{"generationConfig", {{"thinkingConfig", {{"thinkingBudget", 0}}}}}};
    const auto got = call(server, c, {.system = "S", .user = "U"});
    ASSERT_TRUE(got.result) << error_text(got.result);
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"Bon", "jour"}));
    // Only prompt and output counts are given to the stream, so both cache counts stay 0.
    EXPECT_EQ(got.result->usage, (TokenUsage{12, 3, 0, 0}));
    EXPECT_EQ(got.result->finish_reason, "STOP");
    const auto sent = server.http().requests().at(0);
    // The model is part of the path and not of the body. alt=sse asks for the answer as
    // server-sent events.
    EXPECT_EQ(sent.target, "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
    EXPECT_EQ(sent.header("x-goog-api-key"), kKey);
    EXPECT_FALSE(sent.header("authorization"));
    EXPECT_EQ(
        sent.body,
        R"({"contents":[{"parts":[{"text":"U"}],"role":"user"}],)"
        R"("generationConfig":{"maxOutputTokens":1024,"thinkingConfig":{"thinkingBudget":0}},)"
        R"("systemInstruction":{"parts":[{"text":"S"}]}})");

    // As with Anthropic, an empty system text leaves its member out. The body is parsed here
    // because only that one member matters.
    server.answer(test::gemini_stream({"x"}));
    c.extra = nullptr;
    ASSERT_TRUE(call(server, c, {.system = "", .user = "U"}).result);
    EXPECT_EQ(Json::parse(server.http().requests().at(1).body).contains("systemInstruction"),
              false);
}

TEST_F(Kinds, GeminiDeclines) {
    FakeProviderServer server(WireFormat::gemini, kKey);
    const ProviderConfig c = config(ProviderKind::gemini, "gemini-test");
    // With no text at all, each of these finish reasons gives a Declined error that carries the
    // reason unchanged.
    for (const char* reason : {"SAFETY", "OTHER", "BLOCKLIST", "PROHIBITED_CONTENT"}) {
        server.answer(test::gemini_stream({}, reason));
        EXPECT_EQ(call(server, c, {}).result.error(),
                  (ProviderError{ProviderError::Declined{"gemini-1", reason}}));
    }
    // Running out of tokens is not a refusal, so an answer without text is a success with an empty
    // string.
    server.answer(test::gemini_stream({}, "MAX_TOKENS"));
    EXPECT_EQ(call(server, c, {}).result.value().text, "");
    // A blocking reason after some text does not throw the text away.
    server.answer(test::gemini_stream({"ok"}, "SAFETY"));
    EXPECT_EQ(call(server, c, {}).result.value().text, "ok");
}

// ---- Qwen MT ----

TEST_F(Kinds, QwenMtRequest) {
    // Qwen MT uses the OpenAI wire format, so the fake server for that format serves it. What
    // differs is the translation_options member in the body.
    FakeProviderServer server(WireFormat::openai, kKey);
    // For this model each chunk repeats the text so far. The client passes on only what is new:
    // "Olá" first, then "Olá pessoal" less the three letters already passed, which leaves "
    // pessoal".
    server.answer(
        test::openai_stream({"Olá", "Olá pessoal"}, "stop", {.prompt = 30, .completion = 4}));
    ProviderConfig c = config(ProviderKind::qwen_mt, "qwen-mt-plus");
    MtRequest request = mt("gg wp", Lang::pt, std::nullopt, GameId::cs2);
    // The terms keep their order in the body and become pairs of source and target, even where
    // both sides are the same.
    request.terms = {{"AWP", "AWP"}, {"B site", "bomb B"}};
    const auto got = call(server, c, {.text = "gg wp", .mt = request});
    ASSERT_TRUE(got.result) << error_text(got.result);
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"Olá", " pessoal"}));
    EXPECT_EQ(got.result->usage, (TokenUsage{30, 4, 0, 0}));
    const auto sent = server.http().requests().at(0);
    EXPECT_EQ(sent.target, "/compatible-mode/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), std::string("Bearer ") + kKey);
    // The domains text is built from the request: cs2 gives the game's full name and pt gives
    // Brazilian Portuguese. The missing source language becomes "auto".
    EXPECT_EQ(
        sent.body,
        R"({"messages":[{"content":"gg wp","role":"user"}],"model":"qwen-mt-plus","stream":true,)"
        R"("stream_options":{"include_usage":true},"translation_options":{"domains":"Real-time in-game )"
        R"(text chat between players of the video game Counter-Strike 2. Casual gamer slang and )"
        R"(abbreviations. Translate like a native Brazilian Portuguese gamer types in chat: short, )"
        R"(casual, same tone and the same strength of profanity. Keep player names and numbers.",)"
        R"("source_lang":"auto","target_lang":"pt","terms":[{"source":"AWP","target":"AWP"},)"
        R"({"source":"B site","target":"bomb B"}]}})");

    // The language codes are Qwen's own: Filipino is sent as "tl" and zh_tw with an underscore. An
    // empty list of terms leaves the member out instead of sending an empty array.
    server.answer(test::openai_stream({"x"}));
    ASSERT_TRUE(call(server, c, {.mt = mt("x", Lang::zh_tw, Lang::fil)}).result);
    const Json options = Json::parse(server.http().requests().at(1).body)["translation_options"];
    EXPECT_EQ(options["source_lang"], "tl");
    EXPECT_EQ(options["target_lang"], "zh_tw");
    EXPECT_FALSE(options.contains("terms"));
}

TEST_F(Kinds, QwenMtPiecesByModel) {
    FakeProviderServer server(WireFormat::openai, kKey);
    // flash and lite send pieces; plus and turbo send the text so far.
    server.answer(test::openai_stream({"ha", "ha", "ha"}));
    const auto flash =
        call(server, config(ProviderKind::qwen_mt, "qwen-mt-flash"), {.mt = mt("x", Lang::en)});
    EXPECT_EQ(flash.result.value().text, "hahaha");
    // Each chunk starts with the one before it, so the pieces are the differences: "Good", " game"
    // and ", well played". Joined, they give the last chunk again.
    server.answer(test::openai_stream({"Good", "Good game", "Good game, well played"}));
    const auto plus =
        call(server, config(ProviderKind::qwen_mt, "qwen-mt-plus"), {.mt = mt("x", Lang::en)});
    EXPECT_EQ(plus.pieces, (std::vector<std::string>{"Good", " game", ", well played"}));
    EXPECT_EQ(plus.result.value().text, "Good game, well played");
}

// ---- DeepL ----

TEST(DeepLBase, FreeKeyChoice) {
    // The choice of address needs no server, so provider_base_url is called directly with the
    // built-in addresses.
    const ProviderEndpoints ends = provider_endpoints_builtin();
    ProviderConfig c;
    c.kind = ProviderKind::deepl;
    // Only a key that ends in ":fx" goes to the free address. The match is case-sensitive and
    // needs the colon, so "abc:FX" and "fx" both count as paid keys.
    EXPECT_EQ(provider_base_url(c, ends, "abc:fx"), ends.deepl_free);
    EXPECT_EQ(provider_base_url(c, ends, "abc:FX"), ends.deepl);
    EXPECT_EQ(provider_base_url(c, ends, "abc"), ends.deepl);
    EXPECT_EQ(provider_base_url(c, ends, "fx"), ends.deepl);
    // An address in the config wins even over a free key, and its trailing slash is dropped.
    c.base_url = "http://127.0.0.1:9/deepl/";
    EXPECT_EQ(provider_base_url(c, ends, "abc:fx"), "http://127.0.0.1:9/deepl");
}

TEST_F(Kinds, DeepLRequestAndAnswer) {
    FakeProviderServer server(WireFormat::deepl, "dk-1234:fx");
    server.answer(test::deepl_answer("Привет", 12));
    ProviderConfig c = config(ProviderKind::deepl, "deepl");
    // The two members are treated differently: filipino_code is a setting read by the client,
    // while model_type is passed on in the body.
    c.extra = {{"filipino_code", "FIL"}, {"model_type", "quality_optimized"}};
    const auto got = call(server, c, {.mt = mt("hello", Lang::ru)}, "dk-1234:fx");
    ASSERT_TRUE(got.result) << error_text(got.result);
    // DeepL answers in one block, so the whole text comes as a single piece. The time to the first
    // token is still set, but there is no finish reason.
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"Привет"}));
    // The 12 billed characters are counted as input tokens, and the other counts stay 0.
    EXPECT_EQ(got.result->usage, (TokenUsage{12, 0, 0, 0}));
    EXPECT_EQ(got.result->finish_reason, std::nullopt);
    EXPECT_TRUE(got.result->first_token_ms.has_value());
    const auto sent = server.http().requests().at(0);
    EXPECT_EQ(sent.target, "/free/v2/translate");  // the free-plan address
    EXPECT_EQ(sent.header("authorization"), "DeepL-Auth-Key dk-1234:fx");
    EXPECT_EQ(
        sent.body,
        R"({"context":"In-game text chat between players of the video game Dota 2. Casual gamer slang.",)"
        R"("model_type":"quality_optimized","show_billed_characters":true,"target_lang":"RU","text":["hello"]})");

    // Filipino: the catalogue's code, never sent itself; without it TL.
    server.answer(test::deepl_answer("x", std::nullopt));
    ASSERT_TRUE(call(server, c, {.mt = mt("x", Lang::fil)}, "dk-1234:fx").result);
    EXPECT_EQ(Json::parse(server.http().requests().at(1).body)["target_lang"], "FIL");
    // A code that is not a string is ignored, so the target falls back to TL. It is kept out of
    // the body all the same.
    c.extra = {{"filipino_code", 7}};
    server.answer(test::deepl_answer("x", std::nullopt));
    ASSERT_TRUE(call(server, c, {.mt = mt("x", Lang::fil)}, "dk-1234:fx").result);
    const Json third = Json::parse(server.http().requests().at(2).body);
    EXPECT_EQ(third["target_lang"], "TL");
    EXPECT_FALSE(third.contains("filipino_code"));
}

TEST_F(Kinds, DeepLCountsAndFailures) {
    FakeProviderServer server(WireFormat::deepl, "dk-5678");
    ProviderConfig c = config(ProviderKind::deepl, "deepl");
    // No billed_characters: the characters of the message (five Cyrillic letters are 5).
    server.http().enqueue(FakeResponse::json(200, R"({"translations":[{"text":"hello"}]})"));
    // "привет" is six characters but twelve bytes in UTF-8, so 6 shows that characters are counted
    // and not bytes.
    EXPECT_EQ(call(server, c, {.mt = mt("привет", Lang::en)}, "dk-5678")
                  .result.value()
                  .usage.input_tokens,
              6u);
    // The service reports billed characters only when asked to.
    server.answer(test::deepl_answer("hello", 99));
    // For the same message the reported 99 wins over the client's own count of 6.
    EXPECT_EQ(call(server, c, {.mt = mt("привет", Lang::en)}, "dk-5678")
                  .result.value()
                  .usage.input_tokens,
              99u);
    // With the member switched off through `extra`, the client goes back to its own count of 6.
    c.extra = {{"show_billed_characters", false}};
    server.answer(test::deepl_answer("hello", 99));
    EXPECT_EQ(call(server, c, {.mt = mt("привет", Lang::en)}, "dk-5678")
                  .result.value()
                  .usage.input_tokens,
              6u);
    c.extra = nullptr;
    // An empty list of translations is a success with empty text, and the callback is not called,
    // so no empty piece is passed on.
    server.http().enqueue(FakeResponse::json(200, R"({"translations":[]})"));
    const auto empty = call(server, c, {.mt = mt("x", Lang::en)}, "dk-5678");
    EXPECT_EQ(empty.result.value().text, "");
    EXPECT_TRUE(empty.pieces.empty());

    // DeepL uses status 456 for a used-up quota. It reaches the caller as an Http error with that
    // number.
    server.answer(test::deepl_quota_exceeded());
    const auto quota = call(server, c, {.mt = mt("x", Lang::en)}, "dk-5678");
    EXPECT_EQ(std::get<ProviderError::Http>(quota.result.error().value).status, 456);
    // A 200 whose body is not JSON, such as a page from a proxy, must not pass as an empty
    // translation. It becomes a Network error.
    server.http().enqueue(FakeResponse::text(200, "<html>busy</html>", "text/html"));
    const auto html = call(server, c, {.mt = mt("x", Lang::en)}, "dk-5678");
    EXPECT_TRUE(std::holds_alternative<ProviderError::Network>(html.result.error().value));
    // The standard address for a key of the paid plan.
    EXPECT_EQ(server.http().requests().at(0).target, "/pro/v2/translate");
}

// ---- Google ----

TEST_F(Kinds, GoogleRequestAndAnswer) {
    FakeProviderServer server(WireFormat::google, kKey);
    server.answer(test::google_answer("你好"));
    const ProviderConfig c = config(ProviderKind::google_translate, "google");
    const auto got = call(server, c, {.mt = mt("привет", Lang::zh)});
    ASSERT_TRUE(got.result) << error_text(got.result);
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"你好"}));
    // The answer is built from its text alone, so the count is the client's own: six characters in
    // "привет".
    EXPECT_EQ(got.result->usage, (TokenUsage{6, 0, 0, 0}));
    const auto sent = server.http().requests().at(0);
    EXPECT_EQ(sent.target, "/language/translate/v2");
    EXPECT_EQ(sent.header("x-goog-api-key"), kKey);
    // "format":"text" asks for plain text, since the service takes its input as HTML by default.
    // The language zh is sent as "zh-CN".
    EXPECT_EQ(sent.body, R"({"format":"text","q":["привет"],"target":"zh-CN"})");
    server.answer(test::google_answer("x"));
    ASSERT_TRUE(call(server, c, {.mt = mt("x", Lang::zh_tw)}).result);
    EXPECT_EQ(Json::parse(server.http().requests().at(1).body)["target"], "zh-tw");

    // This service refuses a wrong key with 400, where the Anthropic test expects 401. The key
    // must stay out of the error text here as well.
    const auto refused = call(server, c, {.mt = mt("x", Lang::en)}, "key-wrong-4242");
    EXPECT_EQ(std::get<ProviderError::Http>(refused.result.error().value).status, 400);
    EXPECT_EQ(provider_error_text(refused.result.error()).find("key-wrong-4242"),
              std::string::npos);
}

TEST_F(Kinds, MachineTranslationNeedsItsRequest) {
    FakeProviderServer server(WireFormat::openai, kKey);
    // These kinds work from the `mt` member of the prompt, and plain text does not replace it. The
    // error names the config's id, which differs for each kind.
    for (const auto kind : {ProviderKind::qwen_mt, ProviderKind::deepl,
                            ProviderKind::google_translate, ProviderKind::hunyuan_mt}) {
        const ProviderConfig c = config(kind, "m");
        EXPECT_EQ(call(server, c, {.text = "x"}).result.error(),
                  (ProviderError{ProviderError::ProviderMessage{c.id, "missing MT request"}}));
    }
    // The check comes before anything is sent, so no request reaches the server. That is also why
    // one fake server of a single format is enough for four kinds.
    EXPECT_EQ(server.http().request_count(), 0u);
}

// Each service has its own spelling for the same language: zh is "ZH-HANS" for DeepL and "zh-CN"
// for Google. An empty list of terms gives an empty array and not null.
TEST(LanguageCodes, Table) {
    EXPECT_EQ(qwen_mt_lang_code(Lang::zh_tw), "zh_tw");
    EXPECT_EQ(qwen_mt_lang_code(Lang::fil), "tl");
    EXPECT_EQ(deepl_lang_code(Lang::en), "EN-US");
    EXPECT_EQ(deepl_lang_code(Lang::pt), "PT-BR");
    EXPECT_EQ(deepl_lang_code(Lang::zh), "ZH-HANS");
    EXPECT_EQ(google_lang_code(Lang::zh), "zh-CN");
    EXPECT_EQ(mt_lang_english_name(Lang::es), "Spanish (Latin American)");
    EXPECT_EQ(qwen_mt_terms_json({}), Json::array());
}

}  // namespace
}  // namespace quillmar

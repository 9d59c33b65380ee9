// Direct provider calls: the common rules, the mock and the chat-completions client against a
// fake OpenAI-style service on 127.0.0.1.
#include "quillmar/core/translate/clients.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async_run.hpp"
#include "fake_providers.hpp"
#include "quillmar/core/support/json.hpp"

namespace quillmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::FakeProviderServer;
using test::FakeResponse;
using test::run_async;
using test::WireFormat;

// The provider is shared and const because a call's result hands the same pointer back to its
// caller. An empty key stands for a provider without one.
std::shared_ptr<const Provider> provider_of(ProviderConfig config, std::optional<std::string> key) {
    return std::make_shared<const Provider>(Provider{std::move(config), std::move(key)});
}

ProviderConfig chat_config(ProviderKind kind, std::string base_url) {
    // The limit of 300 and the model "gpt-test" reappear in the request bodies and error labels
    // that the tests expect.
    ProviderConfig c;
    c.id = "chat";
    c.kind = kind;
    c.model = "gpt-test";
    c.base_url = std::move(base_url);
    c.max_tokens = 300;
    return c;
}

// One call with its pieces.
struct Called {
    ProviderResult result;
    // Filled by the delta callback in arrival order. It keeps what was delivered even when the
    // result is an error.
    std::vector<std::string> pieces;
};

class Calls : public ::testing::Test {
  protected:
    // Runs one provider call to its end and returns the result with the streamed pieces. Tests may
    // pass their own parts, as the offline mock test does; otherwise the fixture's client and
    // permits are used.
    Called call(std::shared_ptr<const Provider> provider, ProviderPrompt prompt = {},
                std::optional<DirectCallParts> with = std::nullopt) {
        Called out;
        // Holds a reference to the local result, which is sound because run_async returns only
        // after the call has finished.
        auto delta = [&out](std::string_view piece) { out.pieces.emplace_back(piece); };
        out.result = run_async(
            provider_call(std::move(provider), with ? *with : parts(), std::move(prompt), delta));
        return out;
    }
    // Hands out a pointer to the fixture's semaphore, so calls made with these parts must end
    // before the fixture is destroyed.
    DirectCallParts parts() { return {http, &permits, ProviderEndpoints{}}; }

    std::shared_ptr<HttpClient> http = http_client_new();
    // Shared by the calls of one test, so a permit that is not given back shows up as fewer than
    // eight available at the end.
    AsyncSemaphore permits{kDirectCallPermits};

    static constexpr std::size_t kDirectCallPermits = 8;
};

TEST(CommonRules, MergeExtra) {
    struct Case {
        const char* name;
        Json target;
        Json extra;
        Json want;
    };
    const Json body = {{"max_tokens", 300}, {"stream", true}, {"messages", Json::array()}};
    // Shows the merge rules. A null entry leaves an existing value alone, yet at depth a null for
    // a new key is stored, as with "v". Objects merge key by key, while arrays and plain values
    // replace the old one whole. An extra that is no object replaces the complete target, except
    // null, which changes nothing.
    const std::vector<Case> cases = {
        {"null extra", body, nullptr, body},
        {"null entry keeps the value", body, {{"stream", nullptr}}, body},
        {"replaces a value",
         body,
         {{"max_tokens", 64}},
         {{"max_tokens", 64}, {"stream", true}, {"messages", Json::array()}}},
        {"adds an entry",
         body,
         {{"temperature", 0}},
         {{"max_tokens", 300}, {"stream", true}, {"messages", Json::array()}, {"temperature", 0}}},
        {"merges objects at depth",
         {{"a", {{"x", 1}, {"y", {{"z", 2}}}}}},
         {{"a", {{"y", {{"w", 3}}}, {"v", nullptr}}}},
         {{"a", {{"x", 1}, {"y", {{"z", 2}, {"w", 3}}}, {"v", nullptr}}}}},
        {"array replaces",
         body,
         {{"messages", {1, 2}}},
         {{"max_tokens", 300}, {"stream", true}, {"messages", {1, 2}}}},
        {"non-object extra replaces all", body, Json::array({1}), Json::array({1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The merge changes its target in place, so each case works on a copy.
        Json target = c.target;
        json_merge_extra(target, c.extra);
        EXPECT_EQ(target, c.want);
    }
    // Keys are written sorted whatever order they were added in.
    Json added = {{"stream", true}};
    // Sorted keys give every body one fixed spelling, which is what lets later tests compare
    // bodies as strings.
    json_merge_extra(added, {{"a", 1}, {"max_tokens", 2}});
    EXPECT_EQ(json::dump(added), R"({"a":1,"max_tokens":2,"stream":true})");
}

TEST(CommonRules, KeyVariableAndBaseAddress) {
    // The variable's name is chosen in three steps: an explicit api_key_env wins, then the
    // config's secret, upper-cased with _API_KEY added (google_cloud gives GOOGLE_CLOUD_API_KEY),
    // then a name that follows from the kind.
    ProviderConfig c;
    c.kind = ProviderKind::qwen_mt;
    EXPECT_EQ(api_key_env_name(c.api_key_env, c), "QWEN_API_KEY");
    c.kind = ProviderKind::google_translate;
    c.secret = "google_cloud";
    EXPECT_EQ(api_key_env_name(c.api_key_env, c), "GOOGLE_CLOUD_API_KEY");
    c.api_key_env = "MY_KEY";
    EXPECT_EQ(api_key_env_name(c.api_key_env, c), "MY_KEY");

    ProviderEndpoints ends = provider_endpoints_builtin();
    ProviderConfig chat = chat_config(ProviderKind::openai_compatible, "http://127.0.0.1:8080/v1/");
    EXPECT_EQ(provider_base_url(chat, ends, ""), "http://127.0.0.1:8080/v1");
    // All trailing slashes go, not just one, because a path such as /chat/completions is appended
    // to the result.
    chat.base_url = "http://127.0.0.1:8080/v1///";
    EXPECT_EQ(provider_base_url(chat, ends, ""), "http://127.0.0.1:8080/v1");
    // Without an address of its own the provider falls back to the endpoint table.
    chat.base_url.reset();
    EXPECT_EQ(provider_base_url(chat, ends, ""), ends.openai);
}

TEST(CommonRules, ElapsedNeverNegative) {
    // The result is unsigned, so a start time in the future must be held at 0; a plain subtraction
    // would wrap to a huge number.
    EXPECT_EQ(elapsed_ms_since(std::chrono::steady_clock::now() + 1h), 0u);
    EXPECT_GE(elapsed_ms_since(std::chrono::steady_clock::now() - 1500ms), 1500u);
}

TEST_F(Calls, KeyRules) {
    // Kinds that need a key fail before any request, naming the label, else the model.
    ProviderConfig anthropic = chat_config(ProviderKind::anthropic, "http://127.0.0.1:1");
    anthropic.label = "Claude";
    EXPECT_EQ(call(provider_of(anthropic, std::nullopt)).result.error(),
              (ProviderError{ProviderError::NoKey{"Claude", "ANTHROPIC_API_KEY"}}));
    // Without a label the error names the model, here "gpt-test".
    anthropic.label.reset();
    EXPECT_EQ(call(provider_of(anthropic, std::nullopt)).result.error(),
              (ProviderError{ProviderError::NoKey{"gpt-test", "ANTHROPIC_API_KEY"}}));

    // A keyless local server: the request goes out without Authorization.
    FakeProviderServer server(WireFormat::openai, "");
    server.answer(test::openai_stream({"ok"}));
    // The trailing slash of the address must not double in the target, which is checked below as
    // /v1/chat/completions.
    ProviderConfig local = chat_config(ProviderKind::openai_compatible, server.url() + "/v1/");
    const auto answered = call(provider_of(local, std::nullopt));
    ASSERT_TRUE(answered.result) << provider_error_text(answered.result.error());
    EXPECT_EQ(answered.result->text, "ok");
    EXPECT_EQ(server.http().requests().at(0).target, "/v1/chat/completions");
    EXPECT_FALSE(server.http().requests().at(0).header("authorization"));

    // Naming a key variable makes the key required even for a kind that otherwise works without
    // one. The call then fails before sending, so the server still counts one request.
    local.api_key_env = "LOCAL_KEY";
    EXPECT_EQ(call(provider_of(local, std::nullopt)).result.error(),
              (ProviderError{ProviderError::NoKey{"gpt-test", "LOCAL_KEY"}}));
    EXPECT_EQ(server.http().request_count(), 1u);
}

TEST_F(Calls, ChatCompletionsRequestAndAnswer) {
    FakeProviderServer server(WireFormat::openai, "sk-test");
    // The service counts cached tokens inside the prompt: 1200 prompt tokens with 1000 cached must
    // be reported as 200 fresh and 1000 cached, next to 30 for the completion.
    server.answer(test::openai_stream({"Hola", " amigo"}, "stop",
                                      {.prompt = 1200, .completion = 30, .cached = 1000}));
    ProviderConfig c = chat_config(ProviderKind::openai, server.url() + "/v1");
    c.timeout_ms = 5000;
    const auto provider = provider_of(c, "sk-test");
    const auto got = call(provider, {.system = "You translate.", .user = "hello friend"});
    ASSERT_TRUE(got.result) << provider_error_text(got.result.error());
    EXPECT_EQ(got.pieces, (std::vector<std::string>{"Hola", " amigo"}));
    EXPECT_EQ(got.result->text, "Hola amigo");
    EXPECT_EQ(got.result->finish_reason, "stop");
    EXPECT_EQ(got.result->usage, (TokenUsage{200, 30, 1000, 0}));
    EXPECT_TRUE(got.result->first_token_ms.has_value());
    EXPECT_GE(got.result->total_ms, *got.result->first_token_ms);
    // Compares pointers: the result refers to the very provider that was passed in, not to a copy.
    EXPECT_EQ(got.result->provider, provider);

    const auto sent = server.http().requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_EQ(sent.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(sent.header("content-type"), "application/json");
    // This kind sends the limit as max_completion_tokens, while the openai_compatible kind in the
    // next test sends max_tokens. include_usage asks the service for the token counts checked
    // above.
    EXPECT_EQ(
        sent.body,
        R"({"max_completion_tokens":300,"messages":[{"content":"You translate.","role":"system"},)"
        R"({"content":"hello friend","role":"user"}],"model":"gpt-test","stream":true,)"
        R"("stream_options":{"include_usage":true}})");
}

TEST_F(Calls, ChatCompletionsBodyForms) {
    FakeProviderServer server(WireFormat::openai, "k-123456");
    ProviderConfig c = chat_config(ProviderKind::openai_compatible, server.url() + "//");
    c.max_tokens = 77;
    // Three merge rules in one request: 64 replaces the 77 set above, the null leaves stream at
    // true, and temperature is added.
    c.extra = {{"max_tokens", 64}, {"stream", nullptr}, {"temperature", 0}};
    server.answer(test::openai_stream({"x"}));
    ASSERT_TRUE(call(provider_of(c, "k-123456"), {.system = "", .user = "u"}).result);
    // Empty system: the user message alone; max_tokens from extra; stream kept.
    EXPECT_EQ(server.http().requests().at(0).body,
              R"({"max_tokens":64,"messages":[{"content":"u","role":"user"}],"model":"gpt-test",)"
              R"("stream":true,"stream_options":{"include_usage":true},"temperature":0})");
    EXPECT_EQ(server.http().requests().at(0).target, "/chat/completions");

    // A system text of one space is sent; stream false from extra still reads events, so a
    // plain JSON answer gives an empty answer.
    c.extra = {{"stream", false}};
    // A valid JSON answer that holds no events yields a successful result with empty text and no
    // first-token time, not an error.
    server.answer(FakeResponse::json(200, R"({"choices":[{"message":{"content":"hi"}}]})"));
    const auto plain = call(provider_of(c, "k-123456"), {.system = " ", .user = "u"});
    ASSERT_TRUE(plain.result);
    EXPECT_EQ(plain.result->text, "");
    EXPECT_EQ(plain.result->first_token_ms, std::nullopt);
    // With no max_tokens in extra the config's own 77 is sent, and the false from extra does reach
    // the service.
    EXPECT_EQ(
        server.http().requests().at(1).body,
        R"({"max_tokens":77,"messages":[{"content":" ","role":"system"},{"content":"u","role":"user"}],)"
        R"("model":"gpt-test","stream":false,"stream_options":{"include_usage":true}})");
}

TEST_F(Calls, ContentFilterDeclinesOnlyAnEmptyAnswer) {
    FakeProviderServer server(WireFormat::openai, "sk-test");
    const auto provider = provider_of(chat_config(ProviderKind::openai, server.url()), "sk-test");
    // An answer of nothing but a space counts as empty, so the filter's verdict becomes a Declined
    // error that carries the provider's id and the finish reason.
    server.answer(test::openai_stream({" "}, "content_filter"));
    EXPECT_EQ(call(provider).result.error(),
              (ProviderError{ProviderError::Declined{"chat", "content_filter"}}));
    // Text that did arrive is kept although the filter stopped the answer. Below, an empty answer
    // cut by "length" is a success too, so the refusal needs both the filter's reason and an empty
    // text.
    server.answer(test::openai_stream({"partial"}, "content_filter"));
    EXPECT_EQ(call(provider).result.value().text, "partial");
    server.answer(test::openai_stream({}, "length"));
    EXPECT_EQ(call(provider).result.value().text, "");
}

TEST_F(Calls, ChatCompletionsFailures) {
    FakeProviderServer server(WireFormat::openai, "sk-live-secret");
    ProviderConfig c = chat_config(ProviderKind::openai, server.url());
    // Short enough for the slow stream below to run out, and long enough for the other cases to
    // answer in time.
    c.timeout_ms = 400;

    // A wrong key: the service's 401, which quotes the key, with the key replaced.
    const auto refused = call(provider_of(c, "sk-wrong-secret"));
    ASSERT_FALSE(refused.result);
    const auto& http_error = std::get<ProviderError::Http>(refused.result.error().value);
    EXPECT_EQ(http_error.status, 401);
    EXPECT_NE(http_error.body.find("Incorrect API key provided: [redacted]"), std::string::npos);
    EXPECT_EQ(provider_error_text(refused.result.error()).find("sk-wrong-secret"),
              std::string::npos);

    // A reset in mid-stream: the pieces already passed stay passed.
    auto answer = test::openai_stream({"Hel", "lo", " there", " friend"});
    answer.body.resize(4);  // role, Hel, lo, " there"
    // Adds up the bytes of the four kept pieces. The reset comes 10 bytes later, inside the 200
    // spaces of filler, so each kept event is sent whole and the break falls after " there".
    std::size_t sent_before_reset = 0;
    for (const auto& piece : answer.body) sent_before_reset += piece.bytes.size();
    answer.body.push_back({std::string(200, ' '), 100ms});
    server.answer(std::move(answer).reset_after_bytes(sent_before_reset + 10));
    const auto reset = call(provider_of(c, "sk-live-secret"));
    ASSERT_FALSE(reset.result);
    // A break after a 200 status is a network error, not an HTTP one, and the result carries no
    // partial text; the caller has that from the pieces alone.
    EXPECT_TRUE(std::holds_alternative<ProviderError::Network>(reset.result.error().value));
    EXPECT_EQ(reset.pieces, (std::vector<std::string>{"Hel", "lo", " there"}));

    // A slow drip past the provider's time-out.
    server.answer(test::openai_stream({"a", "b", "c", "d", "e", "f"}, "stop", {}, 150ms));
    const auto slow = call(provider_of(c, "sk-live-secret"));
    ASSERT_FALSE(slow.result);
    EXPECT_TRUE(std::get<ProviderError::Network>(slow.result.error().value).error.is_timeout());

    // A 429 answer with a long body, and a closed port.
    server.http().enqueue(FakeResponse::json(429, std::string(10000, 'r')));
    // An error body is cut to 4000 characters: 3999 of the service's text and one ellipsis.
    const auto limited = call(provider_of(c, "sk-live-secret"));
    EXPECT_EQ(std::get<ProviderError::Http>(limited.result.error().value).body,
              std::string(3999, 'r') + "…");
    // Nothing listens on this port, so the failure must be classed as a connect error, which is
    // told apart from a time-out.
    c.base_url = fmt::format("http://127.0.0.1:{}", test::closed_loopback_port());
    const auto closed = call(provider_of(c, "sk-live-secret"));
    EXPECT_TRUE(std::get<ProviderError::Network>(closed.result.error().value).error.is_connect());
}

// Starts ten calls against eight permits and reads the highest number of simultaneous requests
// from the server. The last two calls must wait for a permit and then succeed.
TEST_F(Calls, NeverMoreThanEightAtTheServer) {
    FakeProviderServer server(WireFormat::openai, "sk-test");
    for (int i = 0; i < 10; ++i) server.answer(test::openai_stream({"a", "b"}, "stop", {}, 40ms));
    const auto provider = provider_of(chat_config(ProviderKind::openai, server.url()), "sk-test");
    asio::io_context io;
    std::vector<std::future<ProviderResult>> calls;
    // The calls are queued here and start when a thread runs the context below, so all ten compete
    // for the permits from the beginning.
    for (int i = 0; i < 10; ++i)
        calls.push_back(
            asio::co_spawn(io, provider_call(provider, parts(), {}, {}), asio::use_future));
    std::vector<std::thread> threads;
    // Several threads make the semaphore hand out permits under real concurrency. Each run()
    // returns once no work is left, so the joins wait for all the calls.
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
    for (auto& f : calls) EXPECT_EQ(f.get().value().text, "ab");
    EXPECT_EQ(server.http().request_count(), 10u);
    // Exactly 8: a higher peak would break the limit, and a lower one would mean that the calls
    // were held back too much.
    EXPECT_EQ(server.http().peak(), 8u);
    // Every permit is back, also those passed on to the two waiting calls.
    EXPECT_EQ(permits.available(), 8u);
}

TEST_F(Calls, MockAnswersOfflineOnTimers) {
    ProviderConfig c;
    c.id = "mock";
    c.kind = ProviderKind::mock;
    c.model = "mock";
    c.extra = {{"reply", "hello world"}};
    // No HTTP client at all: the mock makes no request.
    const DirectCallParts offline{nullptr, &permits, ProviderEndpoints{}};
    const auto hello = call(provider_of(c, std::nullopt), {.text = "ignored"}, offline);
    ASSERT_TRUE(hello.result);
    // The reply is cut into runs of four characters, so the eleven of "hello world" give 4, 4 and
    // 3.
    EXPECT_EQ(hello.pieces, (std::vector<std::string>{"hell", "o wo", "rld"}));
    EXPECT_EQ(hello.result->text, "hello world");
    EXPECT_EQ(hello.result->finish_reason, "end_turn");
    EXPECT_EQ(hello.result->usage, TokenUsage{});
    // Just lower bounds are checked, since a timer may fire late but not early.
    EXPECT_GE(hello.result->first_token_ms.value(), 60u);
    EXPECT_GE(hello.result->total_ms, 96u);

    // A reply that is no string is ignored, and the mock echoes the request's text behind "[mock]
    // ". The nine characters of "[mock] gg" give 4, 4 and 1.
    c.extra = {{"reply", 5}};
    const auto echo = call(provider_of(c, std::nullopt), {.text = "gg"});
    EXPECT_EQ(echo.pieces, (std::vector<std::string>{"[moc", "k] g", "g"}));
    // Counts characters, not bytes: cutting every four bytes would split the three-byte Chinese
    // characters. The 17 characters here give four full pieces and a last one of 1.
    c.extra = {{"reply", "Привет, мир! 你好世界"}};
    const auto wide = call(provider_of(c, std::nullopt));
    EXPECT_EQ(wide.pieces, (std::vector<std::string>{"Прив", "ет, ", "мир!", " 你好世", "界"}));
    EXPECT_EQ(permits.available(), 8u);
}

TEST(HunyuanPrompt, Forms) {
    struct Case {
        Lang target;
        std::optional<Lang> source;
        std::vector<std::pair<std::string, std::string>> terms;
        std::string want;
    };
    // The wording without a term list. The language's name replaces the braces, so fmt::runtime is
    // needed below because the pattern is not a compile-time constant.
    const std::string en_plain =
        "Translate the following text into {}. Note that you should only output the translated "
        "result without any additional explanation:\n\ngg";
    auto en = [&](std::string_view name) { return fmt::format(fmt::runtime(en_plain), name); };
    // Simplified Chinese as source or target selects the Chinese instruction; any other pair here,
    // an unknown source included, gets the English one. Traditional Chinese does not count by
    // itself: zh_tw from zh is asked in Chinese, zh_tw from en in English. Terms come before the
    // instruction, one to a line, and the English sentence then changes from "should only" to
    // "must ONLY".
    const std::vector<Case> cases = {
        {Lang::zh_tw,
         Lang::zh,
         {},
         "将以下文本翻译为繁体中文，注意只需要输出翻译后的结果，不要额外解释：\n\ngg"},
        {Lang::zh_tw, Lang::en, {}, en("Traditional Chinese")},
        {Lang::de, std::nullopt, {}, en("German")},
        {Lang::zh,
         Lang::ja,
         {},
         "将以下文本翻译为中文，注意只需要输出翻译后的结果，不要额外解释：\n\ngg"},
        {Lang::en,
         Lang::ru,
         {{"мид", "mid"}, {"рошан", "Roshan"}},
         "Reference the following translations:\nмид translates to mid\nрошан translates to "
         "Roshan\n\nTranslate the following text into English. Note that you must ONLY output "
         "the translated result without any additional explanation:\n\ngg"},
        {Lang::ru,
         Lang::zh,
         {{"肉山", "Рошан"}},
         "参考下面的翻译：\n肉山 翻译成 Рошан\n将以下文本翻译为俄语，注意只需要输出翻译后的结果，"
         "不要额外解释：\n\ngg"},
    };
    for (const auto& c : cases) {
        const MtRequest request{
            .text = "gg", .target = c.target, .source = c.source, .terms = c.terms};
        EXPECT_EQ(hunyuan_mt_prompt(request), c.want);
    }
}

// This kind builds its message from the mt request alone. The prompt's system and user texts are
// set to "ignored" so that a leak of either into the body would be noticed.
TEST_F(Calls, HunyuanSendsOneUserTurn) {
    FakeProviderServer server(WireFormat::openai, "");
    server.answer(test::openai_stream({"Hallo"}));
    ProviderConfig c = chat_config(ProviderKind::hunyuan_mt, server.url());
    c.model = "hunyuan-mt-7b";
    const auto got =
        call(provider_of(c, std::nullopt), {.system = "ignored",
                                            .user = "ignored",
                                            .text = "hi",
                                            .mt = MtRequest{.text = "hi", .target = Lang::de}});
    ASSERT_TRUE(got.result);
    const Json body = Json::parse(server.http().requests().at(0).body);
    EXPECT_EQ(body["messages"].size(), 1u);
    // Comparing with the prompt function ties the sent message to the forms checked in the test
    // above.
    EXPECT_EQ(body["messages"][0]["content"],
              hunyuan_mt_prompt(MtRequest{.text = "hi", .target = Lang::de}));
    EXPECT_EQ(body["max_tokens"], 300);

    // Without an mt request there is nothing to build the prompt from, so the call fails before
    // sending and the count at the server stays at one.
    EXPECT_EQ(call(provider_of(c, std::nullopt), {.text = "hi"}).result.error(),
              (ProviderError{ProviderError::ProviderMessage{"chat", "missing MT request"}}));
    EXPECT_EQ(server.http().request_count(), 1u);
}

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

// Collects permits one after another and returns them together. They stay taken as long as the
// returned vector holds them, and asking for more than are free would wait until someone gives one
// back.
asio::awaitable<std::vector<SemaphorePermit>> take_all(AsyncSemaphore& permits, std::size_t n) {
    std::vector<SemaphorePermit> taken;
    for (std::size_t i = 0; i < n; ++i) taken.push_back(co_await permits.acquire());
    co_return taken;
}

TEST(DirectCalls, ThroughTheTranslator) {
    FakeProviderServer server(WireFormat::openai, "sk-test");
    // Providers without a base address go to the translator's default addresses.
    ProviderEndpoints at_server = provider_endpoints_builtin();
    at_server.openai = server.url() + "/v1";
    // Replacing the table returns the former one, which is kept so that it can be put back. The
    // swap has to surround translator_new, because the translator takes its default addresses when
    // it is built.
    const ProviderEndpoints before = provider_endpoints_replace(at_server);
    ProviderConfig chat = chat_config(ProviderKind::openai, "");
    chat.base_url.reset();
    chat.id = "gpt";
    ProviderConfig mock;
    mock.id = "mock";
    mock.kind = ProviderKind::mock;
    mock.model = "mock";
    // The lookup is asked by the name "openai", not by the provider's id "gpt", and knows no other
    // key.
    auto translator = translator_new({chat, mock}, routes_default(), [](std::string_view name) {
        return name == "openai" ? std::optional<std::string>("sk-test") : std::nullopt;
    });
    // Restored before the first call, so the request below reaches the fake server only if the
    // translator kept its own addresses. It also keeps the change away from other tests in this
    // process.
    provider_endpoints_replace(before);

    server.answer(test::openai_stream({"hi"}));
    auto reply = run_async(provider_call_direct(translator, "gpt", {.user = "u"}, {}));
    ASSERT_TRUE(reply) << provider_error_text(reply.error());
    EXPECT_EQ(reply->text, "hi");
    EXPECT_EQ(server.http().requests().at(0).target, "/v1/chat/completions");
    EXPECT_EQ(Json::parse(server.http().requests().at(0).body)["max_completion_tokens"], 300);

    // With every permit taken an unknown id still fails at once.
    auto held = run_async(take_all(translator->direct_permits(), 8));
    // Ids are matched with their case, so "GPT" does not find "gpt". The lookup has to come before
    // the wait for a permit; in the other order this call would hang, since all eight are held.
    EXPECT_EQ(run_async(provider_call_direct(translator, "GPT", {}, {})).error(),
              (ProviderError{ProviderError::UnknownProvider{"GPT"}}));
    // Gives the permits back before the next call and before the translator that provides the
    // semaphore is dropped.
    held.clear();

    // The answering provider outlives a replaced translator.
    auto mocked = run_async(provider_call_direct(translator, "mock", {.text = "gg"}, {}));
    // The result is read after the translator is gone, which works because it shares ownership of
    // the provider.
    translator.reset();
    ASSERT_TRUE(mocked);
    EXPECT_EQ(mocked->provider->config.id, "mock");
    EXPECT_EQ(mocked->text, "[mock] gg");
}

}  // namespace
}  // namespace quillmar

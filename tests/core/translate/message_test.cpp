// The message translation flow against fake providers and a fake gateway on 127.0.0.1:
// the short routes, the cache, the chain with its restart marker, the answer checks, the
// cost and the log lines.
#include "quillmar/core/translate/message.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async_run.hpp"
#include "fake_providers.hpp"
#include "log_capture.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/translate/cache.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/glossary.hpp"
#include "quillmar/core/translate/phrases.hpp"
#include "quillmar/core/translate/prompts.hpp"
#include "quillmar/core/translate/provider.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;
using test::FakeProviderServer;
using test::FakeResponse;
using test::run_async;
using test::WireFormat;
using ::testing::ElementsAre;
using Json = nlohmann::json;

const std::string kRestart(kRestartMarker);
// The wording expected in an outcome's suspect field and in the log line for a refused
// translation.
constexpr std::string_view kRefusal = "a note or refusal instead of the chat line";

// A keyless chat-completions entry (a local server) at `url`.
ProviderConfig local_chat(std::string id, const std::string& url,
                          std::optional<Price> price = std::nullopt) {
    // The model name follows from the id, so entry "a" uses "a-model", which the route checks
    // below rely on.
    ProviderConfig c;
    c.id = std::move(id);
    c.kind = ProviderKind::openai_compatible;
    c.model = c.id + "-model";
    c.base_url = url + "/v1";
    // No price and a price of zero differ: the first leaves the cost unknown, the second gives a
    // cost of 0.0.
    c.price = price;
    return c;
}

// Every direction goes to "a" first and to "b" when "a" gives nothing usable. The key lookup finds
// no key at all, so this works only with entries that need none.
std::shared_ptr<Translator> two_providers(const FakeProviderServer& a, const FakeProviderServer& b,
                                          std::optional<Price> price_a = std::nullopt,
                                          std::optional<Price> price_b = std::nullopt) {
    Routes routes{
        .incoming = "a", .outgoing = "a", .trashtalk = "a", .backups = {}, .fallback = "b"};
    return translator_new({local_chat("a", a.url(), price_a), local_chat("b", b.url(), price_b)},
                          routes, [](std::string_view) { return std::nullopt; });
}

// Leaves direction and game at their defaults. The cache key built by hand further down counts on
// these being incoming and dota2.
TranslateRequest incoming(std::string text, Lang target) {
    return TranslateRequest{.text = std::move(text), .target = target};
}

// One translation with the pieces its callback received.
struct Translated {
    // Holds an error only if no provider gave an answer. A refusal is a value whose suspect field
    // is set.
    std::expected<TranslateOutcome, ProviderError> result;
    std::vector<std::string> pieces;
};

Translated translate(std::shared_ptr<const Translator> translator, TranslateRequest request) {
    Translated out;
    // Each piece is copied into a string, so the record does not depend on how long the viewed
    // bytes live. Holding `out` by reference works because run_async returns only after the
    // translation has ended.
    DeltaCallback record = [&out](std::string_view piece) { out.pieces.emplace_back(piece); };
    out.result = run_async(translate_message(std::move(translator), std::move(request), record));
    return out;
}

// The whole body of `answer` written again in pieces of `size` bytes, each its own write.
FakeResponse split_every(FakeResponse answer, std::size_t size) {
    std::string all;
    for (const auto& piece : answer.body) all += piece.bytes;
    answer.body.clear();
    // With a size of 7, a body of 20 bytes becomes pieces of 7, 7 and 6; substr shortens the last
    // one. A Cyrillic letter takes two bytes in UTF-8, so such cuts can fall in the middle of one,
    // and the client must hold back the half until the rest comes.
    for (std::size_t at = 0; at < all.size(); at += size)
        answer.body.push_back({all.substr(at, size), 5ms});
    return answer;
}

// The first provider streams two pieces and its connection is reset; the fallback streams
// three pieces whose bytes arrive cut inside characters. The caller sees both answers with
// the restart marker between them; the same message then comes from the cache.
TEST(TranslateMessage, FallsOverWithTheRestartMarkerThenAnswersFromTheCache) {
    FakeProviderServer a(WireFormat::openai, "");
    FakeProviderServer b(WireFormat::openai, "");
    auto broken = test::openai_stream({"p1", "p2"});
    // Dropping what follows p2 leaves a stream without a finish or a usage report.
    broken.body.resize(3);  // role, p1, p2
    std::size_t before_reset = 0;
    for (const auto& piece : broken.body) before_reset += piece.bytes.size();
    // The reset needs bytes to count. It is set 10 bytes past p2, inside these 200 spaces, so both
    // pieces are written whole. The 100 ms pause gives the client time to deliver them before the
    // connection breaks.
    broken.body.push_back({std::string(200, ' '), 100ms});
    a.answer(std::move(broken).reset_after_bytes(before_reset + 10));
    b.answer(split_every(test::openai_stream({"Пушим", " башню", " сейчас"}, "stop",
                                             {.prompt = 1000, .completion = 200}),
                         7));
    // "a" has no price and "b" has one of zero.
    const auto translator = two_providers(a, b, std::nullopt, Price{0, 0, {}, {}});

    const auto first = translate(translator, incoming("push the tower right now", Lang::ru));
    ASSERT_TRUE(first.result) << provider_error_text(first.result.error());
    // The marker tells the caller to throw away what it has shown so far. It comes before the
    // first piece of the new answer, and the pieces of "b" are whole words again despite the
    // 7-byte cuts.
    EXPECT_THAT(first.pieces, ElementsAre("p1", "p2", kRestart, "Пушим", " башню", " сейчас"));
    const TranslateOutcome& outcome = *first.result;
    EXPECT_EQ(outcome.text, "Пушим башню сейчас");
    // The last part of the route says that the fallback answered.
    EXPECT_EQ(outcome.route, (Route{Route::Llm{"b", "b-model", true}}));
    EXPECT_EQ(outcome.detected, Lang::en);
    // These are the tokens "b" reported.
    EXPECT_EQ(outcome.usage, (TokenUsage{1000, 200, 0, 0}));
    EXPECT_EQ(outcome.cost_usd, 0.0);  // a price of nothing still counts as a price
    EXPECT_EQ(outcome.suspect, std::nullopt);
    // The break is recorded against "a" even though the message as a whole succeeded.
    ASSERT_TRUE(translator->failure("a"));
    EXPECT_EQ(translator->failure("a")->failures, 1u);
    EXPECT_EQ(translator->failure("b"), std::nullopt);

    // Counts are taken before the second call, so the checks at the end see only what that call
    // sent.
    const std::size_t asked_a = a.http().request_count();
    const std::size_t asked_b = b.http().request_count();
    // The doubled and trailing spaces differ from the first message. It is still a hit, because
    // the text is normalized before the cache key is made.
    const auto again = translate(translator, incoming("push  the tower right now ", Lang::ru));
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.result->text, "Пушим башню сейчас");
    EXPECT_EQ(again.result->route, Route{Route::Cache{}});
    EXPECT_EQ(again.result->detected, Lang::en);
    // A hit costs nothing and asks nobody, so cost and usage are absent rather than zero. The text
    // arrives only in the outcome, without a call to the callback.
    EXPECT_EQ(again.result->cost_usd, std::nullopt);
    EXPECT_EQ(again.result->usage, std::nullopt);
    EXPECT_TRUE(again.pieces.empty());
    EXPECT_EQ(a.http().request_count(), asked_a);
    EXPECT_EQ(b.http().request_count(), asked_b);
}

// Both answers are refusals: the first is returned with its problem, nothing is cached, the
// cost counts both answers, and each unusable answer is logged at WARN.
TEST(TranslateMessage, UnusableAnswersGiveTheFirstWithItsSuspectAndAreNotCached) {
    test::LogCapture logs;
    FakeProviderServer a(WireFormat::openai, "");
    FakeProviderServer b(WireFormat::openai, "");
    // The refusal is split over two pieces, so it can be recognised only from the joined text.
    a.answer(test::openai_stream({"As an AI, ", "I cannot"}, "stop",
                                 {.prompt = 1000, .completion = 200}));
    b.answer(
        test::openai_stream({"I can’t translate this"}, "stop", {.prompt = 100, .completion = 10}));
    // Prices are in dollars per million tokens, input first and then output.
    const auto translator = two_providers(a, b, Price{1.0, 2.0, {}, {}}, Price{10.0, 20.0, {}, {}});

    const auto got = translate(translator, incoming("push the tower right now", Lang::ru));
    // Two refusals still make a successful result; the caller has to look at suspect to learn that
    // the text is doubtful.
    ASSERT_TRUE(got.result) << provider_error_text(got.result.error());
    EXPECT_EQ(got.result->text, "As an AI, I cannot");
    EXPECT_EQ(got.result->route, (Route{Route::Llm{"a", "a-model", false}}));
    EXPECT_EQ(got.result->suspect, std::string(kRefusal));
    // Usage belongs to the answer that is returned, here that of "a", while the cost below covers
    // both.
    EXPECT_EQ(got.result->usage, (TokenUsage{1000, 200, 0, 0}));
    ASSERT_TRUE(got.result->cost_usd);
    // For "a", 1000 tokens at 1.0 and 200 at 2.0 per million make 0.0014. For "b", 100 at 10.0 and
    // 10 at 20.0 make 0.0012. The sum is 0.0026.
    EXPECT_NEAR(*got.result->cost_usd, 0.0014 + 0.0012, 1e-12);
    EXPECT_THAT(got.pieces,
                ElementsAre("As an AI, ", "I cannot", kRestart, "I can’t translate this"));
    // Answering counts as healthy, whatever the answer was.
    EXPECT_EQ(translator->failure("a"), std::nullopt);

    // The key is made from the first provider's id and the normalized text, so it has to be built
    // from the same parts here for the miss to mean anything.
    const std::string key = translation_cache_key(Direction::incoming, GameId::dota2, Lang::ru, "a",
                                                  "push the tower right now");
    EXPECT_EQ(translation_cache_get(translator->cache(), key), std::nullopt);
    EXPECT_EQ(
        logs.find(spdlog::level::warn, "a: unusable answer (" + std::string(kRefusal) + ")").size(),
        1u);
    EXPECT_EQ(logs.find(spdlog::level::warn, "b: unusable answer").size(), 1u);
    for (const auto& event : logs.events())  // the answers themselves stay below INFO
        EXPECT_THAT(event.message, ::testing::Not(::testing::HasSubstr("I cannot")));
}

// A refusal first and a good answer second: the good one, without suspect, costing both.
TEST(TranslateMessage, AGoodFallbackAnswerWinsOverAnEarlierRefusal) {
    FakeProviderServer a(WireFormat::openai, "");
    FakeProviderServer b(WireFormat::openai, "");
    a.answer(test::openai_stream({"As an AI, I cannot"}, "stop", {.prompt = 1000}));
    b.answer(test::openai_stream({"«Пушим башню»"}, "stop", {.prompt = 1000}));
    const auto translator = two_providers(a, b, Price{1.0, 0, {}, {}}, Price{2.0, 0, {}, {}});
    const auto got = translate(translator, incoming("push the tower right now", Lang::ru));
    ASSERT_TRUE(got.result);
    // The quotation marks around the whole line are taken off before the text is returned.
    EXPECT_EQ(got.result->text, "Пушим башню");  // cleaned
    EXPECT_EQ(got.result->route, (Route{Route::Llm{"b", "b-model", true}}));
    EXPECT_EQ(got.result->suspect, std::nullopt);
    // 1000 input tokens at 1.0 and again at 2.0 per million give 0.001 + 0.002. The -1 makes a
    // missing cost fail the comparison instead of reading an empty optional.
    EXPECT_NEAR(got.result->cost_usd.value_or(-1), 0.003, 1e-12);
}

// Every provider failing gives the last one's error, each failure logged at WARN by its
// short code only; a request naming a provider tries that one alone.
TEST(TranslateMessage, FailuresGiveTheLastErrorAndANamedProviderIsTriedAlone) {
    test::LogCapture logs;
    FakeProviderServer a(WireFormat::openai, "");
    FakeProviderServer b(WireFormat::openai, "");
    // The two statuses differ, so the code in the final error tells whose failure was kept: 401
    // means "b", the last one tried.
    a.http().enqueue(FakeResponse::json(500, R"({"error":{"message":"down"}})"));
    b.http().enqueue(FakeResponse::json(401, R"({"error":{"message":"no"}})"));
    const auto translator = two_providers(a, b);
    const auto failed = translate(translator, incoming("push the tower right now", Lang::ru));
    ASSERT_FALSE(failed.result);
    const auto* http = std::get_if<ProviderError::Http>(&failed.result.error().value);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->status, 401);
    // One line for each provider. The text of the error body, "down", must not appear in them.
    EXPECT_EQ(logs.find(spdlog::level::warn, "provider failed: ").size(), 2u);
    for (const auto& event : logs.find(spdlog::level::warn, "provider failed: "))
        EXPECT_THAT(event.message, ::testing::Not(::testing::HasSubstr("down")));

    // "a" failed a moment ago, yet naming it still sends the request there, and its 500 is
    // returned without a turn for "b".
    a.http().enqueue(FakeResponse::json(500, "{}"));
    const std::size_t asked_b = b.http().request_count();
    auto named = incoming("push the tower right now", Lang::ru);
    named.provider = "a";
    const auto alone = translate(translator, named);
    ASSERT_FALSE(alone.result);
    EXPECT_EQ(std::get<ProviderError::Http>(alone.result.error().value).status, 500);
    EXPECT_EQ(b.http().request_count(), asked_b);

    // A name outside the catalogue fails as such, without a request.
    named.provider = "nowhere";
    const auto unknown = translate(translator, named);
    ASSERT_FALSE(unknown.result);
    EXPECT_TRUE(
        std::holds_alternative<ProviderError::UnknownProvider>(unknown.result.error().value));
}

// What reaches the provider: the prompts of the direction (trash talk at intensity 1 when
// the request says 0), the localized text; trash talk never touches the cache, and a
// request with no_cache neither reads nor writes it.
TEST(TranslateMessage, PromptsByDirectionAndTheCacheRules) {
    FakeProviderServer a(WireFormat::openai, "");
    FakeProviderServer b(WireFormat::openai, "");
    // Five of the six answers are used: two for trash talk, two with no_cache and one that is
    // stored. The last call is a cache hit, so the sixth is left over.
    for (int i = 0; i < 6; ++i) a.answer(test::openai_stream({"Ну давай"}));
    const auto translator = two_providers(a, b);
    // The same glossary the translator uses, so that the expected prompts can be built here with
    // the same functions.
    const auto glossary = translator_glossary(*translator, GameId::dota2);

    TranslateRequest tt{.text = "you are bad",
                        .direction = Direction::trash_talk,
                        .target = Lang::ru,
                        .user_lang = Lang::en,
                        .intensity = 0};
    for (int i = 0; i < 2; ++i) {
        const auto got = translate(translator, tt);
        ASSERT_TRUE(got.result);
        EXPECT_EQ(got.result->route, (Route{Route::Llm{"a", "a-model", false}}));
    }
    ASSERT_EQ(a.http().request_count(), 2u);  // the second was not a cache hit
    const Json body = Json::parse(a.http().requests().at(0).body);
    // The first message is the prompt of the direction, the second the line itself. The 1 is the
    // intensity that was sent as 0.
    EXPECT_EQ(body["messages"][0]["content"],
              prompt_trashtalk(GameId::dota2, Lang::en, Lang::ru, 1, *glossary));
    EXPECT_EQ(body["messages"][1]["content"], user_message_plain("you are bad", {}));

    TranslateRequest in{.text = "  pudge   gank mid ", .speaker = "Bob", .target = Lang::ru};
    in.context = {"earlier line"};
    in.no_cache = true;
    // The same request twice. Had the second read a stored answer, the count below would be 3 and
    // not 4.
    ASSERT_TRUE(translate(translator, in).result);
    ASSERT_TRUE(translate(translator, in).result);
    ASSERT_EQ(a.http().request_count(), 4u);
    // Hints are looked up from the normalized text, and the same limit of 8 must be used here for
    // the user messages to match.
    const auto hints = glossary_hints_for(*glossary, "pudge gank mid", Lang::ru, 8);
    ASSERT_FALSE(hints.empty());
    const Json in_body = Json::parse(a.http().requests().at(2).body);
    EXPECT_EQ(in_body["messages"][0]["content"],
              prompt_incoming(GameId::dota2, Lang::ru, *glossary));
    EXPECT_EQ(in_body["messages"][1]["content"],
              user_message_incoming("pudge gank mid", std::string("Bob"), std::nullopt, in.context,
                                    hints));
    in.no_cache = false;
    // This fifth request is the proof that the two calls before it stored nothing, because a read
    // is now allowed and still misses. Its own answer is stored, and the next call finds it.
    const auto stored = translate(translator, in);
    ASSERT_TRUE(stored.result);
    EXPECT_EQ(stored.result->hints, hints);
    EXPECT_EQ(a.http().request_count(), 5u);
    EXPECT_EQ(translate(translator, in).result->route, Route{Route::Cache{}});
}

// The routes that answer without a provider: the translator's only provider id names
// nothing, so a message that is not answered early fails as an unknown provider.
TEST(TranslateMessage, ShortRoutes) {
    const auto translator = translator_new({}, Routes{"none", "none", "none", {}, std::nullopt},
                                           [](std::string_view) { return std::nullopt; });
    // The expected answer is taken from the book itself, so the case does not depend on its
    // wording. It must exist before the table below reads it.
    const auto gg_ru = phrase_lookup(translator->phrases(), "gg", Lang::ru);
    ASSERT_TRUE(gg_ru);
    struct Case {
        const char* name;
        std::string text;
        Direction direction;
        Lang target;
        std::optional<Route> route;  // none: goes on to the provider
        // An empty value means that the text is not compared; an empty string means that it must
        // be empty.
        std::optional<std::string> text_out;
    };
    const Route already{Route::Skipped{"already in target language"}};
    // "GG!" shows that the phrase lookup ignores case and the closing mark. The face-only line
    // keeps its signs but has its double space made single, since skipped texts are returned
    // normalized. Cases without a route are near misses of a short route: they differ in
    // direction, or hold one glossary term.
    const std::vector<Case> cases = {
        {"white space and zero-width only", " \t\u200b\ufeff \n", Direction::incoming, Lang::ru,
         Route{Route::Skipped{"empty"}}, ""},
        {"phrase book", "GG!", Direction::incoming, Lang::ru, Route{Route::Phrase{}},
         std::string(*gg_ru)},
        {"outgoing is not looked up", "gg", Direction::outgoing, Lang::ru, std::nullopt, {}},
        {"no words", ":) !!! ...  ^^", Direction::incoming, Lang::ru,
         Route{Route::Skipped{"no words"}}, ":) !!! ... ^^"},
        {"a glossary term is worth translating",
         "pudge :)",
         Direction::incoming,
         Lang::ru,
         std::nullopt,
         {}},
        {"Simplified Chinese for Traditional", "我们去推中路吧", Direction::incoming, Lang::zh_tw,
         already, "我们去推中路吧"},
        {"Russian for Russian", "давайте пушить центр", Direction::outgoing, Lang::ru, already, {}},
        {"English for English",
         "please push the middle tower now guys",
         Direction::incoming,
         Lang::en,
         already,
         {}},
        {"trash talk is never skipped",
         "please push the middle tower now guys",
         Direction::trash_talk,
         Lang::en,
         std::nullopt,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TranslateRequest request{.text = c.text, .direction = c.direction, .target = c.target};
        const auto got = translate(translator, request);
        // Short routes never call the callback, and neither does the unknown provider, so no case
        // may deliver a piece.
        EXPECT_TRUE(got.pieces.empty());
        // Reaching the provider step shows as this error, which proves that none of the short
        // routes took the message.
        if (!c.route) {
            ASSERT_FALSE(got.result);
            EXPECT_TRUE(
                std::holds_alternative<ProviderError::UnknownProvider>(got.result.error().value));
            continue;
        }
        ASSERT_TRUE(got.result);
        EXPECT_EQ(got.result->route, *c.route);
        if (c.text_out) {
            EXPECT_EQ(got.result->text, *c.text_out);
        }
        EXPECT_EQ(got.result->usage, std::nullopt);
        EXPECT_EQ(got.result->cost_usd, std::nullopt);
        EXPECT_EQ(got.result->suspect, std::nullopt);
        // The time to the first token is set even though no token was streamed, and it can never
        // be later than the total.
        ASSERT_TRUE(got.result->first_token_ms);
        EXPECT_LE(*got.result->first_token_ms, got.result->total_ms);
        // Nothing is left to detect a language from once white space and zero-width characters are
        // gone.
        if (*c.route == Route{Route::Skipped{"empty"}}) {
            EXPECT_EQ(got.result->detected, std::nullopt);
        }
    }
}

// In gateway mode the gateway answers with the normalized text; its answer is cached unless
// it is suspect, and the outcome carries the call's own detection and hints.
TEST(TranslateMessage, GatewayModeSendsTheNormalizedTextAndCachesItsAnswer) {
    test::FakeHttpServer gateway;
    // The delta carries only part of the text and the done event the whole of it. The outcome
    // takes its text from done, while the callback sees only the delta.
    gateway.enqueue(FakeResponse::sse(
        {"event: delta\ndata: {\"text\":\"Пудж\"}\n\n",
         "event: done\ndata: {\"text\":\"Пудж идёт\",\"route\":\"gpt-x (fallback)\"}\n\n"}));
    // There is no provider in the catalogue, so an answer can come only from the gateway.
    auto translator =
        translator_new({}, routes_default(), [](std::string_view) { return std::nullopt; });
    translator->set_gateway(gateway_client_new(gateway.url(), "tok", "0.1.0"));

    const auto got = translate(translator, incoming("  pudge   is coming ", Lang::ru));
    ASSERT_TRUE(got.result) << provider_error_text(got.result.error());
    EXPECT_THAT(got.pieces, ElementsAre("Пудж"));
    EXPECT_EQ(got.result->text, "Пудж идёт");
    // The gateway sends its route as a label, which has to be parsed back into a route.
    EXPECT_EQ(got.result->route, route_parse("gpt-x (fallback)"));
    // Neither event holds hints, so these were found on this side.
    EXPECT_FALSE(got.result->hints.empty());
    ASSERT_EQ(gateway.request_count(), 1u);
    EXPECT_EQ(Json::parse(gateway.requests()[0].body)["text"], "pudge is coming");

    // Already in normalized form, while the first message was not; both lead to the same cache
    // entry.
    const auto again = translate(translator, incoming("pudge is coming", Lang::ru));
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.result->route, Route{Route::Cache{}});
    EXPECT_EQ(gateway.request_count(), 1u);
}

TEST(TranslateMessage, OutcomeJsonKeepsTheFieldOrder) {
    // The four token counts are all different, so two swapped fields would change the expected
    // text.
    TranslateOutcome outcome{.text = "привет",
                             .route = Route{Route::Llm{"b", "m", true}},
                             .detected = Lang::en,
                             .first_token_ms = 12,
                             .total_ms = 40,
                             .usage = TokenUsage{1, 2, 3, 4},
                             .cost_usd = 0.0,
                             .hints = {"h"},
                             .suspect = std::nullopt};
    EXPECT_EQ(
        json::to_json(outcome),
        R"({"text":"привет","route":{"kind":"llm","provider":"b","model":"m","fallback":true},)"
        R"("detected":"en","first_token_ms":12,"total_ms":40,"usage":{"input_tokens":1,)"
        R"("output_tokens":2,"cache_read_tokens":3,"cache_write_tokens":4},"cost_usd":0.0,)"
        R"("hints":["h"],"suspect":null})");
    // A route is written with the fields of its kind: a skipped one has a reason in place of
    // provider, model and fallback.
    outcome.route = Route{Route::Skipped{"no words"}};
    outcome.usage.reset();
    // JSON has no way to write NaN, so such a cost becomes null, just like a cost that is absent.
    outcome.cost_usd = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THAT(json::to_json(outcome),
                ::testing::HasSubstr(R"("route":{"kind":"skipped","reason":"no words"})"));
    EXPECT_THAT(json::to_json(outcome), ::testing::HasSubstr(R"("usage":null,"cost_usd":null)"));
}

}  // namespace
}  // namespace quillmar

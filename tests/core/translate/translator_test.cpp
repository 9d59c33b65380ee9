/*
 * Exercises how a translator is built from a catalogue, routes and a key lookup, and how it then
 * orders and rests its providers. Construction resolves each entry's key and base address and
 * takes a copy of the current default endpoints. The chain tests ask for the providers to try in
 * turn, and reported failures or successes change that order through per-provider records held by
 * the translator. Time comes from a hand-moved clock, so cool-down ends are checked to the exact
 * instant. Environment variables and default endpoints are process-wide, so tests that change them
 * put them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillmar/core/translate/endpoints.hpp"
#include "quillmar/core/translate/phrases.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/core/translate/provider_error.hpp"
#include "quillmar/core/translate/translate.hpp"
#include "scoped_env.hpp"

namespace quillmar {
namespace {

using test::ScopedEnv;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// A credential store of the test's own: name → value.
KeyLookup map_lookup(std::map<std::string, std::string> values) {
    // The closure owns the map, so the lookup stays valid after the caller's arguments are gone.
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        const auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

std::vector<ProviderConfig> catalogue(std::string_view json) {
    auto file = provider_file_from_json(json);
    // The error text is evaluated only when the check fails, so error() is not asked of a good
    // result. The check is non-fatal because a fatal one cannot be used in a function that returns
    // a value; the empty list below lets the test go on.
    EXPECT_TRUE(file.has_value()) << file.error().text();
    return file ? file->providers : std::vector<ProviderConfig>{};
}

// A passing failure: it needs three in a row to cool a provider.
ProviderError network_error() {
    return ProviderError::network("p", TransportError{TransportErrorKind::timeout, "timed out"});
}
// The status decides the effect: 401 and 403 cool a provider at once, while a single 503 is just
// counted.
ProviderError http_error(std::uint16_t status) {
    return ProviderError{ProviderError::Http{"p", status, "{}"}};
}

// A clock the test moves by hand.
struct FakeClock {
    // Starts away from the zero instant; tests only move it forward.
    MonotonicInstant now{std::chrono::hours(1)};
    TranslatorOptions options() {
        // The translator reads the time through this pointer, so the FakeClock must outlive it and
        // must not be moved. Tests declare the clock first for that reason.
        return TranslatorOptions{.clock = [this] { return now; }};
    }
};

TEST(TranslatorNew, ShippedCatalogueResolvesKeysPerSlotAndNothingForTheMock) {
    auto file = load_provider_file();
    ASSERT_TRUE(file.has_value());
    // Removes each key variable that the catalogue names for the whole test, so that a key set on
    // the machine running it cannot fill a slot expected to be empty.
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const auto& p : file->providers)
        if (p.api_key_env)
            unset.push_back(std::make_unique<ScopedEnv>(*p.api_key_env, std::nullopt));

    // The lookup also holds a value under "mock", to show that the mock entry is given no key even
    // when one is there.
    const auto t = translator_new(file->providers, routes_default(),
                                  map_lookup({{"anthropic", "sk-ant"}, {"mock", "never"}}));
    // Counts the entries of the shipped catalogue, so adding or removing one there means changing
    // this number.
    EXPECT_EQ(t->catalogue_order().size(), 38u);
    for (const auto& provider : translator_provider_infos(*t)) {
        SCOPED_TRACE(provider->config.id);
        // Keys are stored per slot, not per id, so all entries sharing the "anthropic" slot must
        // receive the same key and the rest none.
        if (provider_key_slot(provider->config) == "anthropic" &&
            provider->config.kind != ProviderKind::mock)
            EXPECT_EQ(provider->key, "sk-ant");
        else
            EXPECT_EQ(provider->key, std::nullopt);
    }
    EXPECT_EQ(t->routes(), routes_default());
    EXPECT_EQ(t->gateway(), nullptr);
    EXPECT_EQ(t->direct_permits().available(), kDirectPermits);
    EXPECT_NE(t->http(), nullptr);
    EXPECT_FALSE(t->phrases().phrases.empty());
}

// The lookup is asked for the slot name first, then for the variable's name, and the process
// environment comes last. The slot here is "openrouter", from the entry's secret member, not its
// id "or".
TEST(TranslatorNew, KeyComesFromTheSlotThenTheVariableByLookupThenTheEnvironment) {
    const auto providers = catalogue(R"({"providers":[
        {"id":"or","kind":"openai_compatible","model":"m","secret":"openrouter",
         "api_key_env":"QUILLMAR_TEST_OR_KEY","base_url":"https://example.invalid/v1"}]})");
    struct Case {
        const char* name;
        std::map<std::string, std::string> store;
        std::optional<std::string> env;
        std::optional<std::string> key;
    };
    // The first two rows keep "env" in the environment to show that it loses to both lookups. A
    // value with surrounding spaces is used as it is, but one of nothing but white space counts as
    // missing.
    const Case cases[] = {
        {"slot wins",
         {{"openrouter", "stored"}, {"QUILLMAR_TEST_OR_KEY", "by-name"}},
         "env",
         "stored"},
        {"variable name through the lookup",
         {{"QUILLMAR_TEST_OR_KEY", "by-name"}},
         "env",
         "by-name"},
        {"environment alone, untrimmed", {}, " env-key ", " env-key "},
        {"blank environment is no key", {}, " \t ", std::nullopt},
        {"empty environment is no key", {}, "", std::nullopt},
        {"nothing anywhere", {}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("QUILLMAR_TEST_OR_KEY", c.env);
        const auto t = translator_new(providers, routes_default(), map_lookup(c.store));
        EXPECT_EQ(t->provider("or")->key, c.key);
        EXPECT_EQ(t->provider("or")->config.base_url, "https://example.invalid/v1");
    }

    // The slot name plus "_base_url" is looked up as well, and a value found there replaces the
    // address written in the catalogue.
    const auto t = translator_new(providers, routes_default(),
                                  map_lookup({{"openrouter_base_url", "http://127.0.0.1:9/v1"}}));
    EXPECT_EQ(t->provider("or")->config.base_url, "http://127.0.0.1:9/v1");
}

// The mock skips the key lookup but not the address lookup, so it can still be pointed at a local
// server.
TEST(TranslatorNew, MockGetsNoKeyButItsBaseUrlOverride) {
    const auto t = translator_new(
        catalogue(R"({"providers":[{"id":"mock","kind":"mock","model":"mock"}]})"),
        routes_default(), map_lookup({{"mock", "k"}, {"mock_base_url", "http://127.0.0.1:1"}}));
    EXPECT_EQ(t->provider("mock")->key, std::nullopt);
    EXPECT_EQ(t->provider("mock")->config.base_url, "http://127.0.0.1:1");
}

// The order list records each occurrence, while the entries are held by id and the last one wins.
// Walking the order therefore yields the "second" model at both places of "a", and code that
// counts the order must expect repeats.
TEST(TranslatorNew, RepeatedIdReplacesTheEntryAndIsListedAgain) {
    const auto t = translator_new(catalogue(R"({"providers":[
        {"id":"a","kind":"openai","model":"first"},
        {"id":"b","kind":"openai","model":"b"},
        {"id":"a","kind":"openai","model":"second"}]})"),
                                  routes_default(), KeyLookup{});
    EXPECT_THAT(t->catalogue_order(), ElementsAre("a", "b", "a"));
    std::vector<std::string> models;
    for (const auto& p : translator_provider_infos(*t)) models.push_back(p->config.model);
    EXPECT_THAT(models, ElementsAre("second", "b", "second"));
    EXPECT_EQ(t->provider("missing"), nullptr);

    EXPECT_TRUE(translator_provider_infos(Translator({}, routes_default(), KeyLookup{})).empty());
}

// Providers of the chain tests: "b" has a key, "c" needs one and has none, "local" needs
// none, "m" is the mock, "off" is disabled but has a key.
constexpr std::string_view kChainCatalogue = R"({"providers":[
    {"id":"a","kind":"anthropic","model":"a"},
    {"id":"b","kind":"openai","model":"b"},
    {"id":"c","kind":"gemini","model":"c"},
    {"id":"local","kind":"openai_compatible","model":"l","base_url":"http://127.0.0.1:1/v1"},
    {"id":"hy","kind":"hunyuan_mt","model":"h","api_key_env":"QUILLMAR_TEST_NO_SUCH_KEY"},
    {"id":"m","kind":"mock","model":"mock"},
    {"id":"off","kind":"deepl","model":"d","enabled":false}]})";

TEST(ProviderChain, CandidatesAfterThePrimary) {
    // These entries set no secret, and their keys are found under the kind's name: "openai" serves
    // "b" and "deepl" serves "off".
    const auto t = translator_new(catalogue(kChainCatalogue), routes_default(),
                                  map_lookup({{"openai", "k1"}, {"deepl", "k2"}}));
    struct Case {
        const char* primary;
        std::optional<std::string> fallback;
        std::vector<std::string> backups;
        std::vector<std::string> chain;
    };
    // The chain is the primary, then the fallback, then the backups, each id once. Candidates
    // after the primary must be in the catalogue and not lack a needed key. "hy" names a key
    // variable that has no value and is dropped; "local" names none and stays. Being disabled does
    // not remove "off".
    const Case cases[] = {
        // Fallback, then backups; a repeat, one without its key, one not in the catalogue.
        {"a", "b", {"c", "b", "x"}, {"a", "b"}},
        {"b", "b", {}, {"b"}},
        // The primary stays whatever it is.
        {"unknown", "x", {"b"}, {"unknown", "b"}},
        {"c", std::nullopt, {"b"}, {"c", "b"}},
        // Keyless kinds, the mock and a disabled entry.
        {"a", "local", {"m", "off", "hy"}, {"a", "local", "m", "off"}},
        {"a", std::nullopt, {}, {"a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary);
        // The three "a" routes do not enter the chain; the primary is the one passed in the call,
        // as the row that starts from "b" shows.
        const Routes routes{"a", "a", "a", c.backups, c.fallback};
        EXPECT_EQ(provider_chain(*t, c.primary, routes), c.chain);
    }
}

TEST(ProviderChain, CoolingEntriesGoLastInTheirOrder) {
    FakeClock clock;
    const auto t = translator_new(catalogue(kChainCatalogue), routes_default(),
                                  map_lookup({{"openai", "k"}, {"deepl", "k"}}), clock.options());
    const Routes routes{"a", "a", "a", {"off", "m"}, "b"};
    EXPECT_THAT(provider_chain(*t, "a", routes), ElementsAre("a", "b", "off", "m"));

    // One 401 is enough to move the primary itself behind the ready providers; it is still tried,
    // just last.
    provider_note_failure(*t, "a", http_error(401));
    EXPECT_THAT(provider_chain(*t, "a", routes), ElementsAre("b", "off", "m", "a"));
    provider_note_failure(*t, "off", http_error(403));
    EXPECT_THAT(provider_chain(*t, "a", routes), ElementsAre("b", "m", "a", "off"));
    // Now everything is cooling. They cooled in the order a, off, b, m, yet the result is a, b,
    // off, m, so the cooling group keeps the chain's order and not the order of failure. A chain
    // is never emptied by cool-downs.
    provider_note_failure(*t, "b", http_error(401));
    provider_note_failure(*t, "m", http_error(401));
    EXPECT_THAT(provider_chain(*t, "a", routes), ElementsAre("a", "b", "off", "m"));

    // The clock has stood still since the failures, so this lands exactly on the end of each
    // cool-down, and that instant already counts as ready.
    clock.now += kCoolingLasting;  // all ready again, counts kept
    EXPECT_THAT(provider_chain(*t, "a", routes), ElementsAre("a", "b", "off", "m"));
    EXPECT_EQ(t->failure("a")->failures, 1u);
}

TEST(ProviderCooldown, FailureSequenceOnAFakeClock) {
    FakeClock clock;
    const auto t = translator_new(catalogue(kChainCatalogue), routes_default(),
                                  map_lookup({{"openai", "k"}}), clock.options());
    const Routes routes{"a", "a", "a", {}, "b"};
    // Primary and fallback are both "b", so this chain has one entry and cannot show a cool-down;
    // the checks that need to see one add "local" as a backup.
    const auto chain = [&] { return provider_chain(*t, "b", routes); };

    // Two network failures leave it ready; the third cools it for 60 s.
    provider_note_failure(*t, "b", network_error());
    provider_note_failure(*t, "b", network_error());
    // The record holds the number of failures since the last success and the instant the cool-down
    // ends, if one was set.
    EXPECT_EQ(t->failure("b"), (ProviderFailure{2, std::nullopt}));
    EXPECT_THAT(chain(), ElementsAre("b"));
    provider_note_failure(*t, "b", network_error());
    EXPECT_EQ(t->failure("b"), (ProviderFailure{3, clock.now + 60s}));
    EXPECT_THAT(provider_chain(*t, "b", {"b", "b", "b", {"local"}, std::nullopt}),
                ElementsAre("local", "b"));

    // Ready again when the cool-down has passed, but the count stays: one more failure
    // cools it at once.
    clock.now += 60s;
    EXPECT_THAT(provider_chain(*t, "b", {"b", "b", "b", {"local"}, std::nullopt}),
                ElementsAre("b", "local"));
    clock.now += 5s;
    // The count goes from 3 to 4, still at or above the limit of three, so a single network
    // failure starts a fresh 60 s from now.
    provider_note_failure(*t, "b", network_error());
    EXPECT_EQ(t->failure("b"), (ProviderFailure{4, clock.now + 60s}));

    // A declined answer changes nothing, also while cooling.
    provider_note_failure(*t, "b", ProviderError{ProviderError::Declined{"p", "refusal"}});
    EXPECT_EQ(t->failure("b"), (ProviderFailure{4, clock.now + 60s}));

    // A success resets everything; two more failures leave it ready.
    provider_note_success(*t, "b");
    EXPECT_EQ(t->failure("b"), std::nullopt);
    provider_note_failure(*t, "b", network_error());
    provider_note_failure(*t, "b", network_error());
    EXPECT_EQ(t->failure("b"), (ProviderFailure{2, std::nullopt}));
    provider_note_success(*t, "b");

    // A 401 cools for 600 s at once; a later third non-lasting failure replaces that with
    // 60 s from then.
    provider_note_failure(*t, "b", http_error(401));
    EXPECT_EQ(t->failure("b"), (ProviderFailure{1, clock.now + 600s}));
    clock.now += 10s;
    provider_note_failure(*t, "b", network_error());
    // The second failure is below three, so it raises the count and leaves the end where the 401
    // put it, 600 s after that error and not after this one.
    EXPECT_EQ(t->failure("b"), (ProviderFailure{2, clock.now - 10s + 600s}));
    clock.now += 10s;
    provider_note_failure(*t, "b", network_error());
    // Measured from the 401, this failure comes at 20 s, so the end moves from 600 s to 20 + 60 =
    // 80 s. The newer cool-down wins even though it is shorter.
    EXPECT_EQ(t->failure("b"), (ProviderFailure{3, clock.now + 60s}));

    // The failure map is the translator's own: a new one starts healthy.
    const auto rebuilt =
        translator_new(catalogue(kChainCatalogue), routes_default(), KeyLookup{}, clock.options());
    EXPECT_EQ(rebuilt->failure("b"), std::nullopt);
    // Records are kept per id: everything reported for "b" has left "a" without one.
    EXPECT_EQ(t->failure("a"), std::nullopt);
}

TEST(ProviderCooldown, LastingErrorsCoolForTenMinutesFromTheFirst) {
    FakeClock clock;
    // The catalogue is empty, so failures are recorded for any id, listed or not. Each case uses
    // its own name as the id, which keeps every count at 1.
    const auto t = translator_new({}, routes_default(), KeyLookup{}, clock.options());
    struct Case {
        const char* name;
        ProviderError error;
        std::optional<MonotonicInstant> cooling;
    };
    const Case cases[] = {
        {"401", http_error(401), clock.now + 600s},
        {"no key", ProviderError{ProviderError::NoKey{"p", "P_KEY"}}, clock.now + 600s},
        {"unknown", ProviderError{ProviderError::UnknownProvider{"p"}}, clock.now + 600s},
        {"503", http_error(503), std::nullopt},
        {"network", network_error(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider_note_failure(*t, c.name, c.error);
        EXPECT_EQ(t->failure(c.name), (ProviderFailure{1, c.cooling}));
    }
}

TEST(EnvVarNonempty, SetValidAndNotBlank) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> result;
    };
    // The ideographic space U+3000 counts as blank just like ASCII white space, and a value that
    // is not valid UTF-8 is treated as unset. Spaces around real text are kept.
    const Case cases[] = {
        {std::nullopt, std::nullopt}, {"", std::nullopt}, {"  \t\n", std::nullopt},
        {"\u3000", std::nullopt},     {" k ", " k "},     {"key", "key"},
        {"bad\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv env("QUILLMAR_TEST_ENV_VALUE", c.value);
        EXPECT_EQ(env_var_nonempty("QUILLMAR_TEST_ENV_VALUE"), c.result)
            << c.value.value_or("<unset>");
    }
}

TEST(ProviderEndpoints, DefaultPerKindAndTheTranslatorsCopy) {
    const auto builtin = provider_endpoints_builtin();
    EXPECT_EQ(provider_endpoints(), builtin);
    struct Case {
        ProviderKind kind;
        std::string_view key;
        std::optional<std::string_view> address;
    };
    // The key matters for DeepL, where the ending ":fx" selects the free address. The compatible
    // and Hunyuan kinds share the OpenAI address, and the mock has none, so callers must handle an
    // empty result.
    const Case cases[] = {
        {ProviderKind::anthropic, "", builtin.anthropic},
        {ProviderKind::openai, "", builtin.openai},
        {ProviderKind::openai_compatible, "", builtin.openai},
        {ProviderKind::hunyuan_mt, "", builtin.openai},
        {ProviderKind::gemini, "", builtin.gemini},
        {ProviderKind::qwen_mt, "", builtin.qwen_mt},
        {ProviderKind::deepl, "abc", builtin.deepl},
        {ProviderKind::deepl, "abc:fx", builtin.deepl_free},
        {ProviderKind::google_translate, "", builtin.google_translate},
        {ProviderKind::mock, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_endpoint_default(builtin, c.kind, c.key), c.address)
            << static_cast<int>(c.kind);

    ProviderEndpoints local;
    local.anthropic = "http://127.0.0.1:1";
    // Replacing returns the previous set, which is what makes restoring possible. The set is
    // shared by the process, so leaving the local one in place would affect later tests.
    const auto earlier = provider_endpoints_replace(local);
    EXPECT_EQ(earlier, builtin);
    // Built while the local set is active; the checks after the reset show that the translator
    // copied the endpoints at construction, so a later replacement does not reach it.
    const auto t = translator_new({}, routes_default(), KeyLookup{});
    provider_endpoints_replace(earlier);
    EXPECT_EQ(t->endpoints().anthropic, "http://127.0.0.1:1");  // kept after the reset
    EXPECT_EQ(provider_endpoints(), builtin);
}

}  // namespace
}  // namespace quillmar

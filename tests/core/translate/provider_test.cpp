/*
 * Checks the provider catalogue from its JSON text to the rows shown for it: entries, routes,
 * error texts, prices, key slots and info rows. Tests of the shipped catalogue unset
 * QUILLMAR_DATA_DIR while they load it, so that an override on the machine cannot take its place,
 * and look up single entries by id. Tests of the reading and merging rules parse small JSON texts
 * of their own instead. The last test points the variable at a temporary directory and follows a
 * broken override, then a good one, through loading and logging.
 */
#include "quillmar/core/translate/provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar {
namespace {

using test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Loads the shipped catalogue with the variable unset for the length of this function. If loading
// fails, the failure is recorded and an empty file is returned, so the calling test goes on to its
// own checks.
ProviderFile shipped() {
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    auto file = load_provider_file();
    EXPECT_TRUE(file.has_value()) << file.error().text();
    return file ? *file : ProviderFile{};
}

// Finds an entry by id. The reference points into `file`, so the caller has to keep the file in a
// variable; a temporary would leave it dangling.
const ProviderConfig& entry(const ProviderFile& file, std::string_view id) {
    for (const auto& p : file.providers)
        if (p.id == id) return p;
    // An exception ends only the test that asked for the id, and GoogleTest reports its text.
    throw std::runtime_error("no entry " + std::string(id));
}

TEST(ProviderCatalogue, ShippedFileReadsWithItsEntriesAndRoutes) {
    const auto file = shipped();
    std::vector<std::string> ids;
    for (const auto& p : file.providers) ids.push_back(p.id);
    // This has to stop the test when it fails, because the next checks step six entries from the
    // start and four from the end.
    ASSERT_EQ(ids.size(), 38u);
    EXPECT_THAT(std::vector(ids.begin(), ids.begin() + 6),
                ElementsAre("mock", "haiku", "sonnet", "opus", "gpt-6-luna", "gpt-6-luna-fast"));
    EXPECT_THAT(std::vector(ids.end() - 4, ids.end()),
                ElementsAre("deepl", "deepl-next", "google-nmt", "local-qwen"));

    // The routes exist twice, in the shipped file and as defaults in code, and have to be changed
    // together. The next check pins the names themselves, so a change made in both places shows up
    // here too.
    EXPECT_EQ(file.routes, routes_default());
    EXPECT_EQ(
        file.routes,
        (Routes{"gpt-6-luna-fast", "gpt-6-luna-fast", "gpt-6-luna-fast", {}, "gemini-flash-lite"}));
    // Stops the test if the member is missing, since the next line dereferences it.
    ASSERT_TRUE(file.routes_cn.has_value());
    EXPECT_EQ(*file.routes_cn,
              (Routes{"deepseek-flash", "deepseek-flash", "deepseek-flash", {}, "qwen-plus"}));

    for (const auto& p : file.providers) {
        SCOPED_TRACE(p.id);
        EXPECT_FALSE(p.timeout_ms.has_value());
        // Every entry is offered, the keyless local server too.
        EXPECT_FALSE(p.enabled.has_value());
        EXPECT_TRUE(p.label && p.tier);
    }
    for (const auto* id : {"mock", "deepl", "deepl-next", "google-nmt"})
        EXPECT_EQ(entry(file, id).max_tokens, 300u) << id;
    EXPECT_EQ(entry(file, "opus").max_tokens, 2000u);

    // This entry has no secret and no base_url, so its key slot and address follow from its kind.
    // The next entry, glm-4.7-flash, sets both itself.
    const auto& sonnet = entry(file, "sonnet");
    EXPECT_EQ(sonnet.kind, ProviderKind::anthropic);
    EXPECT_EQ(sonnet.model, "claude-sonnet-5-5");
    EXPECT_EQ(sonnet.api_key_env, "ANTHROPIC_API_KEY");
    EXPECT_FALSE(sonnet.secret.has_value());
    EXPECT_FALSE(sonnet.base_url.has_value());
    // Both sides are parsed JSON, so the order of members in the file does not matter.
    EXPECT_EQ(sonnet.extra,
              nlohmann::json::parse(
                  R"({"thinking":{"type":"between_tools"},"output_config":{"effort":"low"}})"));
    // The four prices are input, output, cache read and cache write.
    EXPECT_EQ(sonnet.price, (Price{2.0, 10.0, 0.2, 2.5}));

    const auto& glm = entry(file, "glm-4.7-flash");
    EXPECT_EQ(glm.kind, ProviderKind::openai_compatible);
    EXPECT_EQ(glm.secret, "openrouter");
    // Prices for the cache that the file does not give stay unset and do not become 0.
    // price_cache_read and price_cache_write work out a value for them when one is needed.
    EXPECT_EQ(glm.price, (Price{0.0605, 0.40, std::nullopt, std::nullopt}));
    EXPECT_TRUE(glm.base_url && glm.base_url->ends_with("/api/v1"));
    // An entry without `extra` holds a JSON null and not an empty object.
    EXPECT_TRUE(entry(file, "qwen-mt-plus").extra.is_null());
    EXPECT_EQ(entry(file, "hy-mt2-7b").kind, ProviderKind::hunyuan_mt);
    EXPECT_EQ(entry(file, "google-nmt").kind, ProviderKind::google_translate);
    EXPECT_EQ(entry(file, "local-qwen").base_url, "http://127.0.0.1:11434/v1");
}

TEST(ProviderCatalogue, ReadingRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* error;  // nullptr: reads
    };
    // The expected texts are searched for inside the message, so most cases give only the part
    // that matters. Where a position is given, it is where the reader noticed the fault: column 56
    // is the brace that closes `routes`, since only there is it certain that trashtalk is missing,
    // and column 39 is the closing quote of "OpenAI". Leaving `routes` out is allowed, but setting
    // it to null is an error.
    const Case cases[] = {
        {"root with only providers", R"({"providers":[]})", nullptr},
        {"routes without backups and fallback",
         R"({"providers":[],"routes":{"incoming":"a","outgoing":"b","trashtalk":"c"}})", nullptr},
        {"routes without trashtalk", R"({"providers":[],"routes":{"incoming":"a","outgoing":"b"}})",
         "missing field `trashtalk` at line 1 column 56"},
        {"kind in another case", R"({"providers":[{"id":"a","kind":"OpenAI","model":"m"}]})",
         "unknown variant `OpenAI`, expected one of `anthropic`, `openai`, "
         "`openai_compatible`, `gemini`, `qwen_mt`, `hunyuan_mt`, `deepl`, `google_translate`, "
         "`mock` "
         "at line 1 column 39"},
        {"entry without model", R"({"providers":[{"id":"a","kind":"mock"}]})",
         "missing field `model`"},
        {"price without output",
         R"({"providers":[{"id":"a","kind":"mock","model":"m","price":{"input":1}}]})",
         "missing field `output`"},
        {"field twice", R"({"providers":[{"id":"a","id":"b","kind":"mock","model":"m"}]})",
         "duplicate field `id`"},
        {"wrong type", R"({"providers":[{"id":"a","kind":"mock","model":"m","max_tokens":"9"}]})",
         "invalid type: string \"9\", expected u32"},
        {"missing providers", R"({"routes_cn":null})", "missing field `providers`"},
        {"null routes", R"({"providers":[],"routes":null})",
         "invalid type: null, expected struct Routes"},
        {"trailing characters", R"({"providers":[]} x)", "trailing characters"},
        {"byte-order mark", "\xEF\xBB\xBF{\"providers\":[]}", "at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = provider_file_from_json(c.text);
        if (!c.error) {
            EXPECT_TRUE(file.has_value()) << file.error().text();
            continue;
        }
        // Reading the error of a file that parsed would be undefined, so the test stops here if a
        // bad text was accepted.
        ASSERT_FALSE(file.has_value());
        EXPECT_THAT(file.error().text(), HasSubstr(c.error));
    }

    // Without `routes` the defaults from code are used, while routes_cn stays unset.
    const auto bare = provider_file_from_json(R"({"providers":[]})");
    EXPECT_EQ(bare->routes, routes_default());
    EXPECT_FALSE(bare->routes_cn.has_value());
    // Routes that are given are not filled up from the defaults: the two optional fields stay
    // empty.
    const auto partial = provider_file_from_json(
        R"({"providers":[],"routes":{"incoming":"a","outgoing":"b","trashtalk":"c"}})");
    EXPECT_EQ(partial->routes, (Routes{"a", "b", "c", {}, std::nullopt}));

    // Unknown members are skipped at every level, whatever they hold.
    const auto commented = provider_file_from_json(
        std::string(R"({"_comment":"x","providers":[)") +
        R"({"id":"a","_note":{"deep":[1,2]},"kind":"mock","model":"m","price":{"input":1,"output":2,"x":null}}],)" +
        R"("routes":{"incoming":"a","outgoing":"a","trashtalk":"a","why":[]}})");
    ASSERT_TRUE(commented.has_value()) << commented.error().text();
    // The unknown "x" inside the price is skipped, and both cache prices stay unset.
    EXPECT_EQ(commented->providers.at(0).price, (Price{1, 2, std::nullopt, std::nullopt}));
}

TEST(ProviderCatalogue, CostOfOneAnswer) {
    const auto file = shipped();
    const auto& haiku = *entry(file, "haiku").price;
    // Prices are per million tokens. Haiku costs 1.0 for input and 5.0 for output, so 1000 and 100
    // tokens give 0.001 + 0.0005 = 0.0015.
    EXPECT_NEAR(price_cost(haiku, 1000, 100), 0.0015, 1e-12);
    // The last two arguments are cache reads and cache writes. A million of each costs exactly
    // their prices, 0.1 and 1.25.
    EXPECT_NEAR(price_cost(haiku, 0, 0, 1'000'000, 1'000'000), 0.1 + 1.25, 1e-12);

    // Cache prices that are not set are worked out from the input price: a tenth of it for reads
    // (2.0 gives 0.2) and one and a quarter times it for writes (2.5). Half a million reads then
    // cost 0.1.
    const Price no_cache_prices{2.0, 8.0, std::nullopt, std::nullopt};
    EXPECT_DOUBLE_EQ(price_cache_read(no_cache_prices), 0.2);
    EXPECT_DOUBLE_EQ(price_cache_write(no_cache_prices), 2.5);
    EXPECT_NEAR(price_cost(no_cache_prices, 0, 0, 500'000, 0), 0.1, 1e-12);
}

TEST(ProviderCatalogue, KeySlotsOfTheShippedCatalogue) {
    // key_slots() loads the catalogue itself, so the variable has to stay unset for the whole
    // test.
    ScopedEnv env("QUILLMAR_DATA_DIR", std::nullopt);
    const auto slots = key_slots();
    std::vector<std::string> names;
    for (const auto& s : slots) names.push_back(s.name);
    // The mock entry and the keyless local server have no slot, so neither appears here. The
    // checks by index below rely on this order.
    EXPECT_THAT(names, ElementsAre("anthropic", "openai", "gemini", "deepseek", "qwen",
                                   "openrouter", "groq", "cerebras", "deepl", "google_cloud"));
    const auto& qwen = slots.at(4);
    EXPECT_EQ(qwen.env, "DASHSCOPE_API_KEY");
    EXPECT_THAT(
        qwen.providers,
        ElementsAre("Qwen3.8 Flash", "Qwen3.7 Flash (cheapest)", "Qwen Turbo", "Qwen3.7 Plus",
                    "Qwen3.8 Max", "Qwen-MT Flash (translation model)",
                    "Qwen-MT Lite (translation model)", "Qwen-MT Plus (translation model)"));
    EXPECT_EQ(slots.at(9).env, "GOOGLE_CLOUD_API_KEY");
    EXPECT_THAT(slots.at(8).providers,
                ElementsAre("DeepL (classic, low latency)", "DeepL (next-gen quality model)"));
    for (const auto& s : slots) EXPECT_FALSE(s.has);
    // The raw string needs the delimiter x because the label ends in a bracket followed by a
    // quote, which would close a plain raw string too early.
    EXPECT_EQ(
        json::to_json(slots.at(6)),
        R"x({"name":"groq","has":false,"env":"GROQ_API_KEY","providers":["gpt-oss-120b on Groq (fastest hardware)"]})x");
}

TEST(ProviderCatalogue, KeySlotRowsMergeEntriesOfOneSlot) {
    // The entries cover the merging rules. The first three share a slot: "ma" stands in for the
    // missing label, "B" is listed once although two entries have it, and the variable comes from
    // the first entry that names one, so B_KEY stays and OTHER is ignored. "local" names no secret
    // and no variable and gets no slot, "hy" takes the slot name of its kind, and the mock gets
    // none even with a secret.
    const auto file = provider_file_from_json(R"({"providers":[
        {"id":"a","kind":"openai_compatible","model":"ma","secret":"shared"},
        {"id":"b","kind":"openai_compatible","model":"mb","label":"B","secret":"shared","api_key_env":"B_KEY"},
        {"id":"b2","kind":"hunyuan_mt","model":"mb","label":"B","secret":"shared","api_key_env":"OTHER"},
        {"id":"local","kind":"openai_compatible","model":"x"},
        {"id":"hy","kind":"hunyuan_mt","model":"h","api_key_env":"HY"},
        {"id":"m","kind":"mock","model":"mock","secret":"mock"}]})");
    ASSERT_TRUE(file.has_value()) << file.error().text();
    const auto slots = key_slots_of(*file);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0], (KeySlot{"shared", false, "B_KEY", {"ma", "B"}}));
    EXPECT_EQ(slots[1], (KeySlot{"hunyuan", false, "HY", {"h"}}));
}

TEST(ProviderCatalogue, ProviderInfoRows) {
    const auto file = shipped();
    // A missing key makes has_key false but leaves the entry enabled, so the two flags have to be
    // read separately.
    const auto info = provider_info(Provider{entry(file, "haiku"), std::nullopt});
    EXPECT_EQ(
        json::to_json(info),
        R"({"id":"haiku","label":"Claude Haiku 4.5","model":"claude-haiku-4-5","kind":"anthropic","tier":"fast",)"
        R"("has_key":false,"enabled":true,"price":{"input":1.0,"output":5.0,"cache_read":0.1,"cache_write":1.25}})");
    EXPECT_TRUE(provider_info(Provider{entry(file, "haiku"), "sk-test"}).has_key);

    struct Case {
        const char* id;
        const char* kind;
        bool has_key;
        bool enabled;
    };
    // The kinds in these rows are written without underscores, unlike in the catalogue:
    // openai_compatible becomes "openaicompatible". The mock and the local server need no key, so
    // they report has_key as true without one.
    for (const auto& c :
         {Case{"mock", "mock", true, true}, Case{"local-qwen", "openaicompatible", true, true},
          Case{"qwen-mt-flash", "qwenmt", false, true}, Case{"hy-mt2-7b", "hunyuanmt", false, true},
          Case{"google-nmt", "googletranslate", false, true},
          Case{"gemini-pro", "gemini", false, true}}) {
        SCOPED_TRACE(c.id);
        const auto row = provider_info(Provider{entry(file, c.id), std::nullopt});
        EXPECT_EQ(row.kind, c.kind);
        EXPECT_EQ(row.has_key, c.has_key);
        EXPECT_EQ(row.enabled, c.enabled);
    }

    // With no label the model name is shown. Tier and price are written as null and not left out.
    ProviderConfig bare{.id = "x", .kind = ProviderKind::openai, .model = "model-x"};
    EXPECT_EQ(
        json::to_json(provider_info(Provider{bare, std::nullopt})),
        R"({"id":"x","label":"model-x","model":"model-x","kind":"openai","tier":null,"has_key":false,"enabled":true,"price":null})");
    // JSON has no way to write infinity, so such a price comes out as null while the other numbers
    // are kept.
    bare.price = Price{std::numeric_limits<double>::infinity(), 1, std::nullopt, std::nullopt};
    EXPECT_THAT(
        json::to_json(provider_info(Provider{bare, std::nullopt})),
        HasSubstr(R"("price":{"input":null,"output":1.0,"cache_read":null,"cache_write":null})"));
}

TEST(ProviderCatalogue, OverrideThatDoesNotParseGivesOneWarningAndTheBuiltInCatalogue) {
    test::TempDir dir;
    // From here on the loader looks for providers.json in the temporary directory.
    ScopedEnv env("QUILLMAR_DATA_DIR", dir.path().string());
    {
        // The inner block closes the stream, so the whole text is on disk before the file is read.
        std::ofstream out(dir.path() / "providers.json", std::ios::binary);
        out << "{\n  \"providers\": [\n    {\"id\": \"a\", \"kind\": \"OpenAI\", \"model\": "
               "\"m\"}\n  ]\n}\n";
    }
    test::LogCapture logs;
    // The failure comes back as a value here. Together with the next call it may leave only one
    // warning in the log.
    EXPECT_FALSE(load_provider_file().has_value());
    const auto file = provider_file_or_builtin();
    EXPECT_EQ(file.providers.size(), 38u);
    const auto events = logs.events();
    // Stops the test unless there is exactly one event, since the checks below read events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_THAT(events[0].message,
                ::testing::StartsWith("invalid providers JSON: unknown variant `OpenAI`"));
    // The override is spread over several lines so that the line number can be checked: the bad
    // kind stands on the third.
    EXPECT_THAT(events[0].message, HasSubstr(" at line 3 column "));

    // A good override is used as it is.
    {
        std::ofstream out(dir.path() / "providers.json", std::ios::binary | std::ios::trunc);
        out << R"({"providers":[{"id":"only","kind":"mock","model":"mock"}]})";
    }
    // The new content counts at once, so the file is read again on each call and not kept from the
    // first.
    EXPECT_EQ(provider_file_or_builtin().providers.size(), 1u);
    // The only entry is a mock, which needs no key, so there are no slots. A good override adds no
    // warning either.
    EXPECT_EQ(key_slots().size(), 0u);
    EXPECT_EQ(logs.events().size(), 1u);
}

}  // namespace
}  // namespace quillmar

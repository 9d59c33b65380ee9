// The translator built from the settings, the credential store (a real keyring on a private
// session bus) and the environment, and its rebuild.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "keyring.hpp"
#include "log_capture.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/desktop/config.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using ::testing::ElementsAre;

[[maybe_unused]] const auto* const keyring = test::KeyringEnvironment::add();

// Every variable the shipped catalogue reads keys from, and the overrides, unset for the
// test's lifetime; the test sets its own on top.
class CleanEnvironment {
  public:
    CleanEnvironment() {
        for (const char* name : {"QUILLMAR_PROVIDER", "QUILLMAR_DATA_DIR", "QUILLMAR_GATEWAY_URL"})
            unset(name);
        const auto file = load_provider_file();
        for (const auto& p : file->providers)
            if (p.api_key_env) unset(*p.api_key_env);
    }

  private:
    void unset(const std::string& name) {
        vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Stores entries for one test and removes them afterwards.
class StoredEntries {
  public:
    StoredEntries(std::initializer_list<std::pair<std::string, std::string>> entries) {
        for (const auto& [name, value] : entries) {
            EXPECT_TRUE(win::credential_set(name, value)) << name;
            names_.push_back(name);
        }
    }
    ~StoredEntries() {
        for (const auto& name : names_) (void)win::credential_delete(name);
    }

  private:
    std::vector<std::string> names_;
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string provider_rows(const Translator& translator) {
    std::string out = "[\n";
    const auto providers = translator_provider_infos(translator);
    for (std::size_t i = 0; i < providers.size(); ++i) {
        out += "  " + json::to_json(provider_info(*providers[i]));
        out += i + 1 < providers.size() ? ",\n" : "\n";
    }
    return out + "]\n";
}

TEST(TranslatorFromConfig, ShippedCatalogueWithStoredAndEnvironmentKeysMatchesTheGoldenRows) {
    CleanEnvironment clean;
    StoredEntries stored{{"anthropic", "sk-ant-stored"},
                         {"gemini", "g-stored"},
                         {"deepseek_base_url", "http://127.0.0.1:9/v1"}};
    ScopedEnv gemini("GEMINI_API_KEY", "g-env");
    ScopedEnv dashscope("DASHSCOPE_API_KEY", " dash ");
    ScopedEnv groq("GROQ_API_KEY", " \t ");
    ScopedEnv deepl("DEEPL_AUTH_KEY", "d-env:fx");

    const auto translator = translator_from_config(app_config_default());
    EXPECT_EQ(provider_rows(*translator),
              read_file(fs::path(QUILLMAR_FIXTURES_DIR) / "translate" / "provider_infos.json"));

    // The store before the environment; the environment untrimmed; the slot's base URL.
    EXPECT_EQ(translator->provider("gemini-flash-lite")->key, "g-stored");
    EXPECT_EQ(translator->provider("qwen-flash")->key, " dash ");
    EXPECT_EQ(translator->provider("deepseek-flash")->config.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(translator->provider("deepseek-pro")->config.base_url, "http://127.0.0.1:9/v1");
    EXPECT_EQ(translator->provider("deepseek-flash")->key, std::nullopt);
}

TEST(ApiKeyLookup, StoreFirstThenTheEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> env;
        std::optional<std::string> key;
        std::optional<std::string> env_key;  // env_key_lookup, which never asks the store
    };
    const Case cases[] = {
        {"store wins", " stored\n", "env", " stored\n", "env"},
        {"environment untrimmed", std::nullopt, " env ", " env ", " env "},
        {"blank environment", std::nullopt, "   ", std::nullopt, std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("QUILLMAR_TEST_SLOT", c.env);
        if (c.stored) ASSERT_TRUE(win::credential_set("QUILLMAR_TEST_SLOT", *c.stored));
        EXPECT_EQ(api_key_lookup("QUILLMAR_TEST_SLOT"), c.key);
        EXPECT_EQ(env_key_lookup("QUILLMAR_TEST_SLOT"), c.env_key);
        if (c.stored) ASSERT_TRUE(win::credential_delete("QUILLMAR_TEST_SLOT"));
    }
}

TEST(RoutesFromConfig, ProviderOverrideCases) {
    CleanEnvironment clean;
    AppConfig config = app_config_default();
    config.translation.incoming = "in";
    config.translation.outgoing = "out";
    config.translation.trashtalk = "tt";
    config.translation.fallback = "fb";
    const Routes from_settings{"in", "out", "tt", {}, "fb"};
    struct Case {
        const char* name;
        std::optional<std::string> value;
        Routes routes;
        bool gateway;
        std::optional<std::string> gateway_url = "http://127.0.0.1:9";
    };
    const Case cases[] = {
        {"set", "anthropic", Routes{"anthropic", "anthropic", "anthropic", {}, std::nullopt},
         false},
        {"with spaces", " anthropic ",
         Routes{" anthropic ", " anthropic ", " anthropic ", {}, std::nullopt}, false},
        {"blank", " \t ", from_settings, true},
        {"empty", "", from_settings, true},
        {"not UTF-8", "anthropic\xff", from_settings, true},
        {"unset", std::nullopt, from_settings, true},
        // No gateway named by the build or the environment: the settings' routes, direct.
        {"no gateway", std::nullopt, from_settings, false, std::nullopt},
        {"blank gateway", std::nullopt, from_settings, false, " // "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv provider("QUILLMAR_PROVIDER", c.value);
        ScopedEnv gateway("QUILLMAR_GATEWAY_URL", c.gateway_url);
        EXPECT_EQ(routes_from_config(config), c.routes);
        const auto translator = translator_from_config(config);
        EXPECT_EQ(translator->routes(), c.routes);
        EXPECT_EQ(translator->gateway() != nullptr, c.gateway);
        EXPECT_EQ(translator->catalogue_order().size(), 38u);
    }
}

// Whether a start could translate anything: through the gateway always; directly only when
// the incoming provider, or the fallback, is known and keyed (or needs no key).
TEST(TranslatorCanTranslate, GatewayOrAKeyedIncomingOrFallbackProvider) {
    CleanEnvironment clean;
    StoredEntries stored{{"deepl", "d-stored"}};
    struct Case {
        const char* name;
        std::optional<std::string> gateway, override_;
        std::string incoming;
        std::optional<std::string> fallback;
        bool can;
    };
    const Case cases[] = {
        {"gateway, no keys", "http://127.0.0.1:9", std::nullopt, "gpt-6-luna-fast", std::nullopt,
         true},
        {"no key anywhere", std::nullopt, std::nullopt, "gpt-6-luna-fast", "gemini-flash-lite",
         false},
        {"stored key", std::nullopt, std::nullopt, "deepl", std::nullopt, true},
        {"keyed fallback", std::nullopt, std::nullopt, "gpt-6-luna-fast", "deepl-next", true},
        {"local server, no key needed", std::nullopt, std::nullopt, "local-qwen", std::nullopt,
         true},
        {"unknown provider", std::nullopt, std::nullopt, "nope", std::nullopt, false},
        {"override without a key", "http://127.0.0.1:9", "haiku", "deepl", "deepl", false},
        {"override needing none", std::nullopt, "mock", "nope", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv gateway("QUILLMAR_GATEWAY_URL", c.gateway);
        ScopedEnv provider("QUILLMAR_PROVIDER", c.override_);
        AppConfig config = app_config_default();
        config.translation.incoming = c.incoming;
        config.translation.fallback = c.fallback;
        EXPECT_EQ(translator_can_translate(*translator_from_config(config)), c.can);
    }
}

TEST(RoutesFromConfig, BackupsComeFromTheCatalogueAndABrokenOverrideFallsBackToTheBuiltIn) {
    CleanEnvironment clean;
    test::TempDir dir("quillmar-catalogue");
    ScopedEnv data("QUILLMAR_DATA_DIR", dir.path().string());
    std::ofstream(dir.path() / "providers.json")
        << R"({"providers":[{"id":"x","kind":"openai","model":"x"}],)"
           R"("routes":{"incoming":"x","outgoing":"x","trashtalk":"x","fallback":null,"backups":["x","y"]}})";
    const auto translator = translator_from_config(app_config_default());
    EXPECT_THAT(translator->catalogue_order(), ElementsAre("x"));
    EXPECT_THAT(translator->routes().backups, ElementsAre("x", "y"));
    EXPECT_EQ(translator->routes().incoming, app_config_default().translation.incoming);

    std::ofstream(dir.path() / "providers.json") << R"({"providers":[{"id":"x"}]})";
    test::LogCapture log;
    const auto builtin = translator_from_config(app_config_default());
    EXPECT_EQ(builtin->catalogue_order().size(), 38u);
    EXPECT_EQ(log.find(spdlog::level::warn, "invalid providers JSON").size(), 1u);
}

TEST(TranslatorRebuild, TwoQuickRebuildsKeepTheSecondAndStartTwoWarmUps) {
    CleanEnvironment clean;
    test::TempDir dir("quillmar-rebuild");
    const auto state = app_state_new(nullptr, dir.path());
    // Start-up's translator takes no stored key.
    StoredEntries stored{{"anthropic", "sk-ant-stored"}};
    EXPECT_EQ(translator_current(*state)->provider("haiku")->key, std::nullopt);

    boost::asio::io_context runtime;  // run only once both rebuilds returned
    *state->task_executor.lock() = runtime.get_executor();

    const std::weak_ptr<Translator> startup = translator_current(*state);
    translator_rebuild(*state);
    const std::weak_ptr<Translator> first = translator_current(*state);
    state->config.lock()->translation.incoming = "second";
    translator_rebuild(*state);
    const std::shared_ptr<Translator> second = translator_current(*state);

    EXPECT_TRUE(startup.expired());
    EXPECT_NE(first.lock(), second);
    EXPECT_EQ(second->routes().incoming, "second");
    EXPECT_EQ(second->provider("haiku")->key, "sk-ant-stored");
    // Each waiting warm-up holds its own translator: the first one lives on in its task.
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(second.use_count(), 3);  // the state, this test, its warm-up

    runtime.run();
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(second.use_count(), 2);
    EXPECT_EQ(translator_current(*state), second);
}

TEST(TranslatorRebuild, WithoutARuntimeOnlySwaps) {
    CleanEnvironment clean;
    test::TempDir dir("quillmar-rebuild");
    const auto state = app_state_new(nullptr, dir.path());
    const auto before = translator_current(*state);
    translator_rebuild(*state);
    EXPECT_NE(translator_current(*state), before);
    EXPECT_EQ(translator_current(*state).use_count(), 2);
}

// A gateway that takes the ping and never answers, and one that refuses the connection: the
// warm-up ends by the gateway client's own time-out, tells the player nothing and logs
// nothing at INFO or above.
TEST(TranslatorWarmUpTask, AnUnreachableGatewayEndsQuietly) {
    test::TempDir dir("quillmar-warm-up");
    const auto state = app_state_new(nullptr, dir.path());
    auto events = state->events.subscribe();
    test::LogCapture logs;
    test::FakeHttpServer silent;
    silent.set_handler([](const test::FakeRequest&) { return test::FakeResponse::never(); });
    const std::string closed = fmt::format("http://127.0.0.1:{}", test::closed_loopback_port());
    for (const std::string& url : {silent.url(), closed}) {
        SCOPED_TRACE(url);
        auto translator = translator_new(
            {}, routes_default(), [](std::string_view) { return std::optional<std::string>{}; });
        translator->set_gateway(gateway_client_new(url, "tok", "0.1.0"));
        const auto start = std::chrono::steady_clock::now();
        test::run_async(translator_warm_up_task(std::move(translator)));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    EXPECT_EQ(silent.request_count(), 1u);
    EXPECT_EQ(events.try_recv(), std::nullopt);
    for (const auto& event : logs.events())
        EXPECT_LT(event.level, spdlog::level::info) << event.target << ": " << event.message;
}

}  // namespace
}  // namespace quillmar::desktop

// The translator warm-up against servers on 127.0.0.1: which addresses it contacts for which
// routes, and that a provider reached through its own address never leads to the default one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/endpoints.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/core/translate/translate.hpp"

namespace quillmar {
namespace {

using test::FakeHttpServer;
using test::FakeResponse;
using test::run_async;
using ::testing::ElementsAre;

// Every kind's default address on one server standing in for the public hosts.
class DefaultsOnLoopback {
  public:
    // Gives each kind its own path on the one server, so the request target tells which default
    // was used. A translator copies the endpoints when it is built, so this object has to exist
    // before translator_new is called.
    explicit DefaultsOnLoopback(const std::string& url) {
        earlier_ = provider_endpoints_replace(ProviderEndpoints{
            .anthropic = url + "/anthropic",
            .openai = url + "/openai",
            .gemini = url + "/gemini",
            .qwen_mt = url + "/qwen",
            .deepl = url + "/deepl",
            .deepl_free = url + "/deepl-free",
            .google_translate = url + "/google",
        });
    }
    // Puts the previous endpoints back even when a test leaves early, since they are shared by the
    // whole process.
    ~DefaultsOnLoopback() { provider_endpoints_replace(earlier_); }

  private:
    ProviderEndpoints earlier_;
};

// With no base_url the address comes from the key lookup or the kind's default; with no secret the
// entry uses its usual key slot.
ProviderConfig entry(std::string id, ProviderKind kind, std::optional<std::string> base_url = {},
                     std::optional<std::string> secret = {}) {
    ProviderConfig c;
    c.id = std::move(id);
    c.kind = kind;
    c.model = "m";
    c.base_url = std::move(base_url);
    c.secret = std::move(secret);
    return c;
}

// A HEAD answer: status and headers only.
void answer_empty(FakeHttpServer& server) {
    server.set_handler([](const test::FakeRequest&) { return FakeResponse::text(200, ""); });
}

// "METHOD target" of every request a server read.
std::vector<std::string> seen(const FakeHttpServer& server) {
    // Kept in the order the server recorded them, which the tests below compare exactly.
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

TEST(TranslatorWarmUp, ContactsEachRouteProviderWhereItsCallsGo) {
    FakeHttpServer defaults;
    FakeHttpServer own;
    answer_empty(defaults);
    answer_empty(own);
    const DefaultsOnLoopback redirect(defaults.url());
    // The DeepL key ends in ":fx", so an entry without its own address goes to the free default.
    // The Google address is given here rather than in the catalogue, to cover the second way of
    // setting one.
    const std::map<std::string, std::string> store = {
        {"deepl", "key:fx"},
        {"google_cloud", "g-key"},
        {"google_cloud_base_url", own.url() + "/google-proxy"},
        {"openai", "o-key"},
        {"qwen", "q-key"},
    };
    // "a" and "b" name no key variable and can be called without a key, while "claude" needs one
    // that the store lacks. The slash at the end of "/b/" is dropped before the request, which is
    // expected as "HEAD /b".
    const std::vector<ProviderConfig> catalogue = {
        entry("a", ProviderKind::openai_compatible, own.url() + "/a"),
        entry("b", ProviderKind::openai_compatible, own.url() + "/b/"),
        entry("deepl", ProviderKind::deepl, own.url() + "/deepl-proxy"),
        entry("google", ProviderKind::google_translate, std::nullopt, "google_cloud"),
        entry("claude", ProviderKind::anthropic),  // no key: never called
        entry("mock", ProviderKind::mock),
        entry("gpt", ProviderKind::openai),
        entry("deepl-free", ProviderKind::deepl),
        entry("qwen-mt", ProviderKind::qwen_mt),
    };
    const auto lookup = [&store](std::string_view name) -> std::optional<std::string> {
        const auto it = store.find(std::string(name));
        if (it == store.end()) return std::nullopt;
        return it->second;
    };
    struct Case {
        const char* name;
        Routes routes;
        std::vector<std::string> own;       // requests at the providers' own addresses
        std::vector<std::string> defaults;  // requests at the default addresses
    };
    // Contact follows the three routes in order; the fallback and backups are left out, as the
    // first row shows with "b". Equal routes merge only when next to each other: a, a, a gives one
    // request, but a, b, a gives three. The mock and ids outside the catalogue lead to no request.
    const std::vector<Case> cases = {
        {"one provider everywhere", {"a", "a", "a", {"b"}, "b"}, {"HEAD /a"}, {}},
        {"only neighbours merge", {"a", "b", "a", {}, {}}, {"HEAD /a", "HEAD /b", "HEAD /a"}, {}},
        {"mock and unknown ids", {"mock", "nowhere", "mock", {}, {}}, {}, {}},
        {"own addresses of the machine-translation kinds, no keyless call",
         {"deepl", "google", "claude", {}, {}},
         {"HEAD /deepl-proxy", "HEAD /google-proxy"},
         {}},
        {"defaults where nothing else is set",
         {"gpt", "deepl-free", "qwen-mt", {}, {}},
         {},
         {"HEAD /openai", "HEAD /deepl-free", "HEAD /qwen"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both servers live through all cases and keep their request lists, so each case remembers
        // the length beforehand and compares just what was added.
        const std::size_t own_before = own.request_count();
        const std::size_t defaults_before = defaults.request_count();
        // Runs the warm-up before the lists are read, with a new translator per case, so nothing
        // is carried over from the routes before.
        run_async(translator_warm_up(translator_new(catalogue, c.routes, lookup)));
        auto own_seen = seen(own);
        auto defaults_seen = seen(defaults);
        EXPECT_EQ(std::vector(own_seen.begin() + own_before, own_seen.end()), c.own);
        EXPECT_EQ(std::vector(defaults_seen.begin() + defaults_before, defaults_seen.end()),
                  c.defaults);
    }
}

// Every provider on the routes has its own local address: the defaults see no connection
// at all, whichever kinds they are. Through the gateway only the gateway is contacted.
TEST(TranslatorWarmUp, ConnectsNowhereElse) {
    FakeHttpServer defaults;
    FakeHttpServer own;
    answer_empty(defaults);
    answer_empty(own);
    const DefaultsOnLoopback redirect(defaults.url());
    const std::vector<ProviderConfig> catalogue = {
        entry("claude", ProviderKind::anthropic, own.url() + "/claude"),
        entry("gemini", ProviderKind::gemini, own.url() + "/gemini"),
        entry("qwen-mt", ProviderKind::qwen_mt),
    };
    // The order of the tests matters: without the second line, a request for another "_base_url"
    // would get a "key-of-" text back and use it as an address.
    const auto lookup = [&own](std::string_view name) -> std::optional<std::string> {
        if (name == "qwen_base_url") return own.url() + "/qwen-region";
        if (name.ends_with("_base_url")) return std::nullopt;
        return "key-of-" + std::string(name);
    };
    run_async(translator_warm_up(
        translator_new(catalogue, {"claude", "gemini", "qwen-mt", {}, {}}, lookup)));
    EXPECT_THAT(seen(own), ElementsAre("HEAD /claude", "HEAD /gemini", "HEAD /qwen-region"));
    // Counts connections rather than requests, so a connection opened to a default address and
    // never used would be noticed too.
    EXPECT_EQ(defaults.connections(), 0u);

    FakeHttpServer gateway;
    gateway.set_handler([](const test::FakeRequest&) { return FakeResponse::json(200, "{}"); });
    auto cloud = translator_new(catalogue, {"claude", "gemini", "qwen-mt", {}, {}}, lookup);
    // Set before the warm-up, the gateway takes the place of the providers: a single ping goes out
    // although the three routes have reachable addresses of their own.
    cloud->set_gateway(gateway_client_new(gateway.url(), std::nullopt, "0.1.0"));
    run_async(translator_warm_up(cloud));
    EXPECT_THAT(seen(gateway), ElementsAre("GET /v1/ping"));
    // Still the three requests of the first warm-up, so the gateway run added none to the
    // providers' server.
    EXPECT_EQ(own.request_count(), 3u);
    EXPECT_EQ(defaults.connections(), 0u);
}

}  // namespace
}  // namespace quillmar

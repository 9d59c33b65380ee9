// The Qwen region probe against three regional endpoints on 127.0.0.1 and a private keyring.
#include "quillmar/desktop/commands/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "keyring.hpp"
#include "quillmar/core/translate/endpoints.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

[[maybe_unused]] const auto* const keyring = test::KeyringEnvironment::add();

constexpr const char* kSingapore = "新加坡（国际版）";
constexpr const char* kVirginia = "美国（弗吉尼亚）";
constexpr const char* kBeijing = "中国（北京）";

// Three regions on one loopback server (a path prefix each), answering by a table of
// "METHOD target" → status; anything else 404.
class QwenProbe : public ::testing::Test {
  protected:
    QwenProbe() {
        server.set_handler([this](const FakeRequest& r) {
            const auto it = statuses.find(r.method + " " + r.target);
            return FakeResponse::json(it == statuses.end() ? 404 : it->second, "{}");
        });
        earlier = qwen_regions_replace(
            {{kSingapore, base("sg")}, {kVirginia, base("us")}, {kBeijing, base("cn")}});
    }
    ~QwenProbe() override {
        qwen_regions_replace(earlier);
        (void)win::credential_delete("qwen");
        (void)win::credential_delete("qwen_base_url");
    }

    std::string base(std::string_view region) const {
        return server.url() + "/" + std::string(region) + "/compatible-mode/v1";
    }
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
    // Runs a probe of `key` with `stored` as the key in the credential store; the toasts.
    std::vector<event::Toast> probe(const std::string& key, const std::string& stored) {
        EXPECT_TRUE(win::credential_set("qwen", stored));
        auto receiver = state->events.subscribe();
        test::run_async(qwen_region_probe(state, key));
        std::vector<event::Toast> toasts;
        while (auto got = receiver.try_recv())
            if (const auto* e = std::get_if<AppEvent>(&*got))
                if (const auto* toast = std::get_if<event::Toast>(e)) toasts.push_back(*toast);
        return toasts;
    }

    FakeHttpServer server;
    std::map<std::string, unsigned> statuses;
    std::vector<QwenRegion> earlier;
    test::TempDir data{"quillmar-keys"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, data.path());
};

TEST_F(QwenProbe, TheFirstRegionAcceptingOnItsModelListIsStored) {
    EXPECT_EQ(qwen_regions_builtin().front().base_url, provider_endpoints_builtin().qwen_mt);
    statuses["GET /sg/compatible-mode/v1/models"] = 200;
    const auto before = translator_current(*state);
    const auto toasts = probe("sk-qwen-1", "sk-qwen-1");
    EXPECT_THAT(seen(), ElementsAre("GET /sg/compatible-mode/v1/models"));
    EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer sk-qwen-1");
    EXPECT_EQ(win::credential_get("qwen_base_url"), base("sg"));
    EXPECT_NE(translator_current(*state), before);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].level, "info");
    EXPECT_EQ(toasts[0].message, "Qwen 密钥属于新加坡（国际版）区域，已自动设置");
}

// An undecided model list leads to the one-token chat request, whose status decides; a
// refusal goes straight to the next region; a region out of reach is listed with the
// client's text.
TEST_F(QwenProbe, EachRegionsFailureIsListedInOrder) {
    const std::uint16_t closed = test::closed_loopback_port();
    qwen_regions_replace({{kSingapore, base("sg")},
                          {kVirginia, fmt::format("http://127.0.0.1:{}/v1", closed)},
                          {kBeijing, base("cn")}});
    statuses["GET /sg/compatible-mode/v1/models"] = 500;
    statuses["POST /sg/compatible-mode/v1/chat/completions"] = 502;
    statuses["GET /cn/compatible-mode/v1/models"] = 403;
    const auto toasts = probe("sk-bad", "sk-bad");
    EXPECT_THAT(seen(), ElementsAre("GET /sg/compatible-mode/v1/models",
                                    "POST /sg/compatible-mode/v1/chat/completions",
                                    "GET /cn/compatible-mode/v1/models"));
    EXPECT_EQ(
        nlohmann::json::parse(server.requests()[1].body),
        nlohmann::json::parse(
            R"({"model":"qwen-turbo","messages":[{"role":"user","content":"hi"}],"max_tokens":1})"));
    EXPECT_EQ(win::credential_get("qwen_base_url"), std::nullopt);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].level, "error");
    const std::string& text = toasts[0].message;
    EXPECT_THAT(text,
                ::testing::StartsWith("这个密钥在三个区域都不能用（新加坡（国际版）: HTTP 502；"
                                      "美国（弗吉尼亚）: "));
    EXPECT_THAT(text, ::testing::EndsWith("；中国（北京）: 401）。请检查密钥是否复制完整。"));
    EXPECT_THAT(text, Not(HasSubstr("sk-bad")));

    // The chat request accepting in a later region.
    statuses["GET /cn/compatible-mode/v1/models"] = 404;
    statuses["POST /cn/compatible-mode/v1/chat/completions"] = 200;
    const auto accepted = probe("sk-cn", "sk-cn");
    EXPECT_EQ(win::credential_get("qwen_base_url"), base("cn"));
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].message, "Qwen 密钥属于中国（北京）区域，已自动设置");
}

// A probe that ends after a newer key was stored must not store its region for the newer
// key: nothing is written, rebuilt or shown.
TEST_F(QwenProbe, AProbeOfAReplacedKeyWritesNothing) {
    statuses["GET /sg/compatible-mode/v1/models"] = 200;
    ASSERT_TRUE(win::credential_set("qwen_base_url", base("us")));  // the newer key's region
    const auto before = translator_current(*state);
    const auto toasts = probe("sk-old", "sk-new");
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(win::credential_get("qwen_base_url"), base("us"));
    EXPECT_EQ(translator_current(*state), before);
    EXPECT_TRUE(toasts.empty());
}

}  // namespace
}  // namespace quillmar::desktop

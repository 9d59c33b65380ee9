/*
 * Checks three things derived from a provider error: a full text with the details, a short code
 * without them, and whether the error is lasting. Tables of rows cover the variants, the cloud
 * kinds and the HTTP rules, where the status and the body decide together. Redaction comes before
 * the text is taken, since it gives an error whose details no longer hold the secrets.
 */
#include "quillmar/core/translate/provider_error.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

using E = ProviderError;

ProviderError http(std::uint16_t status, std::string body) {
    return {E::Http{"openai", status, std::move(body)}};
}

// The message is the same for each kind, so the text can't tell a timeout from a connect error;
// only the code can.
ProviderError net(TransportErrorKind kind) {
    return E::network("cloud", TransportError{.kind = kind, .message = "boom"});
}

TEST(ProviderError, TextCodeAndLastingOfEveryVariant) {
    struct Row {
        ProviderError error;
        const char* text;
        const char* code;
        bool lasting;
    };
    // Details such as `bad key`, `policy` and `overloaded` show in the text and are left out of
    // the code. An empty HTTP body still leaves the colon and space at the end of the text.
    const std::vector<Row> rows = {
        {{E::NoKey{"Claude", "ANTHROPIC_API_KEY"}},
         "Claude: no API key - add it in Settings (or set ANTHROPIC_API_KEY)",
         "Claude: no API key",
         true},
        {http(401, "bad key"), "openai: HTTP 401: bad key", "openai: HTTP 401", true},
        {http(500, ""), "openai: HTTP 500: ", "openai: HTTP 500", false},
        {net(TransportErrorKind::timeout), "cloud: network error: boom", "cloud: timeout error",
         false},
        {net(TransportErrorKind::connect), "cloud: network error: boom", "cloud: connect error",
         false},
        {net(TransportErrorKind::network), "cloud: network error: boom", "cloud: network error",
         false},
        {{E::Declined{"gpt", "policy"}},
         "gpt: the model declined to answer (policy)",
         "gpt: declined to answer",
         false},
        {{E::ProviderMessage{"gpt", "overloaded"}}, "gpt: overloaded", "gpt: stream error", false},
        {{E::UnknownProvider{"nope"}}, "unknown provider 'nope'", "unknown provider 'nope'", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(provider_error_text(r.error), r.text);
        EXPECT_EQ(provider_error_code(r.error), r.code);
        EXPECT_EQ(provider_error_is_lasting(r.error), r.lasting) << r.text;
    }
}

TEST(ProviderError, CloudKinds) {
    struct Row {
        CloudErrorKind kind;
        const char* text;  // after "Quillmar AI server: "
        const char* code;  // after "cloud: "
        bool lasting;
    };
    // The minimum version shows in the text but not in the code, while the numbers given to
    // `rate_limited` and `quota_exhausted` show in neither. An empty `bad_request` detail drops
    // its colon. `other` passes its word to both, and is not lasting even for `monthly_limit`.
    const std::vector<Row> rows = {
        {CloudErrorKind::simple(CloudCode::no_token), "no_token", "no_token", true},
        {CloudErrorKind::simple(CloudCode::login_required), "login_required", "login_required",
         true},
        {CloudErrorKind::upgrade_required("0.2.0"), "upgrade_required (at least 0.2.0)",
         "upgrade_required", true},
        {CloudErrorKind::upgrade_required(std::nullopt), "upgrade_required", "upgrade_required",
         true},
        {CloudErrorKind::rate_limited(30), "rate_limited", "rate_limited", false},
        {CloudErrorKind::quota_exhausted(100), "quota_exhausted", "quota_exhausted", true},
        {CloudErrorKind::quota_exhausted(std::nullopt), "quota_exhausted", "quota_exhausted", true},
        {CloudErrorKind::simple(CloudCode::too_long), "too_long", "too_long", false},
        {CloudErrorKind::bad_request(""), "bad_request", "bad_request", false},
        {CloudErrorKind::bad_request("no text"), "bad_request: no text", "bad_request", false},
        {CloudErrorKind::server_error("HTTP 503"), "server_error: HTTP 503", "server_error", false},
        {CloudErrorKind::other("monthly_limit"), "monthly_limit", "monthly_limit", false},
    };
    for (const auto& r : rows) {
        const auto e = ProviderError::cloud(r.kind);
        EXPECT_EQ(provider_error_text(e), std::string("Quillmar AI server: ") + r.text);
        EXPECT_EQ(provider_error_code(e), std::string("cloud: ") + r.code);
        EXPECT_EQ(provider_error_is_lasting(e), r.lasting) << r.text;
        // The pointer is null for an error that is not a cloud error, so it is checked before it
        // is followed.
        ASSERT_NE(e.cloud_kind(), nullptr);
        EXPECT_EQ(*e.cloud_kind(), r.kind);
    }
    EXPECT_EQ(http(500, "").cloud_kind(), nullptr);
}

TEST(ProviderError, HttpLastingRules) {
    struct Row {
        std::uint16_t status;
        const char* body;
        bool lasting;
    };
    // For 400 the body decides, without regard to case: `QUOTA` makes it lasting, `bad json` does
    // not. 402, 403 and 404 are lasting even with an empty body. For 429 the word quota alone is
    // not enough, but `insufficient_quota` is, and a 500 stays temporary even when its body says
    // quota.
    const std::vector<Row> rows = {
        {400, "Your QUOTA is gone", true},
        {400, "insufficient funds", true},
        {400, "not supported in your Territory", true},
        {400, "account deactivated", true},
        {400, "bad json", false},
        {402, "", true},
        {403, "", true},
        {404, "", true},
        {429, "{\"error\":{\"code\":\"insufficient_quota\"}}", true},
        {429, "slow down (quota)", false},
        {500, "quota", false},
        {503, "", false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(provider_error_is_lasting(http(r.status, r.body)), r.lasting)
            << r.status << " " << r.body;
    }
}

TEST(ProviderError, SecretsAreReplacedInEveryText) {
    const std::string key = "sk-live-123456";
    const std::vector<std::string_view> secrets = {key, "ab"};
    EXPECT_EQ(redact_secrets("key sk-live-123456 and sk-live-123456!", secrets),
              "key [redacted] and [redacted]!");
    EXPECT_EQ(redact_secrets("ab stays", secrets), "ab stays");  // too short to be a secret
    EXPECT_EQ(redact_secrets("x", {}), "x");
    // The longer of two overlapping secrets goes whole.
    const std::vector<std::string_view> nested = {"token", "token-extended"};
    // The shorter secret is listed first on purpose: replacing `token` before `token-extended`
    // would leave `[redacted]-extended`, with part of the longer one still readable.
    EXPECT_EQ(redact_secrets("a token-extended b token", nested), "a [redacted] b [redacted]");

    // The HTTP body, the transport message and the provider's message are covered in turn. Only
    // the secret inside the detail changes; the provider name and the status stay.
    const auto body = http(401, "invalid key " + key).redacted(secrets);
    EXPECT_EQ(provider_error_text(body), "openai: HTTP 401: invalid key [redacted]");
    const auto transport = E::network("cloud", {.message = "url ...?key=" + key}).redacted(secrets);
    EXPECT_EQ(provider_error_text(transport), "cloud: network error: url ...?key=[redacted]");
    const auto message = ProviderError{E::ProviderMessage{"gpt", key}}.redacted(secrets);
    EXPECT_EQ(provider_error_text(message), "gpt: [redacted]");
}

}  // namespace
}  // namespace quillmar

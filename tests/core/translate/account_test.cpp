// The gateway's account records as read from its answers and written for the front end.
#include "quillmar/core/translate/account.hpp"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

// Absent optionals are written as null and an absent login list as [], so the front end gets the
// same nine keys for an account that holds nothing but a user. The unread "extra" key, nested
// values included, must not make the answer fail.
TEST(AccountRecord, UserAloneIsWrittenWithEveryKeyInOrder) {
    const auto account = account_from_json(R"({"user":"u1","extra":{"x":[1,null]}})");
    ASSERT_TRUE(account) << account.error().text();
    EXPECT_EQ(account_to_json(*account),
              R"({"user":"u1","email":null,"name":null,"logins":[],"usage":null,"limits":null,)"
              R"("resets_at":null,"region":null,"cn_consent":null})");
}

TEST(AccountRecord, FullAccountRoundTrips) {
    // The text is already in the writer's key order and without spaces, so a plain string
    // comparison can check the round trip. 4294967295 is the largest 32-bit unsigned count and
    // still fits, and a negative resets_at is accepted.
    const std::string text =
        R"({"user":"u","email":"a@b.c","name":"N","logins":["email","steam"],)"
        R"("usage":{"incoming":0,"outgoing":4294967295},"limits":{"incoming":100,"outgoing":20},)"
        R"("resets_at":-5,"region":"cn","cn_consent":false})";
    const auto account = account_from_json(text);
    ASSERT_TRUE(account) << account.error().text();
    EXPECT_EQ(account_to_json(*account), text);
    // The reader for an already parsed value must give the same account as the reader for text.
    const auto from_value = account_from_value(nlohmann::json::parse(text));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *account);
    // The Daily's own extra keys are skipped.
    EXPECT_EQ(daily_from_json(R"({"outgoing":2,"incoming":1,"more":true})").value_or(Daily{}),
              (Daily{1, 2}));
    EXPECT_EQ(daily_to_json(Daily{1, 2}), R"({"incoming":1,"outgoing":2})");
}

TEST(AccountRecord, RefusedAnswers) {
    // Each row breaks one rule. Null is refused for logins, though usage may be null; 4294967296
    // is one past the 32-bit range; 3.0 is refused because counts must be integers; a repeated key
    // and text after the object fail too.
    const char* refused[] = {
        R"({})",
        R"({"user":null})",
        R"({"user":"u","logins":null})",
        R"({"user":"u","logins":["a",3]})",
        R"({"user":"u","usage":{"incoming":1}})",
        R"({"user":"u","usage":{"incoming":-1,"outgoing":0}})",
        R"({"user":"u","limits":{"incoming":4294967296,"outgoing":0}})",
        R"({"user":"u","usage":{"incoming":3.0,"outgoing":0}})",
        R"({"user":"u","cn_consent":"yes"})",
        R"({"user":"u","resets_at":1.5})",
        R"({"user":"u","user":"v"})",
        R"({"user":"u"} x)",
        R"("u")",
    };
    for (const char* text : refused) EXPECT_FALSE(account_from_json(text)) << text;
    // The error has to name the missing key, so that a bad answer can be traced.
    const auto missing = account_from_json("{}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("user"), std::string::npos) << missing.error().text();
    // Null where an optional value is allowed reads as absent.
    const auto nulls = account_from_json(R"({"user":"u","usage":null,"region":null})");
    ASSERT_TRUE(nulls);
    EXPECT_EQ(nulls->usage, std::nullopt);
}

TEST(SignedInRecord, NeedsTokenAndAccountWithUser) {
    const auto ok = signed_in_from_json(R"({"token":"t","account":{"user":"u"},"x":1})");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->token, "t");
    EXPECT_EQ(ok->account.user, "u");
    // Each text is valid JSON, so parse succeeds and the refusal comes from the record's own
    // rules, by both ways in.
    for (const char* text :
         {R"({"account":{"user":"u"}})", R"({"token":"t"})", R"({"token":"t","account":{}})",
          R"({"token":1,"account":{"user":"u"}})"}) {
        EXPECT_FALSE(signed_in_from_json(text)) << text;
        EXPECT_FALSE(signed_in_from_value(nlohmann::json::parse(text))) << text;
    }
}

TEST(AccountRecord, ChinaRouteConsentTest) {
    struct Case {
        std::optional<std::string> region;
        std::optional<bool> consent;
        bool needed;
    };
    // Consent is needed for exactly "cn" without a true answer: unset and false both count as not
    // given, while "CN" does not match.
    const Case cases[] = {
        {"cn", std::nullopt, true}, {"cn", false, true},  {"cn", true, false},
        {"CN", false, false},       {"eu", false, false}, {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        Account account{.user = "u", .region = c.region, .cn_consent = c.consent};
        EXPECT_EQ(account_needs_cn_consent(account), c.needed)
            << c.region.value_or("-") << " " << c.consent.value_or(false);
    }
}

}  // namespace
}  // namespace quillmar

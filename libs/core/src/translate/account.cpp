/*
 * Converts account, sign-in and daily records from JSON, given as text or as a parsed value, and
 * writes accounts and daily records back as text. One further check tells whether an account still
 * owes its consent.
 */
#include "quillmar/core/translate/account.hpp"

namespace quillmar {

json::Result<Account> account_from_json(std::string_view text) {
    return json::from_json<Account>(text);
}
json::Result<Account> account_from_value(const nlohmann::json& value) {
    return json::from_value<Account>(value);
}
json::Result<SignedIn> signed_in_from_json(std::string_view text) {
    return json::from_json<SignedIn>(text);
}
json::Result<SignedIn> signed_in_from_value(const nlohmann::json& value) {
    return json::from_value<SignedIn>(value);
}
json::Result<Daily> daily_from_json(std::string_view text) {
    return json::from_json<Daily>(text);
}
json::Result<Daily> daily_from_value(const nlohmann::json& value) {
    return json::from_value<Daily>(value);
}

std::string account_to_json(const Account& account) {
    return json::to_json(account);
}
std::string daily_to_json(const Daily& daily) {
    return json::to_json(daily);
}

// Consent matters only for the region spelled exactly "cn", and anything other than true counts as
// not given.
bool account_needs_cn_consent(const Account& account) {
    return account.region == "cn" && account.cn_consent != true;
}

}  // namespace quillmar

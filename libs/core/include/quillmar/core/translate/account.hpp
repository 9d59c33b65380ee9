// The gateway's account records: `Account` (who is signed in, today's use and allowance,
// the region and the mainland-China route consent), `Daily` (a pair of daily counters) and
// `SignedIn` (the token and account of a finished sign-in).
//
// They are read from the gateway's answers with the record rules (unknown keys skipped, a
// key given twice in text refused, the array form by position) and an `Account` is written
// for the front end compactly, every key present, absent values as null. Only `region` and
// `cn_consent` mean anything on this side; the rest passes through unchanged.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/support/record.hpp"

namespace quillmar {

struct Daily {
    std::uint32_t incoming = 0;
    std::uint32_t outgoing = 0;
    bool operator==(const Daily&) const = default;
};

struct Account {
    std::string user;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::vector<std::string> logins;  // absent: empty; null is refused
    std::optional<Daily> usage;
    std::optional<Daily> limits;
    std::optional<std::int64_t> resets_at;
    std::optional<std::string> region;
    std::optional<bool> cn_consent;
    bool operator==(const Account&) const = default;
};

struct SignedIn {
    std::string token;
    Account account;
};

json::Result<Account> account_from_json(std::string_view text);
json::Result<Account> account_from_value(const nlohmann::json& value);
json::Result<SignedIn> signed_in_from_json(std::string_view text);
json::Result<SignedIn> signed_in_from_value(const nlohmann::json& value);
json::Result<Daily> daily_from_json(std::string_view text);
json::Result<Daily> daily_from_value(const nlohmann::json& value);

// Compact JSON, the keys in declaration order, absent values as null.
std::string account_to_json(const Account& account);
std::string daily_to_json(const Daily& daily);

// Whether the account is on the mainland-China route ("cn", exactly) without having given
// its consent to it.
bool account_needs_cn_consent(const Account& account);

}  // namespace quillmar

namespace quillmar::json {

template <>
struct RecordInfo<Daily> {
    static constexpr std::string_view name = "Daily";
    static constexpr auto fields = std::tuple{
        field("incoming", &Daily::incoming),
        field("outgoing", &Daily::outgoing),
    };
};

template <>
struct RecordInfo<Account> {
    static constexpr std::string_view name = "Account";
    static constexpr auto fields = std::tuple{
        field("user", &Account::user),
        field("email", &Account::email),
        field("name", &Account::name),
        field("logins", &Account::logins, {}, Missing::take_default),
        field("usage", &Account::usage),
        field("limits", &Account::limits),
        field("resets_at", &Account::resets_at),
        field("region", &Account::region),
        field("cn_consent", &Account::cn_consent),
    };
};

template <>
struct RecordInfo<SignedIn> {
    static constexpr std::string_view name = "SignedIn";
    static constexpr auto fields = std::tuple{
        field("token", &SignedIn::token),
        field("account", &SignedIn::account),
    };
};

}  // namespace quillmar::json

// The gateway's answers about the account (GET /v1/me, a finished sign-in, the daily
// counters), its error bodies and Retry-After values. Anything read as a record is written
// back for the pages and must read again as the same record.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "fuzz_check.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/translate/account.hpp"
#include "quillmar/core/translate/cloud.hpp"

using namespace quillmar;

namespace {

void check_account(const Account& account) {
    const std::string written = account_to_json(account);
    fuzz::require(json::is_utf8(written), "account written as ill-formed UTF-8");
    auto again = account_from_json(written);
    fuzz::require(again.has_value() && *again == account, "account does not read back the same");
    if (account_needs_cn_consent(account))
        fuzz::require(account.region == "cn" && account.cn_consent != true, "consent misjudged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);

    if (auto account = account_from_json(text)) check_account(*account);
    if (auto signed_in = signed_in_from_json(text)) check_account(signed_in->account);
    if (auto daily = daily_from_json(text)) {
        auto again = daily_from_json(daily_to_json(*daily));
        fuzz::require(again.has_value() && *again == *daily, "daily counters do not read back");
    }

    // An error answer: the status and Retry-After come from the input's first bytes.
    std::string_view rest = text;
    const std::uint8_t status_pick = fuzz::take_byte(rest);
    const std::uint8_t header_length = fuzz::take_byte(rest);
    const std::string_view header =
        rest.substr(0, std::min<std::size_t>(header_length % 16, rest.size()));
    rest.remove_prefix(header.size());
    const std::optional<std::uint64_t> retry_after = retry_after_seconds(header);
    nlohmann::json body = nlohmann::json::parse(rest, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    const std::optional<std::uint16_t> status =
        status_pick % 2
            ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(200 + status_pick * 3))
            : std::nullopt;
    const CloudErrorKind kind = gateway_error_parse(body, status, retry_after);
    fuzz::require(json::is_utf8(cloud_error_kind_text(kind)), "error text not UTF-8");
    return 0;
}

// The account commands: sign-in in the browser (PKCE) and by e-mail code, the sign-in
// methods the gateway offers, reading the account, the mainland-China route consent,
// deleting the account and signing out.
//
// Each body takes a fresh gateway client (`gateway_client`) when it starts, so its requests
// carry the token of that moment; the sign-in requests carry none. A failed gateway call
// rejects with `cloud_error_to_ui`; when a call made with the session (the link request,
// the account commands) is answered `login_required`, the session is cleared
// (`session_clear`) first. Calls without a token (the sign-in methods, the e-mail sign-in,
// the browser sign-in's poll) never clear it. The bodies run as tasks of the async runtime,
// never on the GTK thread; storing and clearing the session run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/translate/account.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/desktop/command_result.hpp"

namespace quillmar::desktop {

struct AppState;

// The device text sent with a sign-in: "Linux · Quillmar AI <version>".
std::string login_device_text();

// The page's list of sign-in ways: the string items of the `logins` array of GET /v1/config,
// in order; anything else in the answer gives an empty list.
std::vector<std::string> login_methods_collect(const nlohmann::json& config);

// One path segment: every byte but letters, digits, "-", "_" and "~" percent-encoded.
std::string url_path_segment(std::string_view text);

// GET /v1/me with the client's token, read as an `Account`.
boost::asio::awaitable<std::expected<Account, ProviderError>> gateway_me(
    const GatewayClient& client);

// The pacing of the browser sign-in's wait: a pause before every poll and the overall
// limit counted from the moment the browser was opened, on a monotonic clock (a clock that
// goes back counts as no time passed).
struct LoginTiming {
    std::chrono::milliseconds poll_period{1500};
    std::chrono::milliseconds limit{600'000};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// The rejection of a browser sign-in that was cancelled or superseded.
inline constexpr std::string_view kLoginCancelled = "cancelled";

boost::asio::awaitable<CommandResult> account_methods(std::shared_ptr<AppState> state);
boost::asio::awaitable<CommandResult> login_browser(std::shared_ptr<AppState> state,
                                                    std::string provider, bool link,
                                                    LoginTiming timing = {});
// Ends the waiting browser sign-in (it rejects with "cancelled" at its next check).
void login_cancel(AppState& state);
boost::asio::awaitable<CommandResult> login_email_start(std::shared_ptr<AppState> state,
                                                        std::string email);
boost::asio::awaitable<CommandResult> login_email_verify(std::shared_ptr<AppState> state,
                                                         std::string email, std::string code);
boost::asio::awaitable<CommandResult> account_me(std::shared_ptr<AppState> state);
boost::asio::awaitable<CommandResult> account_cn_consent(std::shared_ptr<AppState> state,
                                                         bool consent);
boost::asio::awaitable<CommandResult> account_delete(std::shared_ptr<AppState> state);
boost::asio::awaitable<CommandResult> logout(std::shared_ptr<AppState> state);

}  // namespace quillmar::desktop

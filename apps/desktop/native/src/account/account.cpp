/*
 * Runs the account commands against the gateway: e-mail and browser sign-in, reading the account,
 * consent, deletion and signing out. A command builds a request, sends it through the gateway
 * client and gives back JSON text, or an error text already worded for the player. Calls made with
 * the session's token reject through a path that also clears a session the gateway refused; calls
 * without one leave the session alone. Storing and clearing the session go to the blocking pool,
 * so the coroutines do not block on them. The browser sign-in polls in a loop and shares one
 * counter in the application state with its cancellation.
 */
#include "quillmar/desktop/account/account.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/log.hpp"
#include "quillmar/core/translate/account.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/desktop/account/cloud.hpp"
#include "quillmar/desktop/account/session.hpp"
#include "quillmar/desktop/blocking.hpp"
#include "quillmar/desktop/environment.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/launch.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/version.hpp"

namespace quillmar::desktop {

namespace asio = boost::asio;

namespace {

const auto& account_log() {
    static const auto log = logger("quillmar_desktop::account");
    return log;
}

// The JSON result of the commands that succeed with nothing to report.
constexpr std::string_view kNull = "null";

bool is_login_required(const ProviderError& error) {
    const CloudErrorKind* kind = error.cloud_kind();
    return kind != nullptr && kind->code == CloudCode::login_required;
}

// Network errors name the provider they happened at, and "cloud" is the gateway; one at a provider
// called with the player's own key does not count.
bool is_gateway_network_failure(const ProviderError& error) {
    const auto* network = std::get_if<ProviderError::Network>(&error.value);
    return network != nullptr && network->provider == "cloud";
}

// As a server_error this reaches the player as the general cloud text; the reason itself is not
// part of that text.
ProviderError unreadable_answer(std::string_view reason) {
    return ProviderError::cloud(
        CloudErrorKind::server_error(fmt::format("unreadable answer: {}", reason)));
}

// The rejection of a failed gateway call that carried no session token (the sign-in
// methods, the e-mail sign-in, the browser sign-in's poll): whatever it answers says nothing
// about the session, which stays.
CommandResult reject_gateway(AppState& state, const ProviderError& error) {
    return std::unexpected(cloud_error_to_ui(state, error));
}

// The rejection of a failed call made with the session (the link request, the account
// commands): a session the gateway refused is cleared first, on the blocking pool.
asio::awaitable<CommandResult> reject_session_call(AppState& state, const ProviderError& error) {
    // `error` is a reference used again after this suspension, so callers must await this
    // coroutine at once and keep the error in their own frame meanwhile.
    if (is_login_required(error)) co_await await_blocking(state, [&] { session_clear(state); });
    co_return reject_gateway(state, error);
}

// Stores the token of a sign-in on the blocking pool (the keyring, the translator rebuild).
asio::awaitable<std::expected<void, std::string>> session_store_blocking(
    AppState& state, const SignedIn& signed_in) {
    co_return co_await await_blocking(state, [&] { return session_store(state, signed_in); });
}

// A request with a JSON body (its keys in byte order).
std::expected<HttpRequest, ProviderError> json_request(const GatewayClient& client,
                                                       std::string method, std::string_view path,
                                                       bool authorize, const nlohmann::json& body) {
    // A request that cannot be built is passed on as its error, with no body or header added.
    auto request = gateway_request(client, std::move(method), path, authorize);
    if (request) {
        request->body = json::dump(body);
        request->headers.push_back({"Content-Type", "application/json"});
    }
    return request;
}

std::string lang_code(AppState& state) {
    return std::string(enum_word(state_ui_lang(state)));
}

std::string trimmed(std::string_view text) {
    return std::string(text_trim(text));
}

}  // namespace

// The device name sent with the e-mail code and with each browser poll. For version 0.2.0 it reads
// "Linux · Quillmar AI 0.2.0".
std::string login_device_text() {
    return fmt::format("Linux \u00b7 Quillmar AI {}", kVersion);
}

// Reads the "logins" array leniently: {"logins": ["a", 3, "b"]} gives "a" and "b", in the
// gateway's order. A config that is no object, or has no such array, gives an empty list and no
// error.
std::vector<std::string> login_methods_collect(const nlohmann::json& config) {
    std::vector<std::string> methods;
    if (!config.is_object()) return methods;
    const auto it = config.find("logins");
    if (it == config.end() || !it->is_array()) return methods;
    for (const auto& item : *it)
        if (item.is_string()) methods.push_back(item.get<std::string>());
    return methods;
}

// Percent-encodes every byte but ASCII letters, digits, "-", "_" and "~", so the text cannot add a
// slash or a query to the path: "a/b c" becomes "a%2Fb%20c". The dot is encoded too, as "%2E".
std::string url_path_segment(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed. As an unsigned byte, 0xC3 stays 195 and is written "%C3".
        const auto byte = static_cast<unsigned char>(c);
        const bool keep = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '~';
        if (keep)
            out.push_back(c);
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

// Hands the error back as it came, so that the caller can still see a refused session in it and
// choose the rejection.
asio::awaitable<std::expected<Account, ProviderError>> gateway_me(const GatewayClient& client) {
    auto request = gateway_request(client, "GET", "/v1/me", true);
    if (!request) co_return std::unexpected(std::move(request.error()));
    co_return co_await gateway_fetch_json<Account>(client, std::move(*request));
}

// ---- sign-in methods and e-mail sign-in ----

asio::awaitable<CommandResult> account_methods(std::shared_ptr<AppState> state) {
    const auto client = gateway_client();
    auto request = gateway_request(*client, "GET", "/v1/config", false);
    if (!request) co_return reject_gateway(*state, request.error());
    auto config = co_await gateway_fetch_json<nlohmann::json>(*client, std::move(*request));
    if (!config) co_return reject_gateway(*state, config.error());
    co_return json::to_json(login_methods_collect(*config));
}

// The answer's body is not read: that the gateway took the request is the whole result.
asio::awaitable<CommandResult> login_email_start(std::shared_ptr<AppState> state,
                                                 std::string email) {
    const std::string lang = lang_code(*state);
    const auto client = gateway_client();
    auto request = json_request(*client, "POST", "/v1/auth/email/start", false,
                                {{"email", trimmed(email)}, {"lang", lang}});
    if (!request) co_return reject_gateway(*state, request.error());
    auto answer = co_await gateway_send(*client, std::move(*request));
    if (!answer) co_return reject_gateway(*state, answer.error());
    co_return std::string(kNull);
}

// The address is trimmed just as in login_email_start, so both calls send the same text for the
// same input.
asio::awaitable<CommandResult> login_email_verify(std::shared_ptr<AppState> state,
                                                  std::string email, std::string code) {
    const auto client = gateway_client();
    auto request = json_request(
        *client, "POST", "/v1/auth/email/verify", false,
        {{"code", trimmed(code)}, {"device", login_device_text()}, {"email", trimmed(email)}});
    if (!request) co_return reject_gateway(*state, request.error());
    auto signed_in = co_await gateway_fetch_json<SignedIn>(*client, std::move(*request));
    if (!signed_in) co_return reject_gateway(*state, signed_in.error());
    // The account is returned only once the token is stored. If storing fails, the command fails
    // too, although the gateway has already accepted the code.
    if (auto stored = co_await session_store_blocking(*state, *signed_in); !stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return account_to_json(signed_in->account);
}

// ---- browser sign-in ----

void login_cancel(AppState& state) {
    // Nothing is woken here: a waiting login_browser compares the counter with its own number
    // after its current pause and then ends, so a cancellation can take up to one poll period to
    // show.
    state.login_seq.fetch_add(1);
}

namespace {

// The ticket of a link: POST /v1/auth/link with the session's token.
asio::awaitable<std::expected<std::string, ProviderError>> link_ticket(
    const GatewayClient& client) {
    auto request = json_request(client, "POST", "/v1/auth/link", true, nlohmann::json::object());
    if (!request) co_return std::unexpected(std::move(request.error()));
    auto answer = co_await gateway_fetch_json<nlohmann::json>(client, std::move(*request));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (answer->is_object()) {
        const auto it = answer->find("ticket");
        // The type is checked first because get<std::string>() throws on any other JSON type; a
        // ticket that is no string counts as none.
        if (it != answer->end() && it->is_string()) co_return it->get<std::string>();
    }
    co_return std::unexpected(ProviderError::cloud(CloudErrorKind::server_error("no ticket")));
}

// One poll's outcome: keep waiting, or the command's result.
using PollOutcome = std::optional<CommandResult>;

// An empty outcome means "poll again": the gateway could not be reached or answered 202.
// Everything else ends the sign-in, be it an account, a refusal or an answer that cannot be read.
asio::awaitable<PollOutcome> login_poll(AppState& state, const GatewayClient& client,
                                        const std::string& verifier) {
    auto request = json_request(client, "POST", "/v1/auth/poll", false,
                                {{"device", login_device_text()}, {"verifier", verifier}});
    if (!request) co_return reject_gateway(state, request.error());
    auto answer = co_await gateway_send(client, std::move(*request));
    if (!answer) {
        // The browser may take a while; a gateway out of reach meanwhile is no reason to stop.
        if (is_gateway_network_failure(answer.error())) co_return std::nullopt;
        co_return reject_gateway(state, answer.error());
    }
    auto body = co_await answer->read_body();
    // Checked before the body's own error, so a 202 whose body failed to arrive still only means
    // waiting.
    if (answer->status() == 202) co_return std::nullopt;
    if (!body) co_return reject_gateway(state, unreadable_answer(body.error().message));
    auto value = json::from_json<nlohmann::json>(*body);
    if (!value) co_return reject_gateway(state, unreadable_answer(value.error().text()));

    // The key's presence alone decides. A malformed token is then reported as unreadable and not
    // mistaken for a link's answer.
    if (value->is_object() && value->contains("token")) {
        auto signed_in = signed_in_from_value(*value);
        if (!signed_in)
            co_return reject_gateway(state, unreadable_answer(signed_in.error().text()));
        if (auto stored = co_await session_store_blocking(state, *signed_in); !stored)
            co_return std::unexpected(std::move(stored.error()));
        co_return account_to_json(signed_in->account);
    }
    // A link's answer: the signed-in account with its new login method, no new token.
    const nlohmann::json member =
        value->is_object() ? value->value("account", nlohmann::json()) : nlohmann::json();
    // An answer without an "account" member arrives here as JSON null.
    auto account = account_from_value(member);
    if (!account) co_return reject_gateway(state, unreadable_answer(account.error().text()));
    // No session is stored on this path, so the changed account is announced here.
    emit_event(state, event::AccountChanged{});
    co_return account_to_json(*account);
}

}  // namespace

// The arguments are taken by value because the coroutine outlives the call that starts it.
// `timing.now` measures the limit, while the pauses run on a real steady timer.
asio::awaitable<CommandResult> login_browser(std::shared_ptr<AppState> state, std::string provider,
                                             bool link, LoginTiming timing) {
    const auto client = gateway_client();
    std::optional<std::string> ticket;
    if (link) {
        auto got = co_await link_ticket(*client);
        if (!got) co_return co_await reject_session_call(*state, got.error());
        ticket = std::move(*got);
    }
    // The start page's address carries only the challenge; the verifier goes to the gateway with
    // the polls.
    const PkcePair pkce = pkce_pair_new();
    const std::string lang = lang_code(*state);
    // The provider word is one path segment of the start page, whatever it holds.
    auto url = login_link_url(client->base_url, url_path_segment(provider), pkce.challenge, lang,
                              ticket ? std::optional<std::string_view>(*ticket) : std::nullopt);
    if (!url) co_return std::unexpected(std::move(url.error()));

    // fetch_add gives the old value, hence the + 1: from 4, this attempt is number 5. A second
    // attempt takes 6, which ends this one just as login_cancel does. Failures above this line
    // leave an earlier attempt waiting undisturbed.
    const std::uint64_t own = state->login_seq.fetch_add(1) + 1;
    if (auto opened = open_url(*url); !opened) co_return std::unexpected(std::move(opened.error()));
    const auto start = timing.now();

    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
        pause.expires_after(timing.poll_period);
        co_await pause.async_wait(asio::use_awaitable);
        // Looked at after the pause and before the next poll, so a cancelled attempt sends no
        // further request. A cancellation during a poll does not undo it: if that poll completes
        // the sign-in, its result stands.
        if (state->login_seq.load() != own) co_return std::unexpected(std::string(kLoginCancelled));
        const auto now = timing.now();
        // A clock reading before the start counts as no time passed, not as a negative duration.
        const auto elapsed =
            now > start ? now - start : std::chrono::steady_clock::duration::zero();
        // Reaching the limit exactly still allows a poll. With a 2 s period, a 10 s limit and
        // instant answers, the last poll is at 10 s and the attempt expires at 12 s.
        if (elapsed > timing.limit) {
            co_return reject_gateway(*state,
                                     ProviderError::cloud(CloudErrorKind::other("login_expired")));
        }
        if (auto outcome = co_await login_poll(*state, *client, pkce.verifier))
            co_return std::move(*outcome);
    }
}

// ---- the signed-in account ----

asio::awaitable<CommandResult> account_me(std::shared_ptr<AppState> state) {
    const auto client = gateway_client();
    auto account = co_await gateway_me(*client);
    if (!account) co_return co_await reject_session_call(*state, account.error());
    // Refreshes the flag that cloud_consent_check reads before gateway translations, so a consent
    // given or withdrawn elsewhere takes effect here.
    state->cn_consent_required.exchange(account_needs_cn_consent(*account));
    co_return account_to_json(*account);
}

asio::awaitable<CommandResult> account_cn_consent(std::shared_ptr<AppState> state, bool consent) {
    const auto client = gateway_client();
    auto request = json_request(*client, "POST", "/v1/me/cn-consent", true, {{"consent", consent}});
    if (!request) co_return co_await reject_session_call(*state, request.error());
    auto account = co_await gateway_fetch_json<Account>(*client, std::move(*request));
    if (!account) co_return co_await reject_session_call(*state, account.error());
    // Taken from the account the gateway answered with, not from `consent`, and set before the
    // event so that its listeners find the new value.
    state->cn_consent_required.exchange(account_needs_cn_consent(*account));
    emit_event(*state, event::AccountChanged{});
    co_return account_to_json(*account);
}

asio::awaitable<CommandResult> account_delete(std::shared_ptr<AppState> state) {
    const auto client = gateway_client();
    auto request = gateway_request(*client, "DELETE", "/v1/me", true);
    if (!request) co_return co_await reject_session_call(*state, request.error());
    auto answer = co_await gateway_send(*client, std::move(*request));
    if (!answer) co_return co_await reject_session_call(*state, answer.error());
    // Reached only after the gateway accepted the deletion. On a failure the session stays, unless
    // the gateway refused the session itself.
    co_await await_blocking(*state, [&] { session_clear(*state); });
    co_return std::string(kNull);
}

asio::awaitable<CommandResult> logout(std::shared_ptr<AppState> state) {
    const auto client = gateway_client();
    auto request = json_request(*client, "POST", "/v1/auth/logout", true, nlohmann::json::object());
    // Holds the failure to build the request or to send it; either is only logged, and the command
    // still succeeds.
    std::optional<ProviderError> failure;
    if (!request) {
        failure = std::move(request.error());
    } else if (auto answer = co_await gateway_send(*client, std::move(*request)); !answer) {
        failure = std::move(answer.error());
    }
    // Signing out here never waits on the gateway agreeing.
    if (failure)
        account_log()->info("signing out on the server: {}", provider_error_code(*failure));
    // Comes after the request, which is made with the session's token.
    co_await await_blocking(*state, [&] { session_clear(*state); });
    co_return std::string(kNull);
}

}  // namespace quillmar::desktop

// The account commands against a fake gateway on 127.0.0.1, a private keyring on a private
// session bus, and a fake handler for web addresses that records what the browser was asked
// to open.
#include "quillmar/desktop/account/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "async_run.hpp"
#include "fake_http_server.hpp"
#include "keyring.hpp"
#include "log_capture.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/desktop/account/cloud.hpp"
#include "quillmar/desktop/account/session.hpp"
#include "quillmar/desktop/commands/commands.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/credentials.hpp"
#include "reply_probe.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "url_handler.hpp"

namespace quillmar::desktop {
namespace {

namespace asio = boost::asio;
using test::FakeRequest;
using test::FakeResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest sets environments up in the order they were added and tears them down in reverse.
// Both are added during static initialization, which runs top to bottom within one source file, so
// this declaration must stay above `url_env`.
[[maybe_unused]] const auto* const keyring = test::KeyringEnvironment::add();

// The fake URL handler changes XDG_DATA_HOME, so it comes after the keyring has started
// and before anything opens an address.
class UrlHandlerEnvironment : public ::testing::Environment {
  public:
    // Dereferences a pointer that is null before SetUp and after TearDown, so call it only while a
    // test is running, not from static initializers.
    static test::FakeUrlHandler& handler() { return *handler_; }
    // The handler is built here and not in a constructor, because the environment object itself is
    // created during static initialization, before the keyring's own setup has run.
    void SetUp() override { handler_ = std::make_unique<test::FakeUrlHandler>(); }
    void TearDown() override { handler_.reset(); }

  private:
    static inline std::unique_ptr<test::FakeUrlHandler> handler_;
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here may free the
// pointer.
[[maybe_unused]] const auto* const url_env =
    ::testing::AddGlobalTestEnvironment(new UrlHandlerEnvironment);

const std::string kMark(kUserTextMark);

// Builds an expected text as a command returns it when it is meant for the player: the mark first,
// then the English words. Plain results such as `cancelled` are compared without it.
std::string en(std::string_view text) {
    return kMark + std::string(text);
}

const std::string kLoginNeeded = en("Sign in in Settings → Account to start translating");
const std::string kSessionExpired =
    en("You've been signed out. Sign in again in Settings → Account");
const std::string kCloudError =
    en("The Quillmar AI server ran into a problem. Please try again shortly");
const std::string kOffline =
    en("Can't reach the Quillmar AI server. Check your internet connection");

// Compared as text, so the order of the keys and the explicit nulls count. PkceGateway's answer
// gives only user, email and logins; the fields it leaves out must come back as null.
constexpr std::string_view kAccount =
    R"({"user":"u1","email":"a@b.c","name":null,"logins":["email"],"usage":null,"limits":null,"resets_at":null,"region":null,"cn_consent":null})";

// Gives each test its own gateway, data folder, state and event receiver. The keyring and the URL
// handler are shared by the whole process, so the session entry is deleted on both sides of a
// test, and tests count opened addresses from a `before` value.
class AccountTest : public ::testing::Test {
  protected:
    AccountTest() {
        (void)win::credential_delete(win::kSessionEntry);
        // The expected texts above are English, so the interface language is fixed here. Tests
        // that change it compare against the catalogue of the other language instead.
        state_change_config(*state, [](AppConfig& c) { c.ui_lang = Lang::en; });
        // The result is dropped on purpose: the call empties the receiver, so that a test's first
        // count begins at zero.
        account_changes();
    }
    ~AccountTest() override { (void)win::credential_delete(win::kSessionEntry); }

    // How many `account_changed` events arrived since the last call.
    int account_changes() {
        // Drains the receiver, so each call both counts and resets: two calls in a row give the
        // number and then 0. Events of other kinds are taken out and lost as well.
        int n = 0;
        while (auto got = events.try_recv()) {
            if (const auto* e = std::get_if<AppEvent>(&*got))
                n += std::holds_alternative<event::AccountChanged>(*e) ? 1 : 0;
        }
        return n;
    }

    // Reads the keyring itself, unlike `account_status`, which also counts a token from the
    // environment as signed in.
    std::optional<std::string> stored() { return win::credential_get(win::kSessionEntry); }

    // Writes straight to the keyring, bypassing `session_store`, so it sends no event and leaves
    // the consent flag alone. The ASSERT inside ends only this helper, not the calling test.
    void sign_in_stored(const std::string& token) {
        ASSERT_TRUE(win::credential_set(win::kSessionEntry, token));
    }

    // The order of these members matters. The server must exist before its address goes into the
    // environment, the environment must be set before the state is built, and the receiver needs
    // the state's event bus. Destruction runs the other way round.
    test::FakeHttpServer gateway;
    test::ScopedEnv gateway_url{"QUILLMAR_GATEWAY_URL", gateway.url()};
    // A token in the developer's own environment would count as a session and break the signed-out
    // cases, so the variable is removed for the length of the test.
    test::ScopedEnv no_token{"QUILLMAR_TOKEN", std::nullopt};
    // This variable decides which translator is built, and with it the `cloud` field of the
    // status, so it must not leak in from outside.
    test::ScopedEnv no_provider{"QUILLMAR_PROVIDER", std::nullopt};
    test::TempDir data{"quillmar-account"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, data.path());
    EventBus::Receiver events = state->events.subscribe();
};

// A fake gateway's sign-in: the poll answers 202 `pending` times, then checks the proof
// key of the poll against the challenge of the page the browser was asked to open.
struct PkceGateway {
    // With 3, polls 1 to 3 get a 202 and the fourth is checked and answered, which is why the test
    // expects `polls` to be 4.
    int pending = 3;
    // Guards `polls` and `check_failure` while requests are answered. The test reads both without
    // it, but only after `login_browser` has returned.
    std::mutex mutex;
    int polls = 0;
    // Says why the proof check failed, for the test's assertion message. It stays empty as long as
    // no check has failed.
    std::string check_failure;

    FakeResponse answer(const FakeRequest& request) {
        // Answered before the lock and the counter, so the logout at the end of the test is not
        // counted as a poll.
        if (request.target == "/v1/auth/logout") return FakeResponse::json(200, "{}");
        if (request.target != "/v1/auth/poll")
            return FakeResponse::json(404, R"({"error":"nope"})");
        std::lock_guard lock(mutex);
        if (++polls <= pending) return FakeResponse::json(202, "");
        const auto body = nlohmann::json::parse(request.body);
        const std::string verifier = body.at("verifier");
        // The newest address is taken as the one belonging to this sign-in. With nothing recorded,
        // `url` is empty, the challenge stays empty too, and the check below refuses the poll.
        const auto opened = UrlHandlerEnvironment::handler().opened();
        const std::string url = opened.empty() ? "" : opened.back();
        // The 10 is the length of `challenge=`. For `?challenge=AB&lang=en` the value starts at
        // `at + 10` and the `&` stands at `at + 12`, which leaves a count of 2. Without a
        // following `&` the count becomes huge, and `substr` cuts it at the end of the string.
        const auto at = url.find("challenge=");
        const std::string challenge =
            at == std::string::npos ? "" : url.substr(at + 10, url.find('&', at) - at - 10);
        // 43 characters is the shortest verifier PKCE allows. The page carries only the challenge
        // derived from it, so a match shows that the poll comes from the same sign-in that opened
        // the page.
        if (verifier.size() != 43 || challenge.empty() || pkce_challenge(verifier) != challenge) {
            check_failure = "verifier " + verifier + " does not match " + url;
            return FakeResponse::json(400, R"({"error":"login_failed"})");
        }
        return FakeResponse::json(
            200, R"({"token":"tok-9","account":{"user":"u1","email":"a@b.c","logins":["email"]}})");
    }
};

// Shortens only the pause between polls; the other timing members keep their defaults. Tests that
// need a different clock replace `now` on the returned value.
LoginTiming fast_timing() {
    return LoginTiming{.poll_period = std::chrono::milliseconds(20)};
}

TEST_F(AccountTest, BrowserSignInWithProofKeyThenStatusAndLogout) {
    PkceGateway fake;
    // The handler holds `fake` by reference, and the gateway, a fixture member, outlives it.
    // Requests must therefore be over when the test body ends.
    gateway.set_handler([&](const FakeRequest& r) { return fake.answer(r); });
    // The handler keeps the addresses of earlier tests too, so the test looks for one more than
    // this number, not for a total of one.
    const auto before = UrlHandlerEnvironment::handler().opened().size();

    const CommandResult result =
        test::run_async(login_browser(state, "google", false, fast_timing()));
    ASSERT_TRUE(result) << result.error() << " " << fake.check_failure;
    EXPECT_EQ(*result, kAccount);
    EXPECT_EQ(fake.polls, 4);
    EXPECT_EQ(account_changes(), 1);

    // Waits for the address to be recorded. The exact size check that follows makes sure `back()`
    // is this sign-in's page and that no second one was opened.
    const auto opened = UrlHandlerEnvironment::handler().wait_for(before + 1);
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_THAT(opened.back(), StartsWith(gateway.url() + "/auth/google/start?challenge="));
    EXPECT_THAT(opened.back(), HasSubstr("&lang=en"));
    EXPECT_THAT(opened.back(), Not(HasSubstr("link=")));
    // Up to here the gateway has seen only polls. They name the device but carry no authorization
    // header, since the verifier is what proves who is asking.
    for (const auto& request : gateway.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("authorization"), std::nullopt);
        EXPECT_EQ(nlohmann::json::parse(request.body).at("device"), "Linux · Quillmar AI 0.1.3");
    }

    // The token lives in the keyring now; the environment holds none.
    EXPECT_EQ(stored(), "tok-9");
    EXPECT_EQ(account_status(*state).signed_in, true);
    EXPECT_EQ(json::to_json(account_status(*state)),
              R"({"cloud":true,"signed_in":true,"server":")" + gateway.url() + R"("})");

    // A command without a value answers with the JSON text `null`. Its request below still carries
    // tok-9, so the token has to be read before the keyring entry is deleted.
    ASSERT_EQ(test::run_async(logout(state)), CommandResult("null"));
    const auto requests = gateway.requests();
    EXPECT_EQ(requests.back().target, "/v1/auth/logout");
    EXPECT_EQ(requests.back().header("authorization"), "Bearer tok-9");
    EXPECT_EQ(requests.back().body, "{}");
    EXPECT_FALSE(account_status(*state).signed_in);
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(account_changes(), 1);
}

// The provider word is put into the address percent-encoded: `/` becomes `%2F`, `?` becomes `%3F`
// and `#` becomes `%23`. Left raw, the slash would split the segment, the question mark would
// start the query early, and the hash would cut off everything after it, the challenge included.
TEST_F(AccountTest, ProviderWordIsOnePathSegment) {
    gateway.set_handler([](const FakeRequest&) {
        return FakeResponse::json(200, R"({"token":"t","account":{"user":"u"}})");
    });
    const auto before = UrlHandlerEnvironment::handler().opened().size();
    ASSERT_TRUE(test::run_async(login_browser(state, "../x?y=1#z", false, fast_timing())));
    const auto opened = UrlHandlerEnvironment::handler().wait_for(before + 1);
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_THAT(opened.back(),
                StartsWith(gateway.url() + "/auth/%2E%2E%2Fx%3Fy%3D1%23z/start?challenge="));
}

TEST_F(AccountTest, CancelAndSupersedeEndTheWait) {
    // The gateway never gets past 202, so the waits in this test can end only by being superseded
    // or cancelled.
    gateway.set_handler([](const FakeRequest&) { return FakeResponse::json(202, ""); });
    // `run_async` blocks until the command has finished, so each of the two overlapping sign-ins
    // needs a thread of its own.
    auto first = std::async(std::launch::async, [&] {
        return test::run_async(login_browser(state, "steam", false, fast_timing()));
    });
    // Two requests show that the first sign-in is already polling. Starting the second any earlier
    // could supersede it before its wait had begun.
    ASSERT_TRUE(gateway.wait_for_requests(2));
    // A second sign-in supersedes the first.
    auto second = std::async(std::launch::async, [&] {
        return test::run_async(login_browser(state, "discord", false, fast_timing()));
    });
    EXPECT_EQ(first.get(), CommandResult(std::unexpected(std::string("cancelled"))));
    // Counted after the first sign-in has returned, so the two further requests waited for next
    // can come only from the second.
    const auto seen = gateway.request_count();
    ASSERT_TRUE(gateway.wait_for_requests(seen + 2));
    login_cancel(*state);
    EXPECT_EQ(second.get(), CommandResult(std::unexpected(std::string("cancelled"))));
    const auto after_cancel = gateway.request_count();
    // 100 ms is five poll periods of 20 ms. A poll loop that outlived the cancel would raise the
    // request count in that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(gateway.request_count(), after_cancel);
    EXPECT_EQ(stored(), std::nullopt);
}

// Replaces the clock with a fixed list, so a limit of ten minutes is tested without waiting for
// it. The first reading marks the opening of the browser, the next two each allow a poll, and the
// fourth ends the wait: two requests in all.
TEST_F(AccountTest, TheClockEndsTheWaitAfterTheLimit) {
    gateway.set_handler([](const FakeRequest&) { return FakeResponse::json(202, ""); });
    using std::chrono::seconds;
    const auto t0 = std::chrono::steady_clock::now();
    // Browser opened at t0; a clock that went back counts as no time; 600 s exactly still
    // polls; one tick later the sign-in has expired.
    std::vector<std::chrono::steady_clock::time_point> ticks = {
        t0, t0 - seconds(5), t0 + seconds(600), t0 + seconds(600) + std::chrono::milliseconds(1)};
    std::size_t next = 0;
    LoginTiming timing = fast_timing();
    // Hands out one tick per call and then repeats the last one, so an extra reading sees an
    // expired clock and not an out-of-range index. It refers to locals by reference, which holds
    // because `run_async` returns only when the command is done.
    timing.now = [&] { return ticks.at(std::min(next++, ticks.size() - 1)); };
    const CommandResult result = test::run_async(login_browser(state, "google", false, timing));
    EXPECT_EQ(result, CommandResult(std::unexpected(en("That sign-in took too long. Try again"))));
    EXPECT_EQ(gateway.request_count(), 2u);
}

// Runs the browser sign-in against one short list of poll answers per case and checks the result
// together with the number of events.
TEST_F(AccountTest, BrowserSignInAnswers) {
    struct Case {
        const char* name;
        std::vector<FakeResponse> answers;
        CommandResult result;
        int changes;
    };
    std::vector<Case> cases;
    // A connection closed without an answer does not end the sign-in: the next poll gets the
    // token. In the expected account, missing `logins` become an empty list while other missing
    // fields become null.
    cases.push_back(
        {"unreachable poll, then signed in",
         {FakeResponse::close_at_once().with_header("Connection", "close"),
          FakeResponse::json(200, R"({"token":"t2","account":{"user":"u2"}})")},
         R"({"user":"u2","email":null,"name":null,"logins":[],"usage":null,"limits":null,"resets_at":null,"region":null,"cn_consent":null})",
         1});
    // Linking answers with an account but no token. That still counts as success and sends the
    // event.
    cases.push_back(
        {"account only: a link",
         {FakeResponse::json(200, R"({"account":{"user":"u3","logins":["steam"]}})")},
         R"({"user":"u3","email":null,"name":null,"logins":["steam"],"usage":null,"limits":null,"resets_at":null,"region":null,"cn_consent":null})",
         1});
    // A 200 whose body cannot be read ends the wait with the general error, unlike the dropped
    // connection above, which is tried again.
    cases.push_back(
        {"not JSON", {FakeResponse::text(200, "<html>")}, std::unexpected(kCloudError), 0});
    cases.push_back(
        {"refused",
         {FakeResponse::json(403, R"({"error":"link_taken"})")},
         std::unexpected(en("That account is already linked to another Quillmar AI account")),
         0});
    // Not const, because the queued answers are moved out of the case into the server.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        (void)win::credential_delete(win::kSessionEntry);
        account_changes();
        // A new server per case keeps unused answers from reaching the next one. The scoped
        // variable points the command at it and gives the fixture's address back at the end of the
        // round.
        test::FakeHttpServer server;
        test::ScopedEnv url{"QUILLMAR_GATEWAY_URL", server.url()};
        for (auto& a : c.answers) server.enqueue(std::move(a));
        EXPECT_EQ(test::run_async(login_browser(state, "google", false, fast_timing())), c.result);
        EXPECT_EQ(account_changes(), c.changes);
    }
    // Only the answer with a token stored one.
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(AccountTest, LinkAsksForATicketWithTheSession) {
    // Without a session nothing is sent.
    EXPECT_EQ(test::run_async(login_browser(state, "steam", true, fast_timing())),
              CommandResult(std::unexpected(kLoginNeeded)));
    EXPECT_EQ(gateway.request_count(), 0u);

    sign_in_stored("tok-1");
    // A browser sign-in takes its number from this counter. Comparing it before and after shows
    // that the command stopped at the ticket, before that step.
    const auto seq = state->login_seq.load();
    // The ticket is a number where a string is needed, so the answer counts as unreadable although
    // its status is 200.
    gateway.enqueue(FakeResponse::json(200, R"({"ticket":7})"));
    EXPECT_EQ(test::run_async(login_browser(state, "steam", true, fast_timing())),
              CommandResult(std::unexpected(kCloudError)));
    EXPECT_EQ(state->login_seq.load(), seq);  // no browser opened

    const auto before = UrlHandlerEnvironment::handler().opened().size();
    // The ticket has a space and an `&` to test its encoding: it must arrive as `a+b%26c`. A raw
    // `&` would end the `link` parameter after `a b`.
    gateway.enqueue(FakeResponse::json(200, R"({"ticket":"a b&c"})"));
    gateway.enqueue(
        FakeResponse::json(200, R"({"account":{"user":"u1","logins":["email","steam"]}})"));
    EXPECT_TRUE(test::run_async(login_browser(state, "steam", true, fast_timing())));
    // Request 0 is the one answered with the bad ticket, 1 is the second ticket request and 2 is
    // the poll. Only the ticket requests carry the session; the poll goes without it even though
    // one is stored.
    const auto requests = gateway.requests();
    EXPECT_EQ(requests.at(1).target, "/v1/auth/link");
    EXPECT_EQ(requests.at(1).header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests.at(2).header("authorization"), std::nullopt);
    const auto opened = UrlHandlerEnvironment::handler().wait_for(before + 1);
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_THAT(opened.back(), HasSubstr("&lang=en&link=a+b%26c"));
    // The poll's answer held no token, so the session that asked for the link stays in place.
    EXPECT_EQ(stored(), "tok-1");

    // A session the gateway refuses is cleared.
    gateway.enqueue(FakeResponse::json(401, R"({"error":"login_required"})"));
    // The successful link has sent its own event. It is drained here so that the count below
    // covers only the clearing of the session.
    account_changes();
    EXPECT_EQ(test::run_async(login_browser(state, "steam", true, fast_timing())),
              CommandResult(std::unexpected(kSessionExpired)));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(account_changes(), 1);
}

TEST_F(AccountTest, AccountMeReadsTheAccountAndItsConsentFlag) {
    // No session: nothing sent, nothing cleared, no event.
    EXPECT_EQ(test::run_async(account_me(state)), CommandResult(std::unexpected(kLoginNeeded)));
    EXPECT_EQ(gateway.request_count(), 0u);
    EXPECT_EQ(account_changes(), 0);

    sign_in_stored("tok-1");
    gateway.enqueue(FakeResponse::json(200, R"({"user":"u","region":"cn"})"));
    auto me = test::run_async(account_me(state));
    ASSERT_TRUE(me);
    EXPECT_THAT(*me, HasSubstr(R"("region":"cn","cn_consent":null})"));
    // For region `cn` a missing `cn_consent` means that consent is still needed, and only an
    // explicit true lifts the flag.
    EXPECT_TRUE(state->cn_consent_required.load());
    EXPECT_EQ(gateway.requests().at(0).header("authorization"), "Bearer tok-1");
    EXPECT_EQ(gateway.requests().at(0).method, "GET");

    gateway.enqueue(FakeResponse::json(200, R"({"user":"u","region":"cn","cn_consent":true})"));
    ASSERT_TRUE(test::run_async(account_me(state)));
    EXPECT_FALSE(state->cn_consent_required.load());
    // Reading the account sends no event, even though it has just changed the consent flag twice.
    EXPECT_EQ(account_changes(), 0);

    // 401: the session is cleared and the front end told before the rejection.
    gateway.enqueue(FakeResponse::json(401, "{}"));
    // The 401 came with an empty object, so the status alone is enough to end the session; no
    // error code is needed.
    EXPECT_EQ(test::run_async(account_me(state)), CommandResult(std::unexpected(kSessionExpired)));
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(account_changes(), 1);
    EXPECT_FALSE(account_status(*state).signed_in);
}

TEST_F(AccountTest, ConsentFollowsTheReturnedAccount) {
    sign_in_stored("tok-1");
    gateway.enqueue(FakeResponse::json(200, R"({"user":"u","region":"cn","cn_consent":false})"));
    auto result = test::run_async(account_cn_consent(state, false));
    ASSERT_TRUE(result);
    EXPECT_EQ(gateway.requests().at(0).target, "/v1/me/cn-consent");
    EXPECT_EQ(gateway.requests().at(0).body, R"({"consent":false})");
    EXPECT_EQ(gateway.requests().at(0).header("content-type"), "application/json");
    // The flag is true because the returned account says `cn_consent` is false.
    EXPECT_TRUE(state->cn_consent_required.load());
    EXPECT_EQ(account_changes(), 1);

    // An answer without `user`: the general error; flag, session and events unchanged.
    gateway.enqueue(FakeResponse::json(200, R"({"region":"cn"})"));
    // The command asks for consent true, yet the flag must stay as it was: it follows the account
    // in the answer, not the argument of the request.
    EXPECT_EQ(test::run_async(account_cn_consent(state, true)),
              CommandResult(std::unexpected(kCloudError)));
    EXPECT_TRUE(state->cn_consent_required.load());
    EXPECT_EQ(stored(), "tok-1");
    EXPECT_EQ(account_changes(), 0);
}

TEST_F(AccountTest, DeleteClearsOnlyWhenTheGatewayDid) {
    sign_in_stored("tok-1");
    {
        // Points the command at a port where nothing listens, so the connection is refused. The
        // gateway never sees this request, which is why the DELETE below is its request 0.
        test::ScopedEnv away{"QUILLMAR_GATEWAY_URL",
                             "http://127.0.0.1:" + std::to_string(test::closed_loopback_port())};
        EXPECT_EQ(test::run_async(account_delete(state)), CommandResult(std::unexpected(kOffline)));
    }
    EXPECT_EQ(stored(), "tok-1");
    // A 204 has no body, so the command must succeed without parsing one.
    gateway.enqueue(FakeResponse::text(204, ""));
    EXPECT_EQ(test::run_async(account_delete(state)), CommandResult("null"));
    EXPECT_EQ(gateway.requests().at(0).method, "DELETE");
    EXPECT_EQ(stored(), std::nullopt);
    EXPECT_EQ(account_changes(), 1);
}

TEST_F(AccountTest, LogoutSignsOutLocallyWhateverTheGatewaySays) {
    // Created before the first logout, since the test checks the lines logged by both of the first
    // two calls.
    test::LogCapture logs;
    // No session: no request, an INFO line, the flag cleared, the event sent.
    state->cn_consent_required = true;
    EXPECT_EQ(test::run_async(logout(state)), CommandResult("null"));
    EXPECT_EQ(gateway.request_count(), 0u);
    EXPECT_EQ(logs.find(spdlog::level::info, "signing out on the server: cloud: no_token").size(),
              1u);
    EXPECT_FALSE(state->cn_consent_required.load());
    EXPECT_EQ(account_changes(), 1);

    // Offline: still signed out here.
    sign_in_stored("tok-1");
    {
        test::ScopedEnv away{"QUILLMAR_GATEWAY_URL",
                             "http://127.0.0.1:" + std::to_string(test::closed_loopback_port())};
        EXPECT_EQ(test::run_async(logout(state)), CommandResult("null"));
    }
    EXPECT_EQ(stored(), std::nullopt);
    // The capture runs through the whole test, so this shorter prefix matches both the `no_token`
    // line from the first logout and the one from the refused connection.
    EXPECT_EQ(logs.find(spdlog::level::info, "signing out on the server: cloud:").size(), 2u);

    // A token from the environment only is sent, and survives.
    test::ScopedEnv env_token{"QUILLMAR_TOKEN", "env-tok"};
    gateway.enqueue(FakeResponse::json(200, "{}"));
    EXPECT_EQ(test::run_async(logout(state)), CommandResult("null"));
    // The keyring is empty by now, so the token can only come from the environment. Logging out
    // deletes the keyring entry but cannot touch the variable, and the status therefore still says
    // signed in.
    EXPECT_EQ(gateway.requests().at(0).header("authorization"), "Bearer env-tok");
    EXPECT_TRUE(account_status(*state).signed_in);
}

TEST_F(AccountTest, EmailSignInTrimsAndStores) {
    sign_in_stored("old-tok");  // never sent by the sign-in requests
    // Three languages are in play. With no interface language chosen, the system's Portuguese must
    // win; Chinese is set as `user_lang` only to show that it is not the one used.
    state_change_config(*state, [](AppConfig& c) {
        c.ui_lang.reset();
        c.user_lang = Lang::zh;
    });
    state->system_lang = Lang::pt;  // the interface's language until the player picks one
    gateway.enqueue(FakeResponse::json(200, R"({"sent":true})"));
    EXPECT_EQ(test::run_async(login_email_start(state, " \u00a0a@b.c \n")), CommandResult("null"));
    // A 200 with an empty body holds neither token nor account, so the sign-in fails with the
    // general error and the old token stays.
    gateway.enqueue(FakeResponse::json(200, ""));
    EXPECT_EQ(test::run_async(login_email_verify(state, "a@b.c", " 123456 ")),
              CommandResult(
                  std::unexpected(i18n_lookup(Lang::pt, "backend.cloud_error").insert(0, kMark))));
    EXPECT_EQ(stored(), "old-tok");
    gateway.enqueue(FakeResponse::json(400, R"({"error":"code_wrong"})"));
    EXPECT_EQ(test::run_async(login_email_verify(state, "a@b.c", "1")),
              CommandResult(std::unexpected(kMark + i18n_lookup(Lang::pt, "backend.code_wrong"))));
    gateway.enqueue(
        FakeResponse::json(200, R"({"account":{"user":"u","region":"cn"},"token":"new-tok"})"));
    account_changes();
    auto verified = test::run_async(login_email_verify(state, " a@b.c", "123456\t"));
    ASSERT_TRUE(verified);
    EXPECT_THAT(*verified, StartsWith(R"({"user":"u",)"));
    EXPECT_EQ(stored(), "new-tok");
    EXPECT_TRUE(state->cn_consent_required.load());
    EXPECT_EQ(account_changes(), 1);

    const auto requests = gateway.requests();
    // One start request and three attempts to verify. The bodies are compared as text, so the
    // order of the keys counts as well as the trimmed values.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/v1/auth/email/start");
    EXPECT_EQ(requests[0].body, R"({"email":"a@b.c","lang":"pt"})");
    EXPECT_EQ(requests[1].target, "/v1/auth/email/verify");
    EXPECT_EQ(requests[1].body,
              R"({"code":"123456","device":"Linux · Quillmar AI 0.1.3","email":"a@b.c"})");
    for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), std::nullopt) << r.target;
}

// An answer of an odd shape is not an error here: items that are not strings are dropped, and a
// missing list, a list that is not an array or a top level that is not an object gives `[]`. Only
// a failed request is rejected.
TEST_F(AccountTest, LoginMethodsKeepTheTextItems) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"logins":["email",7,null,"steam"]})", R"(["email","steam"])"},
        {R"({"logins":"email"})", "[]"},
        {R"({"other":1})", "[]"},
        {R"([1])", "[]"},
    };
    for (const auto& [answer, result] : cases) {
        gateway.enqueue(FakeResponse::json(200, answer));
        EXPECT_EQ(test::run_async(account_methods(state)), CommandResult(result)) << answer;
    }
    EXPECT_EQ(gateway.requests().at(0).target, "/v1/config");
    gateway.enqueue(FakeResponse::json(403, R"({"error":"accounts_unavailable"})"));
    EXPECT_EQ(
        test::run_async(account_methods(state)),
        CommandResult(std::unexpected(en("Accounts aren't available right now. Try again later"))));
}

TEST_F(AccountTest, GatewayFailuresBecomeTheirTexts) {
    const auto cloud = [](CloudErrorKind kind) { return ProviderError::cloud(std::move(kind)); };
    // Each pair is an error and the exact text shown for it. Codes with a text of their own get
    // it, while an unknown one such as `no_such_code` falls back to the general server text, so a
    // new gateway code still yields a readable message.
    const std::pair<ProviderError, std::string> cases[] = {
        {ProviderError::network("cloud", {TransportErrorKind::connect, "refused"}), kOffline},
        {cloud(CloudErrorKind::simple(CloudCode::no_token)), kLoginNeeded},
        {cloud(CloudErrorKind::simple(CloudCode::login_required)), kSessionExpired},
        {cloud(CloudErrorKind::upgrade_required("0.2.0")),
         en("This version of Quillmar AI is too old. Update it to keep translating")},
        {cloud(CloudErrorKind::rate_limited(3)),
         en("Too many translations at once. Wait a few seconds")},
        {cloud(CloudErrorKind::bad_request("x")), kCloudError},
        {cloud(CloudErrorKind::server_error("unreadable answer: x")), kCloudError},
        {cloud(CloudErrorKind::other("monthly_limit")),
         en("Translation isn't available right now")},
        {cloud(CloudErrorKind::other("code_expired")), en("That code has expired. Send a new one")},
        {cloud(CloudErrorKind::other("login_expired")),
         en("That sign-in took too long. Try again")},
        {cloud(CloudErrorKind::other("cn_consent_required")),
         en("The mainland China route needs your consent first: agree in Settings → Account")},
        {cloud(CloudErrorKind::other("no_such_code")), kCloudError},
        // Any other failure at the gateway is the server's, not a provider's.
        {ProviderError{ProviderError::Http{"cloud", 502, "<html>"}}, kCloudError},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(cloud_error_to_ui(*state, error), text) << text;
    // A direct provider's failure is no gateway failure.
    EXPECT_EQ(cloud_error_message(*state, ProviderError{ProviderError::Http{"openai", 500, "x"}}),
              std::nullopt);
    // The UI language is the player's.
    state_change_config(*state, [](AppConfig& c) { c.ui_lang = Lang::de; });
    // The same error now gives German: the language is looked up at the time of the call and is
    // not stored in the error.
    EXPECT_EQ(cloud_error_to_ui(*state, cases[0].first),
              kMark + i18n_lookup(Lang::de, "backend.cloud_offline"));
}

// A provider called with the player's key: the pages say what happened, naming the provider
// as the catalogue does, and never show the transport's or the service's own English.
TEST_F(AccountTest, ProviderFailuresSayWhatHappenedInThePlayersLanguage) {
    // The errors below name only the id `haiku`. The translator built from this entry lets the
    // texts show the label `Claude Haiku 4.5` instead.
    ProviderConfig haiku{.id = "haiku",
                         .kind = ProviderKind::anthropic,
                         .model = "claude-haiku-4-5",
                         .label = "Claude Haiku 4.5"};
    const auto no_keys = [](std::string_view) { return std::optional<std::string>{}; };
    *state->translator.lock() =
        translator_new({haiku}, Routes{"haiku", "haiku", "haiku", {}, std::nullopt}, no_keys);
    // The body is there to be ignored: none of the expected texts contain `details`, just as none
    // contain the host name used by `network` below.
    const auto http = [](std::uint16_t status) {
        return ProviderError{ProviderError::Http{"haiku", status, R"({"error":"details"})"}};
    };
    // `answered` separates a service that was never reached from one whose answer could not be
    // read. With the same error kind, false gives the advice about the connection and true blames
    // the provider.
    const auto network = [](TransportErrorKind kind, bool answered = false) {
        return ProviderError::network(
            "haiku", {kind, "Could not resolve host: api.anthropic.com", answered});
    };
    const std::string offline = en("Can't reach Claude Haiku 4.5. Check your internet connection");
    const std::string failed = en("Claude Haiku 4.5 ran into a problem. Try again shortly");
    // Statuses the player can act on have their own text: 401 and 403 for the key, 402 for credit,
    // 404 for the model, 429 for waiting. Others, such as 500 and 529, share the general one.
    const std::pair<ProviderError, std::string> cases[] = {
        {network(TransportErrorKind::connect), offline},
        {network(TransportErrorKind::network), offline},
        {network(TransportErrorKind::timeout), en("Claude Haiku 4.5 didn't answer in time. Try again")},
        // An answer that came and could not be read.
        {network(TransportErrorKind::network, true), failed},
        {http(401), en("Claude Haiku 4.5 refused the API key: check it in Settings → Translation")},
        {http(403), en("Claude Haiku 4.5 refused the API key: check it in Settings → Translation")},
        {http(429),
         en("Claude Haiku 4.5 is limiting requests right now. Wait a moment and try again")},
        {http(402), en("Claude Haiku 4.5 says the account's credit or quota is used up: top it "
                       "up, or choose another provider in Settings → Translation")},
        {http(404), en("Claude Haiku 4.5 refused the request: choose another model or provider "
                       "in Settings → Translation")},
        {http(500), failed},
        {http(529), failed},
        {ProviderError{ProviderError::ProviderMessage{"haiku", "overloaded_error"}}, failed},
        {ProviderError{ProviderError::Declined{"haiku", "refusal"}},
         en("Claude Haiku 4.5 declined to translate this text")},
        {ProviderError{ProviderError::UnknownProvider{"gpt-9"}},
         en("gpt-9 isn't in the provider list: choose another provider in Settings → "
            "Translation")},
        // The missing key's error carries the display name already.
        {ProviderError{ProviderError::NoKey{"Claude Haiku 4.5", "ANTHROPIC_API_KEY"}},
         en("Claude Haiku 4.5 needs an API key: add it in Settings → Translation")},
        // A provider the catalogue no longer holds keeps the name the error gives.
        {ProviderError{ProviderError::Http{"retired", 503, ""}},
         en("retired ran into a problem. Try again shortly")},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(cloud_error_to_ui(*state, error), text) << provider_error_text(error);

    state_change_config(*state, [](AppConfig& c) { c.ui_lang = Lang::ru; });
    EXPECT_EQ(cloud_error_to_ui(*state, cases[0].first),
              kMark + i18n_lookup(Lang::ru, "backend.provider_offline",
                                  {{"provider", "Claude Haiku 4.5"}}));
    // Compared with the written-out sentence and not with a catalogue lookup, so a change to the
    // Russian text or its placeholder shows up here.
    EXPECT_EQ(cloud_error_to_ui(*state, http(401)),
              kMark + "Сервис Claude Haiku 4.5 не принял API-ключ: проверьте его в разделе "
                      "Настройки → Перевод");
}

TEST_F(AccountTest, StatusServerIsTrimmedAndSessionStoreFollowsTheAccount) {
    {
        // Blanks at both ends and the trailing slashes are removed, so that paths such as `/v1/me`
        // can be appended without a double slash.
        test::ScopedEnv url{"QUILLMAR_GATEWAY_URL", " \thttp://127.0.0.1:9// \n"};
        EXPECT_EQ(account_status(*state).server, "http://127.0.0.1:9");
    }
    EXPECT_FALSE(account_status(*state).signed_in);
    ASSERT_TRUE(session_store(*state, SignedIn{"t", Account{.user = "u", .region = "cn"}}));
    EXPECT_TRUE(state->cn_consent_required.load());
    EXPECT_TRUE(account_status(*state).signed_in);
    // The region is compared exactly: `cn` raises the flag, `CN` does not. Storing the same token
    // again still sends an event, which gives the 2 below.
    ASSERT_TRUE(session_store(*state, SignedIn{"t", Account{.user = "u", .region = "CN"}}));
    EXPECT_FALSE(state->cn_consent_required.load());
    EXPECT_EQ(account_changes(), 2);
    // `cloud` follows the translator in effect, which changes only when it is rebuilt.
    EXPECT_TRUE(account_status(*state).cloud);
    {
        test::ScopedEnv provider{"QUILLMAR_PROVIDER", "openai"};
        EXPECT_TRUE(account_status(*state).cloud);
        translator_rebuild(*state);
        EXPECT_FALSE(account_status(*state).cloud);
    }
    // The variable is unset again by now, but the translator keeps the provider it was built with
    // until this call.
    translator_rebuild(*state);
    EXPECT_TRUE(account_status(*state).cloud);
    session_clear(*state);
    session_clear(*state);  // nothing left to delete: only the event
    EXPECT_EQ(account_changes(), 2);
    EXPECT_EQ(stored(), std::nullopt);
}

// A 401 `login_required` clears the session only when the request carried it: the link
// request and the account commands. The sign-in requests carry no token, so their answer
// says nothing about the session.
TEST_F(AccountTest, OnlyARequestMadeWithTheSessionClearsItOnA401) {
    struct Case {
        const char* name;
        // A function that makes the command, not the command itself: an awaitable runs only once,
        // and creating it inside the loop lets the session and the answer be prepared first.
        std::function<asio::awaitable<CommandResult>()> call;
        bool clears;
    };
    const Case cases[] = {
        {"sign-in methods", [&] { return account_methods(state); }, false},
        {"e-mail code", [&] { return login_email_start(state, "a@b.c"); }, false},
        {"e-mail sign-in", [&] { return login_email_verify(state, "a@b.c", "1"); }, false},
        {"browser sign-in's poll",
         [&] { return login_browser(state, "google", false, fast_timing()); }, false},
        {"link", [&] { return login_browser(state, "steam", true, fast_timing()); }, true},
        {"account", [&] { return account_me(state); }, true},
        {"consent", [&] { return account_cn_consent(state, true); }, true},
        {"delete", [&] { return account_delete(state); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew in each round, because a previous case may have cleared it.
        sign_in_stored("tok-1");
        account_changes();
        // One answer is enough, since the 401 ends each command at its first request: the ticket
        // request for `link`, the first poll for the browser sign-in.
        gateway.enqueue(FakeResponse::json(401, R"({"error":"login_required"})"));
        // The text is the same in all cases, whether or not the session is cleared, so only the
        // checks that follow tell the two groups apart.
        EXPECT_EQ(test::run_async(c.call()), CommandResult(std::unexpected(kSessionExpired)));
        EXPECT_EQ(stored(), c.clears ? std::nullopt : std::optional<std::string>("tok-1"));
        EXPECT_EQ(account_status(*state).signed_in, !c.clears);
        EXPECT_EQ(account_changes(), c.clears ? 1 : 0);
    }
}

// Storing and clearing the session wait on the keyring and rebuild the translator under the
// settings lock: that runs on the blocking pool, and the task thread, which every
// translation shares, stays free meanwhile (here: while the settings are held elsewhere).
TEST_F(AccountTest, SessionChangesLeaveTheTaskThreadFree) {
    // The state is given this pool's executor and outlives the pool, so the executor is taken back
    // on the last line of the test, before the pool is destroyed.
    asio::thread_pool pool(1);
    *state->blocking_executor.lock() = pool.get_executor();
    // Runs `command` on one task thread; once the store holds `expect_stored` (the rebuild
    // comes next and waits for the settings), a job posted to that thread must still run.
    const auto check = [&](asio::awaitable<CommandResult> command,
                           std::optional<std::string> expect_stored) {
        // Only `runner` calls `run` on this context, so it has exactly one task thread, and a
        // single blocking call there would stop everything else queued on it.
        asio::io_context tasks;
        std::optional<CommandResult> result;
        // Only queues the command; nothing runs before `runner` starts, by which time the settings
        // lock is already held.
        asio::co_spawn(tasks, std::move(command),
                       [&](std::exception_ptr, CommandResult r) { result = std::move(r); });
        std::promise<void> ran;
        {
            // Kept in an optional so that the lock can be released before the end of the block.
            std::optional settings(state->config.lock());
            std::thread runner([&] { tasks.run(); });
            // Gives the command up to 5 seconds (1000 rounds of 5 ms) to reach the keyring change.
            // If it never does, the loop still ends, so the test cannot hang here.
            for (int i = 0; i < 1000 && stored() != expect_stored; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            asio::post(tasks, [&] { ran.set_value(); });
            // An EXPECT, so that a failure still reaches the unlock and the join: leaving early
            // would destroy a running `std::thread` and end the whole process. The time limit
            // turns a blocked task thread into a failed check.
            EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)),
                      std::future_status::ready);
            // Must come before the join. The command is waiting for these settings, so joining
            // first would wait forever.
            settings.reset();
            runner.join();
        }
        EXPECT_TRUE(result && *result) << (result ? result->error() : "no result");
    };
    sign_in_stored("tok-1");
    gateway.enqueue(FakeResponse::json(200, "{}"));
    check(logout(state), std::nullopt);
    gateway.enqueue(FakeResponse::json(200, R"({"account":{"user":"u"},"token":"tok-2"})"));
    check(login_email_verify(state, "a@b.c", "1"), "tok-2");
    EXPECT_EQ(account_changes(), 2);
    *state->blocking_executor.lock() = std::nullopt;
}

// Through the dispatcher: every account command has its body.
TEST_F(AccountTest, TheTenCommandsAnswer) {
    const AppContext context = app_context_build({});
    Runtime runtime;
    Dispatcher dispatcher{context, runtime};
    dispatcher.manage(state);
    // A 500 for each request makes the gateway commands fail at once. An error counts as an answer
    // here; the test refuses only the placeholder text.
    gateway.set_handler([](const FakeRequest&) { return FakeResponse::json(500, "{}"); });
    const std::pair<const char*, const char*> calls[] = {
        {"account_status", "{}"},
        {"account_methods", "{}"},
        {"login_cancel", "{}"},
        {"login_browser", R"({"provider":"google","link":true})"},
        {"login_email_start", R"({"email":"a@b.c"})"},
        {"login_email_verify", R"({"email":"a@b.c","code":"1"})"},
        {"account_me", "{}"},
        {"account_cn_consent", R"({"consent":true})"},
        {"account_delete", "{}"},
        {"logout", "{}"},
    };
    for (const auto& [name, args] : calls) {
        testing::ReplyProbe probe;
        CommandCall c{.name = name, .args = nlohmann::json::parse(args), .reply = probe.reply()};
        ASSERT_TRUE(dispatcher.invoke(c));
        const auto answer = probe.wait();
        ASSERT_TRUE(answer) << name;
        EXPECT_THAT(answer->text, Not(HasSubstr("is not available yet"))) << name;
    }
    // The 1 comes from `login_cancel`. The `login_browser` call asks for a link without a session,
    // so it is turned away before it takes a number or opens a page.
    EXPECT_EQ(state->login_seq.load(), 1u);
}

}  // namespace
}  // namespace quillmar::desktop

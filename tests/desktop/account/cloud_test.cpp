// The reaction to failed gateway translations (one notice per text and 30 s, sign-out,
// update mark, consent prompt) and the consent gate, on a real state with a private keyring.
#include "quillmar/desktop/account/cloud.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "keyring.hpp"
#include "log_capture.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/updates/update.hpp"
#include "quillmar/win/credentials.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;

// Drives report_cloud_error and cloud_consent_check on a real state and judges them by what they
// leave behind: events on the bus, log lines, the consent flag and the keyring entry. The fixture
// subscribes before a test body runs, and events() drains the receiver, so a comparison covers
// only what was sent since the drain before it. Most reports pass an explicit time counted from
// t0, so the quiet time is stepped through without sleeping.
[[maybe_unused]] const auto* const keyring = test::KeyringEnvironment::add();

ProviderError cloud(CloudErrorKind kind) {
    return ProviderError::cloud(std::move(kind));
}
ProviderError simple(CloudCode code) {
    return cloud(CloudErrorKind::simple(code));
}
// The provider name alone varies: with the same refused connection, "cloud" is treated as the
// gateway and shown, while "openai" is a direct provider and stays silent.
ProviderError network(std::string provider) {
    return ProviderError::network(std::move(provider),
                                  TransportError{TransportErrorKind::connect, "refused"});
}

class ReportCloudError : public ::testing::Test {
  protected:
    // Some tests compare with literal English texts, so the language is fixed here.
    ReportCloudError() { state->config.lock()->ui_lang = Lang::en; }

    // The events sent since the last call, as "type" or "type: text".
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // try_recv does not wait: work on other threads must be joined before the drain, or its
        // events are missed.
        while (auto got = receiver.try_recv()) {
            const auto* event = std::get_if<AppEvent>(&*got);
            if (!event) continue;
            if (const auto* notice = std::get_if<event::Notice>(event)) {
                EXPECT_EQ(notice->ms, 6000u);
                out.push_back("notice: " + notice->text);
            } else if (const auto* toast = std::get_if<event::Toast>(event)) {
                out.push_back("toast " + toast->level + ": " + toast->message);
            } else {
                out.emplace_back(app_event_type(*event));
            }
        }
        return out;
    }
    // One showing is two events with the same text, the notice first; comparing vectors makes that
    // order count.
    std::vector<std::string> shown(const std::string& text) {
        return {"notice: " + text, "toast error: " + text};
    }
    // value() throws when an error has no text, so this is called only for failures expected to be
    // shown.
    std::string text_of(const ProviderError& error) {
        return cloud_error_message(*state, error).value();
    }

    // Declaration order matters: the state needs the folder's path and the receiver needs the
    // state's bus. Destruction runs in reverse, so the folder outlives both.
    test::TempDir data{"quillmar-cloud"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, data.path());
    EventBus::Receiver receiver = state->events.subscribe();
    const Instant t0 = std::chrono::steady_clock::now();
};

TEST_F(ReportCloudError, TwentyConcurrentReportsOfOneFailureShowItOnce) {
    test::LogCapture logs;
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 20; ++i)
        tasks.emplace_back(
            [this] { report_cloud_error(*state, cloud(CloudErrorKind::rate_limited(2))); });
    // Destroying a jthread joins it, so all 20 reports have returned before the events are
    // drained.
    tasks.clear();
    EXPECT_EQ(events(), shown("Too many translations at once. Wait a few seconds"));
    EXPECT_EQ(logs.find(spdlog::level::warn, "translation problem: ").size(), 1u);
}

// The quiet time counts from when a text was shown; another text shows at once and takes
// the slot over. Failures the player cannot act on, and direct providers' failures, show
// nothing.
TEST_F(ReportCloudError, OneNoticePerTextAndQuietTime) {
    const ProviderError busy = simple(CloudCode::rate_limited);
    const ProviderError quota = cloud(CloudErrorKind::quota_exhausted(20));
    struct Step {
        const char* name;
        ProviderError error;
        std::chrono::milliseconds at;
        bool shown;
    };
    // The steps share one state, so their order matters. "busy" is shown at 0 s and again at 31 s;
    // had the silent report at 29.9 s restarted the quiet time, 31 s would be silent too. "quota"
    // takes the slot at 31.5 s, so "busy" shows at 32 s, only 1 s after its last showing. From 100
    // s on, steps lie over 30 s after the last showing, so silence there comes from the kind of
    // failure.
    const std::vector<Step> steps = {
        {"first", busy, 0ms, true},
        {"5 s later", busy, 5s, false},
        {"29.9 s after it was shown", busy, 29900ms, false},
        {"31 s after it was shown", busy, 31s, true},
        {"another text at once", quota, 31500ms, true},
        {"the first text again", busy, 32s, true},
        {"a clock that reads earlier", busy, 1s, false},
        {"too long", simple(CloudCode::too_long), 100s, false},
        {"monthly limit", cloud(CloudErrorKind::other("monthly_limit")), 200s, false},
        {"a direct provider unreachable", network("openai"), 300s, false},
        {"a direct provider's HTTP error", ProviderError{ProviderError::Http{"openai", 500, "{}"}},
         400s, false},
        {"the gateway unreachable", network("cloud"), 500s, true},
        {"a code without a text", cloud(CloudErrorKind::other("weird_code")), 600s, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        report_cloud_error(*state, step.error, t0 + step.at);
        if (step.shown)
            EXPECT_EQ(events(), shown(text_of(step.error)));
        else
            EXPECT_EQ(events(), std::vector<std::string>{});
    }
    // The loop takes its expected text from cloud_error_message itself, so a wrong wording would
    // pass there; the literal pins it.
    EXPECT_EQ(text_of(network("cloud")),
              "Can't reach the Quillmar AI server. Check your internet connection");
    EXPECT_EQ(text_of(cloud(CloudErrorKind::other("weird_code"))),
              text_of(simple(CloudCode::server_error)));
}

// Sign-out, the consent prompt and the update mark happen for every report, also when its
// text is not shown again.
TEST_F(ReportCloudError, SignsOutRaisesConsentAndMarksTheUpdate) {
    // Raised beforehand so that the check below can see the sign-out clear it.
    state->cn_consent_required = true;
    report_cloud_error(*state, simple(CloudCode::login_required), t0);
    const std::string signed_out = text_of(simple(CloudCode::login_required));
    EXPECT_EQ(signed_out, "You've been signed out. Sign in again in Settings → Account");
    // With no pool set up here, the sign-out is done before the report returns, and its event
    // precedes the notice.
    std::vector<std::string> want = {"account_changed"};
    for (auto& e : shown(signed_out)) want.push_back(e);
    EXPECT_EQ(events(), want);
    EXPECT_FALSE(state->cn_consent_required);
    report_cloud_error(*state, simple(CloudCode::login_required), t0 + 1s);
    EXPECT_EQ(events(), std::vector<std::string>{"account_changed"});

    const ProviderError consent = cloud(CloudErrorKind::other("cn_consent_required"));
    report_cloud_error(*state, consent, t0 + 2s);
    // The flag is already up by now, so this second report adds neither an account_changed nor a
    // notice.
    report_cloud_error(*state, consent, t0 + 3s);
    EXPECT_TRUE(state->cn_consent_required);
    want = {"account_changed"};
    for (auto& e : shown(text_of(consent))) want.push_back(e);
    EXPECT_EQ(events(), want);

    test::LogCapture logs;
    auto service = std::make_shared<UpdateService>();
    service->updates = std::make_shared<Updates>();
    // The service has to be registered before the reports, since the update mark is read back from
    // it.
    update_service_register(*state, service);
    const ProviderError old = cloud(CloudErrorKind::upgrade_required("9.0.0"));
    report_cloud_error(*state, old, t0 + 4s);
    report_cloud_error(*state, old, t0 + 5s);
    EXPECT_TRUE(service->updates->required);
    EXPECT_EQ(logs.find(spdlog::level::warn, "the server no longer serves this version").size(),
              1u);
    EXPECT_EQ(events(), shown(text_of(old)));
}

// Signing out waits on the keyring and a translator rebuild: the report hands it to the
// blocking pool and returns, so the translation task that reported goes on at once.
TEST_F(ReportCloudError, SignOutIsLeftToTheBlockingPool) {
    ASSERT_TRUE(win::credential_set(win::kSessionEntry, "tok-1"));
    // The only thread is held by a waiting job, so a sign-out queued behind it cannot run until
    // the release. The pool is local and dies before the fixture's state, hence the executor is
    // taken back at the end.
    boost::asio::thread_pool pool(1);
    std::promise<void> release;
    boost::asio::post(pool, [busy = release.get_future().share()] { busy.wait(); });
    *state->blocking_executor.lock() = pool.get_executor();

    report_cloud_error(*state, simple(CloudCode::login_required), t0);
    EXPECT_EQ(win::credential_get(win::kSessionEntry), "tok-1");  // the pool is still busy
    EXPECT_EQ(events(), shown(text_of(simple(CloudCode::login_required))));
    // Release comes before join, which would otherwise wait forever; join then lets the queued
    // sign-out finish, so its results can be checked.
    release.set_value();
    pool.join();
    EXPECT_EQ(win::credential_get(win::kSessionEntry), std::nullopt);
    EXPECT_EQ(events(), std::vector<std::string>{"account_changed"});
    *state->blocking_executor.lock() = std::nullopt;
}

TEST_F(ReportCloudError, ConsentGateRefusesOnlyThroughTheGatewayWhileConsentIsNeeded) {
    auto direct = translator_new({}, routes_default(),
                                 [](std::string_view) { return std::optional<std::string>{}; });
    auto gateway = translator_new({}, routes_default(),
                                  [](std::string_view) { return std::optional<std::string>{}; });
    gateway->set_gateway(gateway_client_new("http://127.0.0.1:9", "tok", "0.1.0"));

    *state->translator.lock() = gateway;
    EXPECT_TRUE(cloud_consent_check(*state));
    state->cn_consent_required = true;
    const auto refused = cloud_consent_check(*state);
    // Stops the test here if nothing was refused, as error() below is only meaningful on a
    // refusal.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), cloud(CloudErrorKind::other("cn_consent_required")));
    EXPECT_EQ(cloud_error_to_ui(*state, refused.error()), "\u2063" + text_of(refused.error()));
    *state->translator.lock() = direct;
    // The consent flag is still up: changing the translator alone opens the gate.
    EXPECT_TRUE(cloud_consent_check(*state));
}

}  // namespace
}  // namespace quillmar::desktop

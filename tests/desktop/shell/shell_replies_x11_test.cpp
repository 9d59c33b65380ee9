// Page calls answered by the thousand under Xvfb: the four windows all show a page
// (tests/fixtures/shell_pages/bridge_stress.js) that keeps many calls in flight with a timer
// adding more, while native events arrive from another thread. Calls are answered on the UI
// thread, from worker threads, refused or dropped there; then every page waits on one call
// answered only after a quiet spell longer than the web engine keeps its idle script context
// (10 s), and the same answer again at once, then a second round. Every answer must reach its
// page intact, and the process must live through it all. scripts/test.sh also runs this test
// built for release: the engine's own allocator there turns a misuse of its script contexts
// into a crash within a few hundred answers, which the sanitizer build does not show.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/desktop/shell/context.hpp"
#include "quillmar/desktop/shell/shell.hpp"
#include "quillmar/embedded/shell_test_pages.hpp"
#include "quillmar/embedded/web.hpp"
#include "shell_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct BridgeStressPlan {
    int calls = 700;                          // per page, before the late call
    int after = 150;                          // per page, after it
    int parallel = 8;                         // calls a page keeps in flight
    int tick_ms = 3;                          // the page's timer
    std::chrono::milliseconds quiet{12'000};  // nothing crosses the bridge before the late answer
};

struct BridgeStressOutcome {
    bool finished = false;  // every page reported
    // The report of each window's page: answered, ticks, events, failures.
    std::map<std::string, nlohmann::json> reports;
    int late_calls = 0;  // late calls taken (one per page)
    int answers = 0;     // answers the native side gave or dropped, ticks included
};

// The stress page in every window of the application's context.
AppContext bridge_stress_context() {
    AppContext context = app_context_build([](std::string_view path) {
        if (auto file = embedded::shell_test_pages().find(path)) return file;
        return embedded::web().find(path);
    });
    for (auto& window : context.windows) {
        window.page = "bridge_stress.html";
        window.page_on_demand = false;
    }
    return context;
}

// The text of the answer to call n, as the page expects it.
std::string bridge_stress_answer(int n) {
    std::string word = "k" + std::to_string(n % 13) + "\u00b7\u043a\u043b\u044e\u0447\U0001F600";
    std::string text;
    for (int i = 0; i < (n % 13) * 40; ++i) text += word;
    return nlohmann::json{{"k", n % 13}, {"text", text}}.dump();
}

// Runs the stress on `shell` (created from bridge_stress_context) with the UI loop on the
// calling thread, until every page has reported or `timeout` passed.
BridgeStressOutcome run_bridge_stress(Shell& shell, const BridgeStressPlan& plan,
                                      std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const std::size_t pages = shell.context().windows.size();
    BridgeStressOutcome out;
    boost::asio::thread_pool workers(2);
    std::vector<std::shared_ptr<Reply>> late;
    std::optional<Clock::time_point> all_late_at;
    bool late_answered = false;
    std::atomic<bool> emitting{true};
    std::atomic<int> answers{0};

    shell.set_command_handler([&](CommandCall& call) {
        if (call.name == "stress_plan") {
            call.reply.resolve(nlohmann::json{
                {"calls", plan.calls},
                {"after", plan.after},
                {"parallel", plan.parallel},
                {"tick_ms",
                 plan.tick_ms}}.dump());
        } else if (call.name == "stress_tick") {
            ++answers;
            call.reply.resolve(R"("tick")");
        } else if (call.name == "stress_echo") {
            ++answers;
            const int n = call.args.value("n", -1);
            const std::string mode = call.args.value("mode", "");
            if (mode == "ui") {
                call.reply.resolve(bridge_stress_answer(n));
                return true;
            }
            auto reply = std::make_shared<Reply>(std::move(call.reply));
            boost::asio::post(workers, [reply = std::move(reply), mode, n]() mutable {
                if (mode == "thread")
                    reply->resolve(bridge_stress_answer(n));
                else if (mode == "reject")
                    reply->reject("refused " + std::to_string(n));
                reply.reset();  // "drop": let go unanswered, on this thread
            });
        } else if (call.name == "stress_late") {
            late.push_back(std::make_shared<Reply>(std::move(call.reply)));
            ++out.late_calls;
            if (late.size() == pages) {
                emitting = false;
                all_late_at = Clock::now();
            }
        } else if (call.name == "stress_again") {
            call.reply.resolve(R"("late")");
        } else if (call.name == "stress_report") {
            out.reports[call.window] = call.args;
            call.reply.resolve("null");
        } else {
            return false;
        }
        return true;
    });

    std::jthread events([&](std::stop_token stop) {
        int n = 0;
        while (!stop.stop_requested()) {
            if (emitting)
                shell.emit_all("quillmar:event",
                               nlohmann::json{{"type", "stress"}, {"n", n++}}.dump());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    out.finished = pump_until(
        [&] {
            if (all_late_at && !late_answered && Clock::now() - *all_late_at >= plan.quiet) {
                late_answered = true;
                for (auto& reply : std::exchange(late, {}))
                    boost::asio::post(workers, [reply] { reply->resolve(R"("late")"); });
                emitting = true;
            }
            return out.reports.size() == pages;
        },
        timeout);
    events.request_stop();
    events.join();
    workers.join();
    shell.set_command_handler(nullptr);
    out.answers = answers;
    return out;
}

TEST(ShellReplies, ThousandsOfAnswersFromEveryThreadReachTheirPages) {
    if (!have_display()) GTEST_SKIP() << "no X display";
    const AppContext context = bridge_stress_context();
    auto shell = Shell::create(context);
    ASSERT_TRUE(shell) << shell.error();

    const BridgeStressPlan plan;
    const BridgeStressOutcome out = run_bridge_stress(**shell, plan, 240s);
    ASSERT_TRUE(out.finished) << "pages that reported: " << out.reports.size();
    EXPECT_EQ(out.late_calls, 4);
    const int per_page = plan.calls + plan.after;
    for (const auto& [window, report] : out.reports) {
        SCOPED_TRACE(window);
        EXPECT_EQ(report["answered"], per_page);
        EXPECT_EQ(report["failures"], nlohmann::json::array());
        EXPECT_GT(report["ticks"].get<int>(), 0);
        EXPECT_GT(report["events"].get<int>(), 0);
    }
    EXPECT_GE(out.answers, 4 * per_page);
}

}  // namespace
}  // namespace quillmar::desktop

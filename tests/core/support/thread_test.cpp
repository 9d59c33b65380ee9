/*
 * Tests what happens to exceptions, names and stop requests at thread boundaries. guard and
 * spawn_thread catch what a body throws and log it as a "panic: " event, so the process carries
 * on. An exception outside both ends in std::terminate, where the installed hook logs it before
 * handing over to the earlier handler. LogCapture is how the tests see these events, and joining a
 * thread first ensures that its results are complete.
 */
#include "quillmar/core/support/thread.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"

namespace quillmar {
namespace {

TEST(Guard, TurnsExceptionsIntoPanicEventsAndDefaults) {
    test::LogCapture capture;
    // A body that returns normally passes its value through and logs nothing, which is why four
    // calls leave three events.
    EXPECT_EQ(guard("parse", [] { return 7; }), 7);
    EXPECT_EQ(guard("parse", []() -> int { throw std::runtime_error("bad input"); }, -1), -1);
    // An int is not a std::exception and has no message to quote, hence "unknown exception" in the
    // log. With no fallback given, the result is a default-constructed string.
    EXPECT_EQ(guard("cb", []() -> std::string { throw 42; }), "");
    guard("void cb", [] { throw std::logic_error("oops"); });

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 3u);
    for (const auto& e : events) {
        EXPECT_EQ(e.level, spdlog::level::err);
        EXPECT_EQ(e.target, "quillmar_desktop::diagnostics");
    }
    EXPECT_EQ(events[0].message, "panic: parse: bad input");
    EXPECT_EQ(events[1].message, "panic: cb: unknown exception");
    EXPECT_EQ(events[2].message, "panic: void cb: oops");
}

TEST(SpawnThread, FailingBodyEndsOnlyItsThread) {
    test::LogCapture capture;
    // An exception leaving a plain std::thread body would terminate the process. Here join returns
    // normally, and the second thread shows that later ones still start.
    spawn_thread("quillmar-worker", [] { throw std::runtime_error("worker died"); }).join();

    std::atomic<bool> ran{false};
    spawn_thread("quillmar-next", [&] { ran = true; }).join();
    EXPECT_TRUE(ran);
    const auto panics = capture.find(spdlog::level::err, "panic: ");
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].message, "panic: thread 'quillmar-worker': worker died");
}

TEST(SpawnThread, NamesThreadWithinFifteenBytes) {
    // Linux allows a thread name 15 bytes plus the terminator, so "quillmar-rec-writer" is cut
    // after "wr".
    const struct {
        const char* given;
        const char* expected;
    } cases[] = {
        {"quillmar-ocr", "quillmar-ocr"},
        {"quillmar-rec-writer", "quillmar-rec-wr"},
        // 14 ASCII bytes then a two-byte letter: the letter does not fit whole.
        {"quillmar-abcde\xC3\xA9", "quillmar-abcde"},
    };
    for (const auto& c : cases) {
        std::string seen;
        // The name is read inside the new thread because it belongs to the running thread. The
        // join makes reading seen afterwards free of a race.
        spawn_thread(c.given, [&] { seen = current_thread_name(); }).join();
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(SpawnThread, StopTokenBodyStopsWhenHandleIsDropped) {
    std::atomic<bool> stopped{false};
    {
        // The body takes a stop token, and leaving the scope must both request the stop and join.
        // Without the join, stopped could be read too early and the thread could outlive the
        // variable it refers to.
        auto t = spawn_thread("quillmar-loop", [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            stopped = true;
        });
    }
    EXPECT_TRUE(stopped);
}

// An hour's sleep that returns at all was ended by the stop: before the call, or while it sleeps.
TEST(SleepUnlessStopped, AStopEndsTheSleepAndTheWholeTimeOtherwisePasses) {
    std::stop_source before;
    before.request_stop();
    EXPECT_FALSE(sleep_unless_stopped(before.get_token(), std::chrono::hours(1)));

    std::stop_source during;
    std::atomic<bool> slept{false};
    // Starts as true so that the final false can only have come from sleep_unless_stopped.
    std::atomic<bool> result{true};
    std::thread sleeper([&] {
        slept = true;
        result = sleep_unless_stopped(during.get_token(), std::chrono::hours(1));
    });
    while (!slept) std::this_thread::yield();
    during.request_stop();
    sleeper.join();
    EXPECT_FALSE(result);

    // Without a stop the sleep lasts its length; a token that can never stop sleeps too.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(
        sleep_unless_stopped(std::stop_source().get_token(), std::chrono::milliseconds(30)));
    EXPECT_TRUE(sleep_unless_stopped(std::stop_token(), std::chrono::milliseconds(1)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

// A terminate handler takes no arguments and cannot capture, so the log capture has to reach it
// through a global.
test::LogCapture* g_capture = nullptr;

// A terminate handler must not return, so this one ends in abort, which is also the death the test
// waits for.
[[noreturn]] void report_then_abort() {
    // Stands in for the runtime's own handler: shows what was logged before it ran.
    for (const auto& e : g_capture->events()) std::fprintf(stderr, "logged before: %s\n", e.message.c_str());
    std::abort();
}

TEST(PanicHookDeathTest, LogsFatalErrorThenChainsToPreviousHandler) {
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Order matters: report_then_abort is set first so that install_panic_hook finds it as the
    // previous handler. The raw std::thread is needed because spawn_thread would catch the
    // exception. The expected text appears on stderr only if the hook logs first and then chains;
    // the other order would print nothing.
    EXPECT_DEATH(
        {
            test::LogCapture capture;
            g_capture = &capture;
            std::set_terminate(report_then_abort);
            install_panic_hook();
            std::thread([] {
                set_current_thread_name("quillmar-doomed");
                throw std::runtime_error("invariant broken");
            }).join();
        },
        "logged before: panic: thread 'quillmar-doomed': invariant broken");
}

}  // namespace
}  // namespace quillmar

// The end of the program with ordered jobs still queued, on a runtime of its own: the
// settings changes asked for before are written and the pipeline's jobs dropped, and when a
// change under way does not end, the end gives up after its patience, says so, and nothing
// that was left waiting runs afterwards.
#include "quillmar/desktop/blocking.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "quillmar/desktop/config.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;

struct EndCase {
    const char* name;
    bool released_before_the_wait;  // the change under way ends while the end waits for it
    std::chrono::milliseconds patience;
    bool settles;
};

class JobsAtTheEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(JobsAtTheEnd, WritesTheQueuedSettingsChangeUnlessTheChangeUnderWayNeverEnds) {
    const EndCase& c = GetParam();
    test::TempDir dir("quillmar-jobs");
    const auto state = app_state_new(nullptr, dir.path());
    std::atomic<bool> start_ran{false};
    test::LogCapture log;
    {
        Runtime runtime;
        *state->task_executor.lock() = runtime.tasks();
        *state->blocking_executor.lock() = runtime.blocking();

        // A settings change whose write holds a pool thread until released, a start and a
        // second change queued behind it.
        std::promise<void> began, release;
        std::shared_future<void> released = release.get_future().share();
        ordered_post(
            *state, runtime.tasks(), "held save",
            [state, &began, released]() -> boost::asio::awaitable<void> {
                co_await await_blocking_save(*state, [&] {
                    began.set_value();
                    released.wait();
                });
            },
            OrderedJobKind::settings);
        ordered_post(*state, runtime.tasks(), "start",
                     [state, &start_ran]() -> boost::asio::awaitable<void> {
                         co_await await_blocking(*state, [&] { start_ran = true; });
                     });
        state_change_config_in_order(*state, "later change",
                                     [](AppConfig& config) { config.overlay.font_size = 31; });
        ASSERT_EQ(began.get_future().wait_for(30s), std::future_status::ready);

        jobs_close(*state);
        if (c.released_before_the_wait) release.set_value();
        EXPECT_EQ(jobs_settle(*state, c.patience), c.settles);
        if (!c.released_before_the_wait) release.set_value();
        // What was left on the runtime runs now, against an ended program.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (state->ordered_jobs.lock()->running && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(state->ordered_jobs.lock()->running);

        state->task_executor.lock()->reset();
        state->blocking_executor.lock()->reset();
    }

    EXPECT_FALSE(start_ran.load());
    EXPECT_EQ(state->ordered_jobs.lock()->settings, 0u);
    const auto gave_up = log.find(spdlog::level::warn, "stopped waiting for the settings");
    if (c.settles) {
        EXPECT_EQ(state->config.read()->overlay.font_size, 31u);
        EXPECT_EQ(config_load(state->config_path).overlay.font_size, 31u);
        EXPECT_THAT(gave_up, ::testing::IsEmpty());
    } else {
        EXPECT_NE(state->config.read()->overlay.font_size, 31u);
        EXPECT_FALSE(std::filesystem::exists(state->config_path));
        ASSERT_EQ(gave_up.size(), 1u);
        EXPECT_THAT(gave_up[0].message, ::testing::HasSubstr("later change"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobsAtTheEnd,
    ::testing::Values(
        // The wait lasts as long as the disk work does.
        EndCase{"ChangeUnderWayEnds", true, 30s, true},
        // The change under way never ends while the end waits: the one behind it is lost.
        EndCase{"ChangeUnderWayHangs", false, 300ms, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::desktop

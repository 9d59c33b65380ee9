// Stopping the screen reader on the UI thread of the running application, as closing the
// main window does (the pages' stop runs on the blocking pool): the stop joins
// the reading thread while that thread reads changing frames and has posted the overlay's
// window work to the UI thread, which is blocked in the stop. The reader never waits on the
// UI thread, so the stop returns; the posted work runs once the UI loop turns again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "chat_render.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/shell/overlay.hpp"
#include "test_window.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(new PrivateServers);

constexpr unsigned kWidth = 640, kHeight = 240;

// Ends the program when a guarded step does not come back: a deadlock would otherwise hold
// the test until the test runner's time-out, without saying where.
class Watchdog {
  public:
    Watchdog(std::string what, std::chrono::seconds limit)
        : thread_([this, what = std::move(what), limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [&] { return done_; })) {
                  std::fprintf(stderr, "%s did not return within %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  std::_Exit(1);
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::jthread thread_;
};

bool window_found_since(EventLog& events, std::size_t from) {
    const auto& texts = events.texts();
    for (std::size_t i = from; i < texts.size(); ++i) {
        const auto event = nlohmann::json::parse(texts[i]);
        if (event.value("type", "") == "status" && event["status"]["window_found"] == true)
            return true;
    }
    return false;
}

TEST(StopPipeline, OnTheUiThreadJoinsTheReaderWhileItReadsAndHasPostedOverlayWork) {
    RunningApp app(R"({"version":6,"ui_lang":"en","user_lang":"en","overlay":{"enabled":true},)"
                   R"("consent":{"version":1,"accepted_at":"2026-01-01T00:00:00Z"},)"
                   R"("translation":{"incoming":"mock"},)"
                   R"("ocr":{"engine":"windows","interval_ms":100},)"
                   R"("games":{"cs2":{"source":"ocr","roi":{"x":0,"y":0,"w":1,"h":1}}}})");
    ASSERT_TRUE(app.app);
    overlay_setup(app.state_handle());
    overlay_set_visible(app.state(), true);
    ASSERT_TRUE(pump_until([&] { return x_viewable(app.shell().native_handle("overlay")); }, 30s));

    // The game's chat changes all the time, so that nearly every frame goes to OCR.
    test::TestWindow game(
        {.title = "Counter-Strike 2", .x = 100, .y = 100, .width = kWidth, .height = kHeight});
    std::atomic<bool> chatting = true;
    std::jthread chatter([&] {
        for (int n = 0; chatting.load(); ++n) {
            game.show(test::render_chat({test::chat_say("", "Nightfall", {0x33, 0x99, 0xff},
                                                        "push mid now " + std::to_string(n))},
                                        kWidth, kHeight)
                          .image);
            std::this_thread::sleep_for(200ms);
        }
    });

    EventLog events(app.state());
    // First the stop comes right after the window is reported, when the overlay's move has
    // just been posted and the first frame is read; then after OCR passes have been timed.
    for (const bool after_reads : {false, true}) {
        SCOPED_TRACE(after_reads);
        const std::size_t from = events.texts().size();
        *app.state().metrics.lock() = {};
        ASSERT_TRUE(app_call(app, "start_pipeline", R"({"game":"cs2"})").ok);
        ASSERT_TRUE(
            after_reads
                ? pump_until([&] { return app.state().metrics.lock()->ocr.has_value(); }, 60s)
                : pump_until([&] { return window_found_since(events, from); }, 60s));

        {
            Watchdog watchdog("pipeline_stop on the UI thread", 120s);
            pipeline_stop(app.state());
        }
        EXPECT_FALSE(pipeline_status_snapshot(app.state()).running);
        pump_for(300ms);  // the posted overlay work runs now, against a stopped pipeline
    }
    chatting = false;
}

}  // namespace
}  // namespace quillmar::desktop

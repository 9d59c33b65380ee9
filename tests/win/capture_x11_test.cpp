// Capture of windows of another client on a private X server: the crop reads exactly the
// asked part of the window's own pixels, windows above it never show, an unmapped window
// gives no frames, a destroyed one sets `closed`, and the one-shot capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "quillmar/win/capture.hpp"
#include "servers_environment.hpp"
#include "test_window.hpp"

namespace quillmar::win {
namespace {

using namespace std::chrono_literals;
using test::TestWindow;

const auto* const kServer =
    ::testing::AddGlobalTestEnvironment(new test::ServersEnvironment(test::Servers::x));

// Ten vertical bands of known colours, alpha 255.
BgraImage colour_bands(std::uint32_t width, std::uint32_t height) {
    BgraImage image{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t band = x * 10 / width;
            std::uint8_t* p = &image.data[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(band * 25);         // blue
            p[1] = static_cast<std::uint8_t>(250 - band * 25);   // green
            p[2] = static_cast<std::uint8_t>((band % 3) * 120);  // red
            p[3] = 255;
        }
    }
    return image;
}

BgraImage right_half(const BgraImage& image) {
    return *image_crop(image, image.width / 2, 0, image.width / 2, image.height);
}

struct Capture {
    explicit Capture(const TestWindow& window, CaptureOptions options = {.min_interval = 20ms}) {
        auto [tx, r] = slot_channel<CapturedFrame>();
        rx = std::move(r);
        auto started = capture_start(window.handle(), options, std::move(tx));
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        session.emplace(std::move(*started));
    }
    // The next frame taken after everything in the slot now was dropped.
    std::optional<CapturedFrame> fresh(std::chrono::milliseconds timeout = 20s) {
        rx.try_recv();
        return rx.recv_for(timeout);
    }
    // The first frame with pixels that `wanted` accepts, nothing in the slot dropped: the
    // frame read just after a change may be there already, and past it a still window only
    // repeats. Frames read before the change and repeats are passed over.
    template <class Wanted>
    std::optional<CapturedFrame> picture(Wanted wanted, std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto frame = rx.recv_for(left);
            if (!frame || (!frame->repeated && wanted(*frame))) return frame;
        }
    }
    FrameReceiver rx;
    std::optional<CaptureSession> session;
};

TEST(CaptureX11, CropReadsExactlyTheRightPart) {
    const BgraImage bands = colour_bands(400, 120);
    TestWindow window({.title = "Dota 2", .x = 50, .y = 60, .width = 400, .height = 120});
    window.show(bands);
    Capture capture(window, {.min_interval = 20ms, .crop = RoiFrac{0.5f, 0, 0.6f, 1}});
    ASSERT_TRUE(capture.session);

    auto frame = capture.fresh();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->source_width, 400u);
    EXPECT_EQ(frame->source_height, 120u);
    EXPECT_EQ(frame->image, right_half(bands));

    capture_set_crop(*capture.session, std::nullopt);
    frame = capture.picture([](const CapturedFrame& f) { return f.image.width == 400; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image, bands);
    EXPECT_FALSE(capture_closed(*capture.session));
}

TEST(CaptureX11, WindowsAboveItNeverShow) {
    const BgraImage bands = colour_bands(300, 100);
    // One window lies over it before the capture starts, one is placed over it after.
    TestWindow window({.title = "game", .x = 100, .y = 100, .width = 300, .height = 100});
    window.show(bands);
    TestWindow before(
        {.title = "overlay", .x = 50, .y = 120, .width = 200, .height = 50, .color = 0xff0000});
    Capture capture(window);
    ASSERT_TRUE(capture.session);
    TestWindow after(
        {.title = "overlay", .x = 250, .y = 80, .width = 300, .height = 300, .color = 0x00ff00});
    after.raise();
    // Read frames hold the window alone; a still window's repeated ones hold no pixels.
    for (int i = 0; i < 3; ++i) {
        auto frame = capture.fresh();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->image, frame->repeated ? BgraImage{} : bands);
    }
}

TEST(CaptureX11, UnmappedGivesNoFramesDestroyedSetsClosed) {
    TestWindow window({.title = "game", .width = 200, .height = 100, .color = 0x123456});
    Capture capture(window);
    ASSERT_TRUE(capture.session);
    ASSERT_TRUE(capture.fresh());

    window.unmap();
    std::this_thread::sleep_for(100ms);  // a frame read before the unmap may still come
    EXPECT_FALSE(capture.fresh(400ms)) << "a frame of an unmapped window";

    window.map();
    window.move_resize(0, 0, 150, 80);
    // The first frame after the map may still have the old size; a later one has the new.
    auto frame = capture.picture([](const CapturedFrame& f) { return f.source_width == 150; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->source_width, 150u);
    EXPECT_EQ(frame->source_height, 80u);
    EXPECT_EQ(frame->image.data[0], 0x56);  // blue
    EXPECT_EQ(frame->image.data[3], 255);   // alpha

    window.destroy();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!capture_closed(*capture.session) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(capture_closed(*capture.session));
    capture.rx.try_recv();
    EXPECT_FALSE(capture.rx.recv_for(1s));  // nothing more, and the sender is gone
    EXPECT_TRUE(capture.rx.disconnected());
    capture_stop(*capture.session);
    capture_stop(*capture.session);
}

TEST(CaptureX11, StopEndsDeliveryAtOnce) {
    TestWindow window({.title = "game", .width = 100, .height = 100});
    Capture capture(window, {.min_interval = 0ms});
    ASSERT_TRUE(capture.session);
    ASSERT_TRUE(capture.fresh());
    capture_stop(*capture.session);
    capture.rx.try_recv();
    EXPECT_FALSE(capture.rx.recv_for(200ms));
    EXPECT_TRUE(capture.rx.disconnected());
}

// A window drawn again and again, without an interval (a one-shot capture, or a setting of
// 0): read a few milliseconds apart at most, not back to back; with the longest interval
// the first frame comes at once.
TEST(CaptureX11, ReadsAreAFewMillisecondsApartWithoutAnInterval) {
    TestWindow window({.title = "game", .width = 100, .height = 100});
    Capture capture(window, {.min_interval = 0ms});
    ASSERT_TRUE(capture.session);
    std::vector<CapturedFrame> frames;
    {
        std::jthread game([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                window.redraw();
                std::this_thread::sleep_for(1ms);
            }
        });
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < until)
            if (auto frame = capture.rx.recv_for(50ms)) frames.push_back(std::move(*frame));
    }
    ASSERT_GE(frames.size(), 3u);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_GE(frames[i].captured_at - frames[i - 1].captured_at, 5ms);

    Capture slow(window, {.min_interval = std::chrono::milliseconds::max()});
    ASSERT_TRUE(slow.session);
    EXPECT_TRUE(slow.rx.recv_for(20s));
    EXPECT_FALSE(slow.rx.recv_for(200ms));
}

// A window that nobody draws is not read again: every two seconds a frame marked repeated,
// without pixels, tells its owner it is still there; the frame after a drawing holds the
// new picture.
TEST(CaptureX11, AStillWindowIsRepeatedEveryTwoSecondsUntilItIsDrawn) {
    TestWindow window({.title = "game", .width = 120, .height = 80});
    window.fill(0x204060);
    Capture capture(window, {.min_interval = 20ms});
    ASSERT_TRUE(capture.session);
    ASSERT_TRUE(capture.rx.recv_for(20s));
    int still = 0;
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        if (auto frame = capture.rx.recv_for(100ms)) {
            ++still;
            EXPECT_TRUE(frame->repeated);
            EXPECT_TRUE(frame->image.data.empty());
        }
    }
    EXPECT_GE(still, 1);
    EXPECT_LE(still, 3);  // 125 at the interval

    const BgraImage bands = colour_bands(120, 80);
    window.show(bands);
    // A repeat sent just before the drawing may still be on its way; the picture follows.
    auto frame = capture.picture([](const CapturedFrame&) { return true; });
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image, bands);
}

// A window drawn twice while its owner is still busy with an older frame (the slot full),
// then left still: the pictures read meanwhile are dropped, and once the owner takes the
// slot's frame the newest drawing follows, not repeats of the frame the owner had before.
TEST(CaptureX11, TheNewestDrawingFollowsAFullSlotThoughTheWindowThenStandsStill) {
    TestWindow window({.title = "game", .width = 120, .height = 80});
    window.fill(0x204060);
    Capture capture(window, {.min_interval = 20ms});
    ASSERT_TRUE(capture.session);
    const CaptureCore& core = capture.session->core();
    const auto dropped_past = [&](std::uint64_t count) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (core.dropped() <= count && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        return core.dropped() > count;
    };
    // The first frame stays in the slot: a frame dropped says it is full.
    ASSERT_TRUE(dropped_past(0));

    const std::uint64_t before = core.dropped();
    window.fill(0x406020);
    const BgraImage newest = colour_bands(120, 80);
    window.show(newest);
    // A repeat sent before the drawings were seen and a read of the first one may be among
    // the drops; the third is past a read of the newest picture.
    ASSERT_TRUE(dropped_past(before + 2));

    auto first = capture.rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_NE(first->image, newest);
    auto frame = capture.picture([](const CapturedFrame&) { return true; });
    ASSERT_TRUE(frame) << "the newest drawing was dropped and only repeated";
    EXPECT_EQ(frame->image, newest);
}

TEST(CaptureOnceX11, WholeWindowOrTheTimeOutText) {
    const BgraImage bands = colour_bands(320, 200);
    TestWindow window({.title = "game", .x = 500, .y = 300, .width = 320, .height = 200});
    window.show(bands);
    auto image = capture_frame_once(window.handle(), 20s);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(*image, bands);

    window.unmap();
    const auto start = std::chrono::steady_clock::now();
    image = capture_frame_once(window.handle(), 500ms);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(),
              "no frame within 500ms - is the game minimized or in exclusive fullscreen? Use "
              "borderless windowed mode.");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

// An X server without the Composite extension; DISPLAY points at it while the object lives.
class ServerWithoutComposite : public test::ChildServer {
  public:
    ServerWithoutComposite() {
        if (const char* display = std::getenv("DISPLAY")) previous_ = display;
        const char* const argv[] = {"Xvfb",       "-displayfd", "3",         "-screen",
                                    "0",          "640x480x24", "-nolisten", "tcp",
                                    "-extension", "Composite",  nullptr};
        if (const std::string number = start(argv); !number.empty())
            ::setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    ~ServerWithoutComposite() { ::setenv("DISPLAY", previous_.c_str(), 1); }

  private:
    std::string previous_;
};

TEST(CaptureX11, NoCompositeExtensionIsSaidSo) {
    ServerWithoutComposite server;
    ASSERT_TRUE(server.running());
    TestWindow window({.title = "game", .width = 100, .height = 100});
    auto [tx, rx] = slot_channel<CapturedFrame>();
    auto session = capture_start(window.handle(), {}, std::move(tx));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              "screen capture is not supported on this system (no Composite extension)");
}

TEST(CaptureOnceX11, AWindowThatIsNotThereFailsAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    auto image = capture_frame_once(0x7ffff01, 30s);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), "cannot capture this window: no such window");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quillmar::win

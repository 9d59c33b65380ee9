// The capture rules without a window system: the throttle on injected times, the crop in
// pixels, one frame through stop, throttle, crop, read and the single slot; the time-out's
// duration text.
#include "quillmar/win/capture.hpp"

#include <gtest/gtest.h>

namespace quillmar::win {
namespace {

using namespace std::chrono_literals;
using Clock = CaptureCore::Clock;

const Clock::time_point t0{std::chrono::seconds(1000)};

TEST(CaptureCore, ThrottleAcceptsAfterTheMinimumInterval) {
    CaptureCore core({.min_interval = 150ms});
    // Frames at 0, 100, 160 and 250 ms: 250 is only 90 ms after the accepted 160.
    EXPECT_TRUE(core.accept(t0));
    EXPECT_FALSE(core.accept(t0 + 100ms));
    EXPECT_TRUE(core.accept(t0 + 160ms));
    EXPECT_FALSE(core.accept(t0 + 250ms));
    EXPECT_FALSE(core.accept(t0 + 100ms));  // a clock reading earlier counts as no time
    EXPECT_TRUE(core.accept(t0 + 310ms));

    CaptureCore every({.min_interval = 0ms});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(every.accept(t0));
}

TEST(CaptureCore, IntervalsOutOfRangeAreClampedNotWrapped) {
    // A setting beyond the signed range must not turn into a negative interval (no throttle
    // at all), nor one so long that a time computed from it overflows.
    struct Case {
        std::uint64_t ms;
        std::chrono::milliseconds interval;
    };
    for (const Case& c : {Case{0, 0ms}, Case{150, 150ms}, Case{3'600'000, 1h},
                          Case{3'600'001, 1h}, Case{(std::uint64_t{1} << 63) + 5, 1h},
                          Case{UINT64_MAX, 1h}}) {
        EXPECT_EQ(capture_interval(c.ms), c.interval) << c.ms;
        EXPECT_EQ(CaptureCore({.min_interval = capture_interval(c.ms)}).min_interval(), c.interval);
    }
    EXPECT_EQ(CaptureCore({.min_interval = -5ms}).min_interval(), 0ms);
    CaptureCore longest({.min_interval = std::chrono::milliseconds::max()});
    EXPECT_EQ(longest.min_interval(), kCaptureLongestInterval);
    EXPECT_TRUE(longest.accept(t0));
    EXPECT_FALSE(longest.accept(t0 + 59min));
    EXPECT_TRUE(longest.accept(t0 + 60min));
}

TEST(CaptureCore, StopsOnceAndKeepsTheClosedFlag) {
    CaptureCore core({});
    EXPECT_FALSE(core.stopped());
    EXPECT_TRUE(core.stop());
    EXPECT_FALSE(core.stop());
    EXPECT_TRUE(core.stopped());
    EXPECT_FALSE(core.closed());
    core.set_closed();
    EXPECT_TRUE(core.closed());
}

TEST(CaptureCropRect, FractionsToPixels) {
    struct Case {
        std::uint32_t w, h;
        std::optional<RoiFrac> crop;
        PixelRect rect;
    };
    const Case cases[] = {
        {1000, 500, std::nullopt, {0, 0, 1000, 500}},
        {0, 0, std::nullopt, {0, 0, 1, 1}},                          // nothing drawn yet
        {1000, 800, RoiFrac{0.5f, 0, 0.6f, 1}, {500, 0, 500, 800}},  // w clamped to 0.5
        {40, 40, RoiFrac{0, 0, 0.01f, 0.01f}, {0, 0, 1, 1}},         // round(0.4) = 0 → 1
        {3, 3, RoiFrac{0.5f, 0, 0.5f, 1}, {2, 0, 1, 3}},             // 1.5 rounds up
        {10, 10, RoiFrac{0.99f, 0.99f, 1, 1}, {9, 9, 1, 1}},         // the corner stays inside
        {1920, 1080, RoiFrac{0.02f, 0.55f, 0.3f, 0.3f}, {38, 594, 576, 324}},
        {100, 100, RoiFrac{-1, -1, 5, 5}, {0, 0, 100, 100}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(capture_crop_rect(c.w, c.h, c.crop), c.rect) << c.w << "x" << c.h;
}

// A reader that answers images of the asked size, or fails, and remembers what was asked.
struct FakeReader {
    bool fail = false;
    std::vector<PixelRect> asked;
    FrameReader reader() {
        return [this](const PixelRect& r) -> std::expected<BgraImage, std::string> {
            asked.push_back(r);
            if (fail) return std::unexpected("gone");
            return BgraImage{std::vector<std::uint8_t>(std::size_t{r.w} * r.h * 4, 9), r.w, r.h};
        };
    }
};

TEST(CaptureDeliver, FramesGoThroughThrottleCropAndSlot) {
    CaptureCore core({.min_interval = 100ms, .crop = RoiFrac{0.5f, 0, 0.5f, 1}});
    auto [tx, rx] = slot_channel<CapturedFrame>();
    FakeReader fake;

    EXPECT_TRUE(capture_deliver(core, t0, 200, 100, fake.reader(), tx));
    EXPECT_FALSE(capture_deliver(core, t0 + 50ms, 200, 100, fake.reader(), tx));  // throttled
    EXPECT_EQ(fake.asked.size(), 1u);
    EXPECT_EQ(core.dropped(), 0u);
    // Not taken yet: the next frame is read but dropped (and counted), the older one stays.
    EXPECT_FALSE(capture_deliver(core, t0 + 100ms, 200, 100, fake.reader(), tx));
    EXPECT_EQ(core.dropped(), 1u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->captured_at, t0);
    EXPECT_EQ(first->image.width, 100u);
    EXPECT_EQ(first->image.height, 100u);
    EXPECT_EQ(first->source_width, 200u);
    EXPECT_EQ(first->source_height, 100u);

    core.set_crop(std::nullopt);
    EXPECT_TRUE(capture_deliver(core, t0 + 200ms, 200, 100, fake.reader(), tx));
    EXPECT_EQ(rx.try_recv()->image.width, 200u);
}

TEST(CaptureDeliver, AFailedReadStillCountsAndAStoppedCaptureReadsNothing) {
    CaptureCore core({.min_interval = 100ms});
    auto [tx, rx] = slot_channel<CapturedFrame>();
    FakeReader fake{.fail = true};
    EXPECT_FALSE(capture_deliver(core, t0, 10, 10, fake.reader(), tx));
    fake.fail = false;
    EXPECT_FALSE(capture_deliver(core, t0 + 50ms, 10, 10, fake.reader(), tx));
    EXPECT_EQ(fake.asked.size(), 1u);
    EXPECT_TRUE(capture_deliver(core, t0 + 100ms, 10, 10, fake.reader(), tx));
    rx.try_recv();
    core.stop();
    EXPECT_FALSE(capture_deliver(core, t0 + 500ms, 10, 10, fake.reader(), tx));
    EXPECT_EQ(fake.asked.size(), 2u);
    EXPECT_FALSE(rx.try_recv());
}

TEST(DurationShortText, NumberAndUnit) {
    EXPECT_EQ(duration_short_text(3s), "3s");
    EXPECT_EQ(duration_short_text(2s), "2s");
    EXPECT_EQ(duration_short_text(1500ms), "1.5s");
    EXPECT_EQ(duration_short_text(500ms), "500ms");
    EXPECT_EQ(duration_short_text(1250us), "1.25ms");
    EXPECT_EQ(duration_short_text(10us), "10\xC2\xB5s");
    EXPECT_EQ(duration_short_text(7ns), "7ns");
    EXPECT_EQ(duration_short_text(0ns), "0ns");
    EXPECT_EQ(duration_short_text(std::chrono::nanoseconds(2'000'000'001)), "2.000000001s");
}

}  // namespace
}  // namespace quillmar::win

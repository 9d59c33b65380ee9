// The screen reader's frame rules: the region in pixels, the change test, the scale and the
// region crop.
#include "quillmar/desktop/pipeline/ocr_frame.hpp"

#include <gtest/gtest.h>

namespace quillmar::desktop {
namespace {

TEST(RoiPixelRect, AtLeastOnePixelAndInsideTheWindow) {
    // 0.01 of 50 pixels rounds to 1; w 0.5 at x 0.99 is clamped to 0.01 first.
    EXPECT_EQ(roi_pixel_rect({0.2f, 0.2f, 0.01f, 0.5f}, 50, 40), (win::PixelRect{10, 8, 1, 20}));
    EXPECT_EQ(roi_pixel_rect({0.99f, 0.0f, 0.5f, 1.0f}, 100, 10), (win::PixelRect{99, 0, 1, 10}));
}

TEST(FrameChanged, MeanDifferenceOfPointSixOrMoreIsAChange) {
    const win::BrightnessGrid grid{};
    const auto differing = [](std::size_t cells) {
        win::BrightnessGrid g{};
        for (std::size_t i = 0; i < cells; ++i) g[i] = 1;
        return g;
    };
    EXPECT_TRUE(frame_changed(std::nullopt, grid));     // the first frame
    EXPECT_FALSE(frame_changed(grid, grid));            // identical
    EXPECT_TRUE(frame_changed(grid, differing(461)));   // mean 0.6003
    EXPECT_FALSE(frame_changed(grid, differing(460)));  // mean 0.5990
    win::BrightnessGrid one_cell{};
    one_cell[0] = 255;  // a single cell, however bright, is below the mean
    EXPECT_FALSE(frame_changed(grid, one_cell));
}

TEST(OcrScale, FollowsTheWindowHeightWithinItsLimitsTimesTheFactor) {
    struct Case {
        std::uint32_t height;
        float factor;
        float scale;
    };
    const Case cases[] = {
        {2160, 1.0f, 1.0f},        {1080, 1.0f, 2.0f}, {720, 1.35f, 3.0f * 1.35f},
        {4320, 1.2f, 0.5f * 1.2f}, {0, 1.0f, 3.0f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(ocr_scale_for(1.5f, c.height, c.factor), c.scale) << c.height;
}

TEST(RegionCrop, CutsTheRegionOutOfAFrameHoldingOnlyTheBounds) {
    // A 200 × 100 window whose frame holds its right half; the region is the bottom right
    // quarter.
    win::BgraImage frame{std::vector<std::uint8_t>(100 * 100 * 4, 0), 100, 100};
    for (std::uint32_t y = 50; y < 100; ++y)
        for (std::uint32_t x = 50; x < 100; ++x) frame.data[(y * 100 + x) * 4] = 200;
    const auto crop = region_crop(frame, RoiFrac{0.75f, 0.5f, 0.25f, 0.5f},
                                  RoiFrac{0.5f, 0.0f, 0.5f, 1.0f}, 200, 100);
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->width, 50u);
    EXPECT_EQ(crop->height, 50u);
    for (std::size_t i = 0; i < crop->data.size(); i += 4) ASSERT_EQ(crop->data[i], 200) << i;
}

}  // namespace
}  // namespace quillmar::desktop

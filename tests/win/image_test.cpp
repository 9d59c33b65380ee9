#include "quillmar/win/image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vector>

namespace quillmar::win {
namespace {

// Pixel (x, y) holds B = x, G = y, R = x + y, A = 7, so every crop shows where it came from.
BgraImage coordinates_image(std::uint32_t w, std::uint32_t h) {
    BgraImage img{.data = {}, .width = w, .height = h};
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            img.data.insert(img.data.end(),
                            {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                             static_cast<std::uint8_t>(x + y), 7});
        }
    }
    return img;
}

BgraImage filled(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    BgraImage img{.data = {}, .width = w, .height = h};
    for (std::size_t i = 0; i < std::size_t{w} * h; ++i)
        img.data.insert(img.data.end(), {b, g, r, 0});
    return img;
}

void set_pixel(BgraImage& img, std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g,
               std::uint8_t r) {
    std::uint8_t* p = img.data.data() + (std::size_t{y} * img.width + x) * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
}

TEST(ImageCrop, RectangleIsMovedInsideTheImage) {
    const BgraImage src = coordinates_image(10, 8);
    struct Case {
        std::uint32_t x, y, w, h;
        std::uint32_t want_x, want_y, want_w, want_h;
    };
    const Case cases[] = {
        {2, 3, 4, 2, 2, 3, 4, 2},      // inside
        {50, 3, 4, 2, 9, 3, 1, 2},     // x beyond: last column, 1 wide
        {2, 99, 4, 2, 2, 7, 4, 1},     // y beyond: last row, 1 high
        {2, 3, 0, 0, 2, 3, 1, 1},      // zero-sized request: one pixel
        {6, 5, 100, 100, 6, 5, 4, 3},  // larger than the image: cut at its edges
        {0, 0, 10, 8, 0, 0, 10, 8},    // whole image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        const auto out = image_crop(src, c.x, c.y, c.w, c.h);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width, c.want_w);
        EXPECT_EQ(out->height, c.want_h);
        ASSERT_EQ(out->data.size(), std::size_t{c.want_w} * c.want_h * 4);
        EXPECT_EQ(out->data[0], c.want_x);
        EXPECT_EQ(out->data[1], c.want_y);
        // The last pixel is the rectangle's bottom-right corner.
        const std::size_t last = out->data.size() - 4;
        EXPECT_EQ(out->data[last], c.want_x + c.want_w - 1);
        EXPECT_EQ(out->data[last + 1], c.want_y + c.want_h - 1);
        EXPECT_EQ(out->data[last + 3], 7) << "alpha is copied as it is";
    }
}

TEST(ImageCrop, ImageWithoutPixelsIsAnError) {
    EXPECT_FALSE(image_crop(BgraImage{.data = {}, .width = 0, .height = 5}, 0, 0, 1, 1));
    EXPECT_FALSE(image_crop(BgraImage{.data = {}, .width = 5, .height = 0}, 0, 0, 1, 1));
}

TEST(ImageScale, SizesFollowTheFactor) {
    struct Case {
        std::uint32_t w, h;
        float factor;
        std::uint32_t want_w, want_h;
    };
    const Case cases[] = {
        {3, 3, 0.5f, 2, 2},       // 1.5 rounds away from zero
        {100, 10, 0.001f, 1, 1},  // never below 1
        {7, 5, -2.0f, 1, 1},      // a negative factor gives 1 x 1
        {10, 4, 2.0f, 20, 8},    {640, 240, 0.75f, 480, 180},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " * " << c.factor);
        const BgraImage out = image_scale(filled(c.w, c.h, 10, 20, 30), c.factor);
        EXPECT_EQ(out.width, c.want_w);
        EXPECT_EQ(out.height, c.want_h);
        ASSERT_EQ(out.data.size(), std::size_t{c.want_w} * c.want_h * 4);
        for (std::size_t i = 0; i < out.data.size(); i += 4) {
            ASSERT_EQ(out.data[i], 10);
            ASSERT_EQ(out.data[i + 1], 20);
            ASSERT_EQ(out.data[i + 2], 30);
            ASSERT_EQ(out.data[i + 3], 255);
        }
    }
}

TEST(ImageScale, FactorNearOneIsAnExactCopy) {
    const BgraImage src = coordinates_image(9, 4);
    EXPECT_EQ(image_scale(src, 1.005f), src);
    EXPECT_EQ(image_scale(src, 0.995f), src);
}

TEST(ImageScale, ShrinkingAveragesEverySourcePixel) {
    // One white column in every four: a filter that does not widen its support when shrinking
    // samples only the black columns near each output centre and loses the lines.
    BgraImage src = filled(16, 4, 0, 0, 0);
    for (std::uint32_t y = 0; y < 4; ++y) {
        for (std::uint32_t x = 0; x < 16; x += 4) set_pixel(src, x, y, 255, 255, 255);
    }
    const BgraImage out = image_scale(src, 0.25f);
    ASSERT_EQ(out.width, 4U);
    ASSERT_EQ(out.height, 1U);
    for (std::uint32_t x = 1; x < 3; ++x) {
        const int v = out.data[x * 4];
        EXPECT_GT(v, 30) << "column " << x;
        EXPECT_LT(v, 100) << "column " << x;
    }
}

TEST(ImageScale, EnlargingKeepsChannelsApart) {
    // Blue on the left, red on the right: the channels never mix into each other.
    BgraImage src = filled(2, 1, 255, 0, 0);
    set_pixel(src, 1, 0, 0, 0, 255);
    const BgraImage out = image_scale(src, 4.0f);
    ASSERT_EQ(out.width, 8U);
    EXPECT_EQ(out.data[0], 255);
    EXPECT_EQ(out.data[2], 0);
    EXPECT_EQ(out.data[7 * 4], 0);
    EXPECT_EQ(out.data[7 * 4 + 2], 255);
    for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(out.data[x * 4 + 1], 0);
}

TEST(ImagePng, RoundTripKeepsColoursWithOpaqueAlpha) {
    const BgraImage src = coordinates_image(37, 11);
    const auto png = image_encode_png(src);
    ASSERT_TRUE(png) << png.error();
    ASSERT_GT(png->size(), 33U);
    const std::vector<std::uint8_t> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png->begin()));
    EXPECT_EQ((*png)[24], 8) << "8 bits per channel";
    EXPECT_EQ((*png)[25], 6) << "colour type RGBA";

    const cv::Mat decoded = cv::imdecode(*png, cv::IMREAD_UNCHANGED);
    ASSERT_EQ(decoded.cols, 37);
    ASSERT_EQ(decoded.rows, 11);
    ASSERT_EQ(decoded.type(), CV_8UC4);
    for (std::size_t i = 0; i < src.data.size(); i += 4) {
        ASSERT_EQ(decoded.data[i], src.data[i]);
        ASSERT_EQ(decoded.data[i + 1], src.data[i + 1]);
        ASSERT_EQ(decoded.data[i + 2], src.data[i + 2]);
        ASSERT_EQ(decoded.data[i + 3], 255);
    }
}

TEST(ImageBuffer, ShortBufferStopsWithTheInvariant) {
    const BgraImage broken{.data = std::vector<std::uint8_t>(15), .width = 2, .height = 2};
    EXPECT_DEATH(image_scale(broken, 2.0f), "buffer size matches");
    EXPECT_DEATH((void)image_encode_png(broken), "buffer size matches");
}

TEST(ImageBrightnessGrid, EmptyImageGivesZeros) {
    const BrightnessGrid grid = image_brightness_grid(BgraImage{}, 150);
    EXPECT_EQ(grid, BrightnessGrid{});
}

TEST(ImageBrightnessGrid, OneSamplePerCellAt96By32) {
    // Every cell covers 2 x 2 pixels and samples its top-left one: 255 when that sample is
    // bright, whatever the other three hold.
    BgraImage img = filled(96, 32, 0, 0, 0);
    set_pixel(img, 0, 0, 255, 255, 255);    // cell (0, 0)
    set_pixel(img, 95, 31, 255, 255, 255);  // not sampled: odd row and column
    set_pixel(img, 10, 4, 150, 150, 150);   // luma exactly the threshold: cell (2, 5)
    set_pixel(img, 12, 4, 149, 149, 149);   // just below: cell (2, 6)
    set_pixel(img, 94, 30, 0, 0, 255);      // pure red, luma 76: cell (15, 47)
    const BrightnessGrid grid = image_brightness_grid(img, 150);
    EXPECT_EQ(grid[0], 255);
    EXPECT_EQ(grid[2 * 48 + 5], 255);
    EXPECT_EQ(grid[2 * 48 + 6], 0);
    EXPECT_EQ(grid[15 * 48 + 47], 0);
    EXPECT_EQ(image_brightness_grid(img, 76)[15 * 48 + 47], 255);
    int bright = 0;
    for (std::uint8_t cell : grid) bright += cell != 0;
    EXPECT_EQ(bright, 2);
}

TEST(ImageBrightnessGrid, SharesOfBrightSamples) {
    // 192 x 64: a cell is 4 x 4 pixels and holds 4 samples; n = 4.
    BgraImage img = filled(192, 64, 0, 0, 0);
    set_pixel(img, 0, 0, 255, 255, 255);  // 1 of 4 samples of cell (0, 0)
    for (std::uint32_t y = 4; y < 8; ++y) {
        for (std::uint32_t x = 4; x < 8; ++x) set_pixel(img, x, y, 255, 255, 255);
    }
    const BrightnessGrid grid = image_brightness_grid(img, 200);
    EXPECT_EQ(grid[0], 63) << "1/4 of 255, truncated";
    EXPECT_EQ(grid[48 + 1], 255);
}

TEST(ImageBrightnessGrid, SmallImagesFillOnlyTheirOwnColumnsAndRows) {
    const BgraImage img = filled(20, 10, 255, 255, 255);
    const BrightnessGrid grid = image_brightness_grid(img, 10);
    for (std::size_t row = 0; row < 16; ++row) {
        for (std::size_t col = 0; col < 48; ++col) {
            // Scale 1 in both directions: only even columns and rows below the size are sampled.
            const bool sampled = row < 10 && col < 20 && row % 2 == 0 && col % 2 == 0;
            ASSERT_EQ(grid[row * 48 + col], sampled ? 255 : 0) << row << "," << col;
        }
    }
}

}  // namespace
}  // namespace quillmar::win

// The pixel buffers of capture and OCR, and the pure operations on the capture's: crop, scale, PNG
// encoding and the coarse brightness grid that tells whether a chat region changed between
// frames. None of them keeps state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quillmar::win {

// 4 bytes per pixel in the order blue, green, red, alpha; rows top to bottom, each exactly
// width × 4 bytes, without gaps. `data` holds at least width × height × 4 bytes; every
// image built here holds exactly that many. Alpha means nothing to any reader.
struct BgraImage {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const BgraImage&) const = default;
};

// 3 bytes per pixel, red, green, blue; rows packed: what the PP-OCR models read.
struct RgbImage {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const RgbImage&) const = default;
};

// 16 rows of 48 cells, row-major; each cell is the share of bright samples, 0 to 255.
inline constexpr std::size_t kBrightnessGridColumns = 48;
inline constexpr std::size_t kBrightnessGridRows = 16;
using BrightnessGrid = std::array<std::uint8_t, kBrightnessGridColumns * kBrightnessGridRows>;

// The rectangle moved inside the image: x and y clamped to the last column and row, the size
// cut at the image's edge, a zero width or height raised to 1. Never fails on an image of at
// least 1 × 1; an image without pixels is an error.
std::expected<BgraImage, std::string> image_crop(const BgraImage& image, std::uint32_t x,
                                                 std::uint32_t y, std::uint32_t w, std::uint32_t h);

// Resized by `factor` with a triangle (bilinear) filter whose support widens when shrinking,
// so every source pixel counts. A factor within 0.01 of 1 gives an exact copy; the new size
// is round(size × factor), at least 1 × 1 (a negative factor gives 1 × 1). Alpha is 255.
BgraImage image_scale(const BgraImage& image, float factor);

// A PNG file (8-bit RGBA, alpha 255) of the image, or the encoder's message.
std::expected<std::vector<std::uint8_t>, std::string> image_encode_png(const BgraImage& image);

// Every second pixel of every second row is sampled; a sample whose integer luma
// (299 R + 587 G + 114 B) / 1000 reaches `threshold` counts as bright in its cell.
BrightnessGrid image_brightness_grid(const BgraImage& image, std::uint8_t threshold);

}  // namespace quillmar::win

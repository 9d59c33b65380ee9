/*
 * Crops, resamples and PNG-encodes images and condenses their brightness into a coarse grid.
 * Pixels are four bytes in the order blue, green, red, alpha, with rows packed without padding, so
 * a row starts at y × width × 4. The functions leave their input untouched and share no state;
 * each public one runs `check_buffer` before it reads pixels, and a buffer that is too short ends
 * the process. Scaling works one axis at a time: `triangle_taps` prepares the weights for both
 * axes, the horizontal pass keeps floats and the vertical pass rounds to bytes.
 */
#include "quillmar/win/image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>

#include "opencv_threads.hpp"

namespace quillmar::win {
namespace {

std::size_t pixel_bytes(const BgraImage& image) {
    // Widened before the first multiplication, so the product is not cut to 32 bits.
    return std::size_t{image.width} * image.height * 4;
}

// A record that breaks its invariant is a programming error, not a run-time condition.
void check_buffer(const BgraImage& image) {
    // A longer buffer is accepted; callers use only the first `pixel_bytes` of it.
    if (image.data.size() < pixel_bytes(image)) {
        std::fputs("buffer size matches\n", stderr);
        std::abort();
    }
}

// round(size × factor) in single precision, half away from zero, saturated to u32, at least 1.
std::uint32_t scaled_size(std::uint32_t size, float factor) {
    const float scaled = std::round(static_cast<float>(size) * factor);
    std::uint32_t n = 0;
    // The u32 maximum becomes 2^32 as a float, so whatever passes this test would not fit the cast
    // below. NaN fails both tests and ends as size 1.
    if (scaled >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())) {
        n = std::numeric_limits<std::uint32_t>::max();
    } else if (scaled > 0) {
        n = static_cast<std::uint32_t>(scaled);
    }
    return std::max<std::uint32_t>(n, 1);
}

// One output position's source taps: [first, first + weights.size()).
struct Taps {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

// The triangle filter of support 1, widened by the shrink ratio when shrinking so that every
// source pixel contributes; weights are normalised to sum 1.
std::vector<Taps> triangle_taps(std::uint32_t src, std::uint32_t dst) {
    // Shrinking 4 pixels to 2 gives ratio 2 and scale 2. Output 0 has its centre at 1.0 and taps 0
    // to 2 with raw weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
    const float ratio = static_cast<float>(src) / static_cast<float>(dst);
    // When enlarging, the support stays one source pixel to each side, which blends the two
    // nearest pixels.
    const float scale = std::max(ratio, 1.0f);
    std::vector<Taps> taps(dst);
    for (std::uint32_t out = 0; out < dst; ++out) {
        // Pixel centres lie at half positions; without the 0.5 the result would be shifted against
        // the source.
        const float centre = (static_cast<float>(out) + 0.5f) * ratio;
        const auto lo = static_cast<std::int64_t>(std::floor(centre - scale));
        const auto hi = static_cast<std::int64_t>(std::ceil(centre + scale));
        // Taps beyond the image are dropped and the normalisation below makes up for their weight.
        // `right` is at least `left + 1`, so the weight list is not empty.
        const std::int64_t left = std::clamp<std::int64_t>(lo, 0, std::int64_t{src} - 1);
        const std::int64_t right = std::clamp<std::int64_t>(hi, left + 1, src);
        Taps& t = taps[out];
        t.first = static_cast<std::uint32_t>(left);
        float sum = 0;
        for (std::int64_t i = left; i < right; ++i) {
            const float d = std::abs((static_cast<float>(i) + 0.5f - centre) / scale);
            const float w = std::max(1.0f - d, 0.0f);
            t.weights.push_back(w);
            sum += w;
        }
        if (sum > 0) {
            for (float& w : t.weights) w /= sum;
        } else {
            // Only for a single tap at the very edge: never leave a pixel black.
            t.weights.assign(t.weights.size(), 1.0f / static_cast<float>(t.weights.size()));
        }
    }
    return taps;
}

std::uint8_t to_byte(float v) {
    // Clamped before the cast, because rounding errors in the weights can carry a sum slightly
    // past 255 and an out-of-range conversion is undefined.
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

std::expected<BgraImage, std::string> image_crop(const BgraImage& image, std::uint32_t x,
                                                 std::uint32_t y, std::uint32_t w,
                                                 std::uint32_t h) {
    // Checked first, since `width - 1` below would wrap on an empty image.
    if (image.width == 0 || image.height == 0) {
        return std::unexpected(std::string("cannot crop an image without pixels"));
    }
    check_buffer(image);
    // A start outside the image moves to the last pixel, and the size is then limited to what
    // remains, at least 1. On a width of 100, x = 120 with w = 50 gives x = 99 and a width of 1.
    x = std::min(x, image.width - 1);
    y = std::min(y, image.height - 1);
    const std::uint32_t width = std::max<std::uint32_t>(std::min(w, image.width - x), 1);
    const std::uint32_t height = std::max<std::uint32_t>(std::min(h, image.height - y), 1);

    BgraImage out{.data = {}, .width = width, .height = height};
    out.data.reserve(std::size_t{width} * height * 4);
    for (std::uint32_t row = y; row < y + height; ++row) {
        const auto begin = image.data.begin() +
                           static_cast<std::ptrdiff_t>((std::size_t{row} * image.width + x) * 4);
        out.data.insert(out.data.end(), begin, begin + static_cast<std::ptrdiff_t>(width) * 4);
    }
    return out;
}

BgraImage image_scale(const BgraImage& image, float factor) {
    check_buffer(image);
    // Factors within one hundredth of 1 skip the resampling. This copy keeps the alpha bytes as
    // they are, whereas the resampled result has alpha 255.
    if (std::abs(factor - 1.0f) < 0.01f) {
        BgraImage copy{.data = {}, .width = image.width, .height = image.height};
        copy.data.assign(image.data.begin(),
                         image.data.begin() + static_cast<std::ptrdiff_t>(pixel_bytes(image)));
        return copy;
    }
    const std::uint32_t new_w = scaled_size(image.width, factor);
    const std::uint32_t new_h = scaled_size(image.height, factor);
    // Filling with 255 sets the alpha for good, as the passes below write only the three colour
    // channels. It also makes the result for an image without pixels opaque white.
    BgraImage out{.data = std::vector<std::uint8_t>(std::size_t{new_w} * new_h * 4, 255),
                  .width = new_w,
                  .height = new_h};
    if (image.width == 0 || image.height == 0) return out;

    // Horizontal pass into floats (colour channels only: alpha is 255 before and after the
    // resampling), then the vertical pass into bytes.
    const std::vector<Taps> xs = triangle_taps(image.width, new_w);
    const std::vector<Taps> ys = triangle_taps(image.height, new_h);
    // Already `new_w` wide but still as high as the source, because the vertical taps index source
    // rows. Keeping floats here means that rounding happens only once, at the end.
    std::vector<float> rows(std::size_t{new_w} * image.height * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* src = image.data.data() + std::size_t{y} * image.width * 4;
        float* dst = rows.data() + std::size_t{y} * new_w * 3;
        for (std::uint32_t x = 0; x < new_w; ++x) {
            float acc[3] = {0, 0, 0};
            const Taps& t = xs[x];
            for (std::size_t i = 0; i < t.weights.size(); ++i) {
                const std::uint8_t* p = src + (t.first + i) * 4;
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[i] * p[c];
            }
            for (int c = 0; c < 3; ++c) dst[std::size_t{x} * 3 + c] = acc[c];
        }
    }
    for (std::uint32_t y = 0; y < new_h; ++y) {
        const Taps& t = ys[y];
        std::uint8_t* dst = out.data.data() + std::size_t{y} * new_w * 4;
        for (std::uint32_t x = 0; x < new_w; ++x) {
            float acc[3] = {0, 0, 0};
            for (std::size_t i = 0; i < t.weights.size(); ++i) {
                const float* p = rows.data() + ((t.first + i) * new_w + x) * 3;
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[i] * p[c];
            }
            for (int c = 0; c < 3; ++c) dst[std::size_t{x} * 4 + c] = to_byte(acc[c]);
        }
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> image_encode_png(const BgraImage& image) {
    check_buffer(image);
    // libpng directly: OpenCV's image-file module would load some eighty libraries (GDAL,
    // Poppler, DICOM, speech) into the program for this one format.
    std::vector<std::uint8_t> opaque(
        image.data.begin(), image.data.begin() + static_cast<std::ptrdiff_t>(pixel_bytes(image)));
    // Alpha is overwritten in a copy, so that leftover alpha values cannot make the written image
    // transparent.
    for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_BGRA;  // written as an RGBA file
    const auto failed = [&png] {
        // The message lives inside `png`, so it is copied out before the structure is released.
        std::string text = png.message[0] ? png.message : "the PNG encoder refused the image";
        png_image_free(&png);
        return std::unexpected(std::move(text));
    };
    // Called without a buffer, the encoder only reports the size needed; the second call writes
    // the data and sets `size` to the bytes used. The row stride of 0 stands for tightly packed
    // rows.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, opaque.data(), 0, nullptr))
        return failed();
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, opaque.data(), 0, nullptr))
        return failed();
    out.resize(size);
    return out;
}

// Each cell tells what share of its sampled pixels reach the threshold, from 0 for none to 255 for
// all. An image without pixels gives a grid of zeros.
BrightnessGrid image_brightness_grid(const BgraImage& image, std::uint8_t threshold) {
    BrightnessGrid grid{};
    const std::uint32_t w = image.width;
    const std::uint32_t h = image.height;
    if (w == 0 || h == 0) return grid;
    check_buffer(image);

    // Cell sizes are fractional and at least one pixel, so a very small image fills only the first
    // cells.
    const float cx = std::max(static_cast<float>(w) / 48.0f, 1.0f);
    const float cy = std::max(static_cast<float>(h) * 0.0625f, 1.0f);
    std::array<std::uint32_t, kBrightnessGridColumns * kBrightnessGridRows> counts{};
    // Every second row and column is sampled, a quarter of the pixels; `n` below allows for that
    // with its factor 0.25.
    for (std::uint32_t y = 0; y < h; y += 2) {
        // Held to the last row, as the division can land on or past the end of the grid.
        const std::size_t row = std::min<std::size_t>(
            static_cast<std::size_t>(static_cast<float>(y) / cy), kBrightnessGridRows - 1);
        const std::uint8_t* line = image.data.data() + std::size_t{y} * w * 4;
        for (std::uint32_t x = 0; x < w; x += 2) {
            const std::uint8_t* p = line + std::size_t{x} * 4;
            // Integer luma with weights that add up to 1000, so the result stays within 0 to 255;
            // pure green gives 587 × 255 / 1000 = 149.
            const std::uint32_t luma = (299u * p[2] + 587u * p[1] + 114u * p[0]) / 1000u;
            if (luma < threshold) continue;
            const std::size_t col = std::min<std::size_t>(
                static_cast<std::size_t>(static_cast<float>(x) / cx), kBrightnessGridColumns - 1);
            ++counts[row * kBrightnessGridColumns + col];
        }
    }
    // The expected samples per cell. At 480 × 160 a cell is 10 × 10 pixels and `n` is 25, so 5
    // bright samples give 5 / 25 × 255 = 51.
    const float n = std::max(cx * cy * 0.25f, 1.0f);
    for (std::size_t i = 0; i < grid.size(); ++i) {
        // Cells of odd size can hold more samples than `n`: a 5 × 5 cell may have 9 against 6.25,
        // which would give 367 without the cap.
        grid[i] =
            static_cast<std::uint8_t>(std::min(static_cast<float>(counts[i]) / n * 255.0f, 255.0f));
    }
    return grid;
}

}  // namespace quillmar::win

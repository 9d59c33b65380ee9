/*
 * Prepares screen pictures for text recognition and answers whether a strip of the screen shows a
 * chat input's channel prefix. Regions are fractions of the whole frame, while the captured image
 * covers only their bounds, so strips are moved into the image's coordinates before they are cut
 * out. The memo variant of the probe compares brightness grids first and runs recognition only
 * when the strip has changed.
 */
#include "quillmar/desktop/pipeline/ocr_frame.hpp"

#include <algorithm>

#include "quillmar/core/chat/chat_patterns.hpp"
#include "quillmar/desktop/pipeline/ocr_backend.hpp"
#include "quillmar/win/capture.hpp"

namespace quillmar::desktop {

win::BgraImage ocr_test_mask(const win::BgraImage& image) {
    win::BgraImage out = image;
    const std::size_t pixels = std::size_t{image.width} * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint8_t* p = &out.data[i * 4];
        const int b = p[0], g = p[1], r = p[2];
        const int spread = std::max({b, g, r}) - std::min({b, g, r});
        // Only bright pixels with little colour become black; all others become white. The weights
        // add up to 1000, so a grey of 155 gives 155000 and turns black, while 154 turns white. A
        // spread above 85 makes even a bright pixel white.
        const bool white = spread > 85 || 299 * r + 587 * g + 114 * b < 155000;
        const std::uint8_t v = white ? 255 : 0;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    }
    return out;
}

float ocr_test_scale(float upscale, std::uint32_t frame_height) {
    const float height = static_cast<float>(std::max<std::uint32_t>(frame_height, 1));
    // An upscale of 1.5 gives 1.0 at 2160 rows and 2.0 at 1080; at 480 the 4.5 is cut to 3.0.
    // Counting a height of 0 as 1 avoids a division by zero.
    return std::clamp(upscale / 1.5f * 2160.0f / height, 0.5f, 3.0f);
}

win::PixelRect roi_pixel_rect(const RoiFrac& region, std::uint32_t width, std::uint32_t height) {
    return win::capture_crop_rect(width, height, region);
}

win::BgraImage chat_mask_apply(const win::BgraImage& image) {
    return ocr_test_mask(image);
}

// Compares the mean difference per cell with the threshold, which itself counts as a change.
// Without a reference the answer is true, so a first picture gets read.
bool frame_changed(const std::optional<win::BrightnessGrid>& reference,
                   const win::BrightnessGrid& grid) {
    if (!reference) return true;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < grid.size(); ++i)
        total += static_cast<std::uint32_t>(
            std::abs(static_cast<int>((*reference)[i]) - static_cast<int>(grid[i])));
    return static_cast<float>(total) / static_cast<float>(grid.size()) >= kFrameChangeThreshold;
}

float ocr_scale_for(float upscale, std::uint32_t height, float factor) {
    // The factor is applied after the clamp, so the result may leave the range of 0.5 to 3.0.
    return ocr_test_scale(upscale, height) * factor;
}

std::expected<win::BgraImage, std::string> region_crop(const win::BgraImage& image,
                                                       const RoiFrac& region, const RoiFrac& bounds,
                                                       std::uint32_t width, std::uint32_t height) {
    const win::PixelRect r = roi_pixel_rect(region, width, height);
    const win::PixelRect b = roi_pixel_rect(bounds, width, height);
    // A region at x 300 within bounds at x 100 starts at 200 in the image. Comparing first keeps
    // the offset from going below zero.
    return win::image_crop(image, r.x > b.x ? r.x - b.x : 0, r.y > b.y ? r.y - b.y : 0, r.w, r.h);
}

namespace {

// Whether the strip's picture shows the input's channel prefix; none when the read failed.
std::optional<bool> probe_read(const PhaseProbeContext& context, const win::BgraImage& image,
                               float factor) {
    const auto read = ocr_backend_read(context.backend, image,
                                       ocr_scale_for(context.upscale, context.height, factor));
    if (!read) return std::nullopt;
    return std::ranges::any_of(read->lines,
                               [](const OcrLine& line) { return has_whisper_target(line.text); });
}

}  // namespace

bool screen_phase_probe(const PhaseProbeContext& context, const std::optional<RoiFrac>& strip,
                        float factor) {
    if (!strip) return false;
    const auto image =
        region_crop(context.image, *strip, context.regions.bounds, context.width, context.height);
    if (!image) return false;
    // A failed read counts as no prefix here; the memo variant keeps the two apart.
    return probe_read(context, *image, factor).value_or(false);
}

bool screen_phase_probe_unless_unchanged(const PhaseProbeContext& context,
                                         const std::optional<RoiFrac>& strip, float factor,
                                         StripProbeMemo& memo) {
    if (!strip) {
        memo = {};
        return false;
    }
    const auto image =
        region_crop(context.image, *strip, context.regions.bounds, context.width, context.height);
    if (!image) {
        memo = {};
        return false;
    }
    win::BrightnessGrid grid = win::image_brightness_grid(*image, kFrameGridThreshold);
    // Grids are comparable only for the same strip in a frame of the same size; otherwise the
    // strip is read again.
    const bool same_place =
        memo.strip == strip && memo.width == context.width && memo.height == context.height;
    // The stored grid is not renewed here, so slow changes add up against the last picture
    // actually read until they reach the threshold.
    if (same_place && !frame_changed(memo.grid, grid)) return memo.hit;
    const std::optional<bool> hit = probe_read(context, *image, factor);
    if (!hit) {
        // Clearing the memo makes the next call read again, instead of keeping a false that came
        // from a failure.
        memo = {};
        return false;
    }
    memo = {strip, context.width, context.height, std::move(grid), *hit};
    return *hit;
}

}  // namespace quillmar::desktop

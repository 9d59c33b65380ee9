// The per-frame image rules of the screen reader: cutting a chat region out of a captured
// frame, the change test that lets an unchanged chat skip OCR, the system engine's scale,
// the system engine's mask, and the probe that tells the hero-pick and main-menu screens
// from play. Pure functions apart from the probe's OCR read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmar/core/settings/games.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/win/capture.hpp"
#include "quillmar/win/image.hpp"

namespace quillmar::desktop {

// `region` in pixels of a window `width` × `height`: clamped, rounded half away from zero,
// at least one pixel wide and high, and inside the window (the capture's crop rule).
win::PixelRect roi_pixel_rect(const RoiFrac& region, std::uint32_t width, std::uint32_t height);

// The chat-text mask of the system OCR engine: pixels whose channels spread by more than 85
// or whose luma sum 299 R + 587 G + 114 B is below 155000 become white, the others (bright,
// colourless chat text) black; alpha 255.
win::BgraImage ocr_test_mask(const win::BgraImage& image);

// The system OCR engine's scale for a frame of this height: upscale / 1.5 × 2160 / height
// (height at least 1), kept within 0.5 to 3.
float ocr_test_scale(float upscale, std::uint32_t frame_height);

// The system engine's chat mask (the OCR test's): bright colourless text black, the rest
// white.
win::BgraImage chat_mask_apply(const win::BgraImage& image);

// The mean absolute difference of two brightness grids at which a chat counts as changed.
inline constexpr float kFrameChangeThreshold = 0.6f;
// The brightness from which a pixel counts as text in the grids of the change test.
inline constexpr std::uint8_t kFrameGridThreshold = 150;

// Whether the chat changed since the frame whose grid is `reference`: always without a
// reference, else when the grids differ by 0.6 or more on average per cell.
bool frame_changed(const std::optional<win::BrightnessGrid>& reference,
                   const win::BrightnessGrid& grid);

// The system OCR engine's scale for a window `height` pixels high, times `factor` (larger
// for the smaller text of the draft and menu screens).
float ocr_scale_for(float upscale, std::uint32_t height, float factor);

// `region` cut out of `image`, which holds only the rectangle `bounds` of a window of
// `width` × `height` pixels; each rectangle is placed in window pixels on its own.
std::expected<win::BgraImage, std::string> region_crop(const win::BgraImage& image,
                                                       const RoiFrac& region, const RoiFrac& bounds,
                                                       std::uint32_t width, std::uint32_t height);

struct OcrBackend;

// What the phase probe looks at: one captured frame, whose `image` holds only the bounding
// rectangle of `regions` of a window `width` × `height` pixels, and the engine that reads it.
struct PhaseProbeContext {
    const CaptureRegions& regions;
    const win::BgraImage& image;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    OcrBackend& backend;
    float upscale = 1.5f;
};

// Whether the input `strip` of the frame shows the channel prefix that the game writes in
// its chat input box on that screen ("To (Allies):"). The strip is read at the scale
// `ocr_scale_for` (upscale, height, factor) by the system engine, unscaled by PP-OCR. False
// without a strip, when the strip cannot be cut out, or when the read fails.
bool screen_phase_probe(const PhaseProbeContext& context, const std::optional<RoiFrac>& strip,
                        float factor);

// What the phase probe last read in one input strip: where (the strip and the window's
// size), the brightness grid of the picture and the answer. Empty until a read succeeds.
struct StripProbeMemo {
    std::optional<RoiFrac> strip;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<win::BrightnessGrid> grid;
    bool hit = false;
};

// `screen_phase_probe` with the chat region's change test: a strip whose picture did not
// change since `memo`'s reading of the same strip keeps that answer without a read; any
// other strip is read and remembered in `memo` (a failed read is not).
bool screen_phase_probe_unless_unchanged(const PhaseProbeContext& context,
                                         const std::optional<RoiFrac>& strip, float factor,
                                         StripProbeMemo& memo);

}  // namespace quillmar::desktop

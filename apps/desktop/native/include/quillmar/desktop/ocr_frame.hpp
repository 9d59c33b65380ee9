// The per-frame image rules of the screen reader: cutting a chat region out of a captured
// frame, the change test that lets an unchanged chat skip OCR, and the system engine's
// scale. Pure functions; the mask of the system engine is `ocr_test_mask`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmar/core/settings.hpp"
#include "quillmar/win/image.hpp"

namespace quillmar::desktop {

// The mean absolute difference of two brightness grids at which a chat counts as changed.
inline constexpr float kFrameChangeThreshold = 0.6f;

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

}  // namespace quillmar::desktop

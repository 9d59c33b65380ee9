// Pixel probes of one chat line: where the coloured speaker name ends and the message
// begins, the name's colour, and how much outlined coloured text (the games' own messages)
// the line carries. Both OCR engines run them on every text line they find.
//
// Pixel classes (from the B, G, R bytes; max and min over the three channels):
//   considered     max >= 120
//   coloured       considered and (max − min) × 100 >= 45 × max
//   bright         coloured and max >= 150
//   near-white     max >= 215 and (max − min) × 100 <= 25 × max
//   dark           30 R + 59 G + 11 B < 7000
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quillmar/core/chat/ocr_line.hpp"
#include "quillmar/win/image.hpp"

namespace quillmar::win {

// Statistics of one image column over a band's rows.
struct ColumnColors {
    std::uint64_t r_sum = 0, g_sum = 0, b_sum = 0;  // over the coloured pixels
    std::uint32_t colored = 0;
    std::uint32_t bright = 0;
    std::uint32_t white = 0;  // near-white pixels
};

// Columns x0 … x0 + columns.size() − 1 over rows y0 … y1 − 1 of `image`, which must outlive
// the band. Band column i is image column x0 + i.
struct ColorBand {
    const BgraImage* image = nullptr;
    std::uint32_t x0 = 0;
    std::uint32_t y0 = 0;
    std::uint32_t y1 = 0;
    std::vector<ColumnColors> columns;
    std::uint32_t height() const { return y1 - y0; }
};

// Columns [start, end) of one hue; the sums cover only the columns whose hue joined the run.
struct ColorRun {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint64_t r_sum = 0, g_sum = 0, b_sum = 0;
};

// A line box in image pixels, as the OCR engines find it.
struct LineBox {
    float x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// Column statistics of image columns x0 … x1 − 1 over rows y0 … y1 − 1 (ranges already
// inside the image); no columns when x1 <= x0.
ColorBand image_column_colors(const BgraImage& image, std::uint32_t x0, std::uint32_t x1,
                              std::uint32_t y0, std::uint32_t y1);

// Per band row: a near-white pixel lies in band columns [a, b).
std::vector<bool> image_rows_with_white(const ColorBand& band, std::uint32_t a, std::uint32_t b);

// A dark pixel lies in row y between columns a and b inclusive (false when a > b).
bool image_row_has_dark(const BgraImage& image, std::uint32_t y, std::uint32_t a, std::uint32_t b);

// Runs of one hue from left to right; `gap` is how many columns without colour a run bridges.
std::vector<ColorRun> layout_color_runs(const ColorBand& band, std::uint32_t gap);

// Share of outlined coloured pixels among outlined coloured and near-white pixels from band
// column `first` on: near 0 for white text, near 1 for coloured text with dark outlines.
float layout_color_strength(const ColorBand& band, std::uint32_t first);

// The colour strength of a whole line box; 0 for a box 4 pixels or less wide or high.
float layout_line_color_strength(const BgraImage& image, LineBox box);

// The coloured speaker name at the start of the box and the colon after it, or none.
std::optional<NameColorSpan> layout_name_color_span(const BgraImage& image, LineBox box);

}  // namespace quillmar::win

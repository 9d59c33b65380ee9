/*
 * Finds the coloured name in front of a colon in a picture of a text line, and measures how much
 * of a line is coloured lettering with dark pixels beside it. A LineBox is first turned into whole
 * pixels, then image_column_colors tallies coloured and near-white pixels per column into a
 * ColorBand. layout_color_runs joins columns of one hue into runs, and the name search and the
 * strength measure both work on those runs. Column indexes are relative to the band's x0 until
 * results are handed out. The band only points to its image, so the image has to outlive it.
 */
#include "quillmar/win/layout.hpp"

#include <algorithm>
#include <cmath>

#include "quillmar/core/chat/color.hpp"

namespace quillmar::win {
namespace {

// The largest hue distance at which two colours count as one. Growing runs, looking past the colon
// and averaging the name's colour all share it.
constexpr float kSameHue = 25;

// Channels are widened to 32 bits so that the weighted sums and products below cannot overflow.
struct Bgr {
    std::uint32_t b, g, r;
};

// Does no bounds check: x and y must lie inside the image, whose rows are packed at 4 bytes a
// pixel.
Bgr pixel(const BgraImage& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.data.data() + (std::size_t{y} * image.width + x) * 4;
    return {p[0], p[1], p[2]};
}

std::uint32_t max3(Bgr p) {
    return std::max({p.b, p.g, p.r});
}
std::uint32_t min3(Bgr p) {
    return std::min({p.b, p.g, p.r});
}

// The spread between the channels must be at least 45% of the largest: with a maximum of 200, a
// minimum of 110 passes (9000 >= 9000) and 111 does not.
bool is_colored(Bgr p) {
    const std::uint32_t mx = max3(p);
    return mx >= 120 && (mx - min3(p)) * 100 >= 45 * mx;
}
bool is_bright_colored(Bgr p) {
    return is_colored(p) && max3(p) >= 150;
}
// Allows a spread of at most 25% of the largest channel, below the 45% is_colored asks for, so no
// pixel can be both.
bool is_near_white(Bgr p) {
    const std::uint32_t mx = max3(p);
    return mx >= 215 && (mx - min3(p)) * 100 <= 25 * mx;
}
// The weights add up to 100, so a grey of 69 is dark and one of 70 is not.
bool is_dark(Bgr p) {
    return 30 * p.r + 59 * p.g + 11 * p.b < 7000;
}

// A run's colour scaled so that its largest channel is 255.
Rgb run_color(const ColorRun& run) {
    // The floor of 1 keeps a run without any colour from dividing by zero. Sums of 400, 200 and
    // 100 give 255, 127 and 63.
    const std::uint64_t top = std::max({run.r_sum, run.g_sum, run.b_sum, std::uint64_t{1}});
    return {static_cast<std::uint8_t>(run.r_sum * 255 / top),
            static_cast<std::uint8_t>(run.g_sum * 255 / top),
            static_cast<std::uint8_t>(run.b_sum * 255 / top)};
}

// A column's mean coloured pixel; only called for columns with coloured pixels.
Rgb column_color(const ColumnColors& c) {
    return {static_cast<std::uint8_t>(c.r_sum / c.colored),
            static_cast<std::uint8_t>(c.g_sum / c.colored),
            static_cast<std::uint8_t>(c.b_sum / c.colored)};
}

// A column that reads as white glyph ink.
bool is_white_column(const ColumnColors& c) {
    return c.white > 1 && (c.colored <= c.white || c.colored < 2);
}

// Float pixel coordinate → column or row: below 0 is 0, truncated, at most `limit`.
std::uint32_t to_pixel(float v, std::uint32_t limit) {
    // Written as a negation so that NaN also ends up as 0. The limit is compared before the cast,
    // because casting a float that does not fit is undefined.
    if (!(v > 0)) return 0;
    if (v >= static_cast<float>(limit)) return limit;
    return std::min(static_cast<std::uint32_t>(v), limit);
}

struct PixelBox {
    std::uint32_t x0, x1, y0, y1;
};

std::optional<PixelBox> convert_box(const BgraImage& image, LineBox box) {
    const PixelBox b{to_pixel(box.x0, image.width), to_pixel(box.x1, image.width),
                     to_pixel(box.y0, image.height), to_pixel(box.y1, image.height)};
    // Both sides need at least 5 pixels: 10 to 14 is refused, 10 to 15 is kept. Reversed boxes
    // fail here too.
    if (b.x0 + 4 >= b.x1 || b.y0 + 4 >= b.y1) return std::nullopt;
    return b;
}

// 4 × (bright + white) < count × h over band columns [from, to): no ink to speak of.
bool quiet_columns(const ColorBand& band, std::uint32_t from, std::uint32_t to) {
    std::uint64_t ink = 0;
    for (std::uint32_t i = from; i < to; ++i) ink += band.columns[i].bright + band.columns[i].white;
    // An empty range is not quiet, since 0 < 0 is false. With 2 columns of height 20, up to 9 ink
    // pixels pass.
    return 4 * ink < std::uint64_t{to - from} * band.height();
}

}  // namespace

// The rectangle must lie inside the image; only x1 <= x0 is caught, giving a band without columns.
ColorBand image_column_colors(const BgraImage& image, std::uint32_t x0, std::uint32_t x1,
                              std::uint32_t y0, std::uint32_t y1) {
    ColorBand band{.image = &image, .x0 = x0, .y0 = y0, .y1 = y1, .columns = {}};
    if (x1 <= x0) return band;
    band.columns.resize(x1 - x0);
    for (std::uint32_t y = y0; y < y1; ++y) {
        for (std::uint32_t x = x0; x < x1; ++x) {
            const Bgr p = pixel(image, x, y);
            ColumnColors& c = band.columns[x - x0];
            if (is_colored(p)) {
                c.r_sum += p.r;
                c.g_sum += p.g;
                c.b_sum += p.b;
                ++c.colored;
                if (max3(p) >= 150) ++c.bright;
            } else if (is_near_white(p)) {
                ++c.white;
            }
        }
    }
    return band;
}

// Takes band columns [a, b) and returns one flag per row, counted from the band's y0.
std::vector<bool> image_rows_with_white(const ColorBand& band, std::uint32_t a, std::uint32_t b) {
    std::vector<bool> rows(band.height(), false);
    for (std::uint32_t y = band.y0; y < band.y1; ++y) {
        for (std::uint32_t i = a; i < b; ++i) {
            if (is_near_white(pixel(*band.image, band.x0 + i, y))) {
                rows[y - band.y0] = true;
                break;
            }
        }
    }
    return rows;
}

bool image_row_has_dark(const BgraImage& image, std::uint32_t y, std::uint32_t a, std::uint32_t b) {
    if (image.width == 0 || y >= image.height) return false;
    b = std::min(b, image.width - 1);  // never past the row's last pixel
    for (std::uint32_t x = a; x <= b; ++x) {
        if (is_dark(pixel(image, x, y))) return true;
    }
    return false;
}

// Scans left to right. A run starts at a column with at least 4 coloured pixels that outnumber the
// white ones, and grows over columns of its hue. Up to `gap` blank columns are bridged; white ink
// ends the run.
std::vector<ColorRun> layout_color_runs(const ColorBand& band, std::uint32_t gap) {
    const std::uint32_t h = band.height();
    const auto n = static_cast<std::uint32_t>(band.columns.size());
    const std::uint32_t tentative_limit = h / 2 + h;  // L
    const std::uint32_t tentative_gap = std::max(gap, tentative_limit);
    std::vector<ColorRun> runs;
    std::uint32_t pos = 0;
    while (pos < n) {
        std::uint32_t seed = pos;
        while (seed < n && !(band.columns[seed].colored >= 4 &&
                             band.columns[seed].colored > band.columns[seed].white)) {
            ++seed;
        }
        if (seed == n) break;
        const ColumnColors& s = band.columns[seed];
        ColorRun run{seed, seed + 1, s.r_sum, s.g_sum, s.b_sum};
        bool tentative = false;
        std::uint32_t tentative_start = 0;
        for (std::uint32_t k = run.end;; ++k) {
            if (k == n) break;
            const ColumnColors& c = band.columns[k];
            if (c.colored < 2) {
                if (c.white > 1 || k - run.end >= (tentative ? tentative_gap : gap)) break;
                continue;
            }
            if (c.colored <= c.white) break;
            // Columns with 2 or 3 coloured pixels are too thin to judge by hue, so they neither
            // extend nor end the run.
            if (c.colored < 4) continue;
            if (color_hue_distance(run_color(run), column_color(c)) <= kSameHue) {
                run.r_sum += c.r_sum;
                run.g_sum += c.g_sum;
                run.b_sum += c.b_sum;
                run.end = k + 1;
                tentative = false;
            } else if (tentative) {
                // Another hue is only stepped over for a while: with h = 20 and the first such
                // column at 50, one at 80 ends the run. If the run's hue returns earlier, the
                // stretch falls inside its span, but its colours stay out of the sums.
                if (k - tentative_start >= tentative_limit) break;
            } else {
                tentative = true;
                tentative_start = k;
            }
        }
        runs.push_back(run);
        // Continues from the last matching column, so a stretch of another hue that was looked at
        // in vain can still start its own run.
        pos = run.end;
    }
    return runs;
}

// Returns hits / (hits + white), from 0 to 1, where a hit is a bright coloured pixel with a dark
// one at most 2 pixels away. Runs starting before column `first` are left out whole.
float layout_color_strength(const ColorBand& band, std::uint32_t first) {
    const std::uint32_t h = band.height();
    const BgraImage& image = *band.image;
    std::uint64_t hits = 0;
    for (const ColorRun& run : layout_color_runs(band, 7 * h / 10)) {
        if (run.start < first) continue;
        std::uint64_t colored = 0;
        for (std::uint32_t i = run.start; i < run.end; ++i) colored += band.columns[i].colored;
        // Runs dense with colour are filled shapes (icons, bars), not letters.
        if (static_cast<float>(colored) >
            static_cast<float>(run.end - run.start) * 0.42f * static_cast<float>(h)) {
            continue;
        }
        for (std::uint32_t i = run.start; i < run.end; ++i) {
            const std::uint32_t x = band.x0 + i;
            // Clipped to the image rather than the band, so a dark outline just outside the line
            // box still counts.
            const std::uint32_t a = x >= 2 ? x - 2 : 0;
            const std::uint32_t b = std::min(image.width - 1, x + 2);
            for (std::uint32_t y = band.y0; y < band.y1; ++y) {
                if (!is_bright_colored(pixel(image, x, y))) continue;
                const std::uint32_t top = y >= 2 ? y - 2 : 0;
                const std::uint32_t bottom = std::min(image.height - 1, y + 2);
                for (std::uint32_t row = top; row <= bottom; ++row) {
                    if (image_row_has_dark(image, row, a, b)) {
                        ++hits;
                        break;
                    }
                }
            }
        }
    }
    std::uint64_t white = 0;
    for (std::size_t i = first; i < band.columns.size(); ++i) white += band.columns[i].white;
    return static_cast<float>(hits) / static_cast<float>(std::max<std::uint64_t>(white + hits, 1));
}

float layout_line_color_strength(const BgraImage& image, LineBox box) {
    const auto b = convert_box(image, box);
    if (!b) return 0.0f;
    return layout_color_strength(image_column_colors(image, b->x0, b->x1, b->y0, b->y1), 0);
}

// Tries the runs from left to right and returns the first that passes every test; each `continue`
// below gives up on one run only.
std::optional<NameColorSpan> layout_name_color_span(const BgraImage& image, LineBox box) {
    const auto pb = convert_box(image, box);
    if (!pb) return std::nullopt;
    const ColorBand band = image_column_colors(image, pb->x0, pb->x1, pb->y0, pb->y1);
    const std::uint32_t h = band.height();
    const auto n = static_cast<std::uint32_t>(band.columns.size());
    const std::uint32_t gap = std::max<std::uint32_t>(h / 8, 2);
    const std::vector<ColorRun> runs = layout_color_runs(band, 7 * h / 10);
    const auto& cols = band.columns;

    // A run of this colour at least half a line long starts right after the mark: the name
    // goes on, so the mark is not its colon.
    const auto same_colour_follows = [&](const ColorRun& run, std::uint32_t k2) {
        const Rgb colour = run_color(run);
        // White columns end a run, so a name with a white mark inside shows up as two runs. The
        // run itself cannot match, as it starts before k2.
        return std::ranges::any_of(runs, [&](const ColorRun& other) {
            return other.start >= k2 && other.start <= k2 + gap &&
                   other.end - other.start >= h / 2 &&
                   color_hue_distance(run_color(other), colour) <= kSameHue;
        });
    };

    for (const ColorRun& run : runs) {
        const std::uint32_t s = run.start;
        const std::uint32_t e = run.end;
        if (e - s < 6 * h / 5) {
            // A short run is a name only when it looks like one: wide enough, mostly bright,
            // thin strokes, a closing bracket just before it and a chat hue.
            std::uint64_t bright = 0;
            std::uint64_t colored = 0;
            for (std::uint32_t i = s; i < e; ++i) {
                bright += cols[i].bright;
                colored += cols[i].colored;
            }
            // For h = 20 and a run of 10 columns: at least 8 columns wide, 60% of its coloured
            // pixels bright, and no more than 90 of its 200 pixels coloured.
            if (e - s < 2 * h / 5 || 10 * bright < 6 * colored ||
                100 * colored > 45 * std::uint64_t{e - s} * h) {
                continue;
            }
            if (s == 0) continue;
            const std::uint32_t lo = s > 6 * h / 5 ? s - 6 * h / 5 : 0;
            std::optional<std::uint32_t> mark;
            // Looks leftwards from s - 1 down to lo; comparing before the decrement keeps the
            // unsigned index from wrapping at 0.
            for (std::uint32_t c = s; c-- > lo;) {
                if (is_white_column(cols[c])) {
                    mark = c;
                    break;
                }
            }
            if (!mark) continue;
            std::uint32_t mark_width = 0;
            std::uint32_t tallest = 0;
            for (std::uint32_t c = *mark + 1; c-- > lo && is_white_column(cols[c]);) {
                ++mark_width;
                tallest = std::max(tallest, cols[c].white);
            }
            // With h = 20 the bracket may be 8 columns wide and needs a column with at least 11
            // white pixels.
            if (5 * mark_width > 2 * h || 20 * tallest < 11 * h) continue;
            if (!color_is_chat_hue(run_color(run))) continue;
        }

        // The colon: the first white block within a line height after the name, narrow.
        std::optional<std::uint32_t> colon;
        for (std::uint32_t k = e; k < std::min(e + h, n); ++k) {
            if (is_white_column(cols[k])) {
                colon = k;
                break;
            }
        }
        if (!colon) continue;
        const std::uint32_t k = *colon;
        std::uint32_t k2 = k;
        while (k2 < n && is_white_column(cols[k2])) ++k2;
        if (k2 - k > h / 5 + 1) continue;
        if (same_colour_follows(run, k2)) continue;

        // Two white dots, one above the other.
        const std::vector<bool> rows = image_rows_with_white(band, k, k2);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> segments;  // [first, last + 1)
        for (std::uint32_t y = 0; y < h;) {
            if (!rows[y]) {
                ++y;
                continue;
            }
            const std::uint32_t from = y;
            while (y < h && rows[y]) ++y;
            // Single white rows are ignored as specks. The two dots must then each be at most 2h/5
            // tall and at least h/10 apart: 8 and 2 rows for h = 20.
            if (y - from >= 2) segments.emplace_back(from, y);
        }
        if (segments.size() != 2) continue;
        if (std::ranges::any_of(
                segments, [&](const auto& seg) { return seg.second - seg.first > 2 * h / 5; })) {
            continue;
        }
        if (segments[1].first < segments[0].second + h / 10) continue;

        // Only a mark nearer than `gap` to the name is checked on its left, and that window
        // reaches back into the run's last columns.
        if (k < e + gap && !quiet_columns(band, k > gap ? k - gap : 0, k)) continue;
        // A colon touching the band's right edge leaves an empty range here, which is not quiet,
        // so it is refused.
        if (!quiet_columns(band, k2, std::min(k2 + gap, n))) continue;
        // Text has to follow within a line height, coloured or white; a colon with nothing after
        // it marks no name.
        bool ink = false;
        for (std::uint32_t i = k2; i < std::min(k2 + h, n) && !ink; ++i) {
            ink = (cols[i].colored > 1 && cols[i].white < cols[i].colored) || cols[i].white > 1;
        }
        if (!ink) continue;

        const Rgb colour = run_color(run);
        std::uint64_t count = 0;
        // Counts only columns of the run's hue, as the sums hold no others. The hue is now
        // compared with the finished colour instead of the growing one, so the count can come out
        // smaller than what was summed; hence the floor of 1 and the cap at 255.
        for (std::uint32_t i = s; i < e; ++i) {
            if (cols[i].colored > 3 &&
                color_hue_distance(column_color(cols[i]), colour) <= kSameHue) {
                count += cols[i].colored;
            }
        }
        count = std::max<std::uint64_t>(count, 1);
        NameColorSpan span;
        span.rgb = {static_cast<std::uint8_t>(std::min<std::uint64_t>(run.r_sum / count, 255)),
                    static_cast<std::uint8_t>(std::min<std::uint64_t>(run.g_sum / count, 255)),
                    static_cast<std::uint8_t>(std::min<std::uint64_t>(run.b_sum / count, 255))};
        span.start_x = static_cast<float>(band.x0 + s);
        span.end_x = static_cast<float>(band.x0 + e);
        // The middle of the colon: with k = 40 and k2 = 44 the split lies at x0 + 42.
        span.split_x = static_cast<float>(band.x0) + static_cast<float>(k + k2) * 0.5f;
        // Measured from behind the colon, so the name's own colour does not raise the strength.
        span.strength = layout_color_strength(band, k2);
        return span;
    }
    return std::nullopt;
}

}  // namespace quillmar::win

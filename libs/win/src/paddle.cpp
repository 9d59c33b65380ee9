#include "quillmar/win/paddle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "paddle_models.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/win/layout.hpp"

namespace quillmar::win {
namespace {

constexpr std::string_view kDetectionModel = "pp-ocrv5_mobile_det.onnx";

struct RecognizerFiles {
    std::string_view label;
    std::string_view model;
    std::string_view dictionary;
};

// In this order: the first present one reads every crop.
constexpr RecognizerFiles kRecognizerTable[] = {
    {"paddle-zh", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"},
    {"paddle-ru", "eslav_pp-ocrv5_mobile_rec.onnx", "ppocrv5_eslav_dict.txt"},
    {"paddle-latin", "latin_pp-ocrv5_mobile_rec.onnx", "ppocrv5_latin_dict.txt"},
};

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr std::uint64_t kCyrillicNameSalt = 0x9e3779b97f4a7c15ULL;

// A weak or garbled first reading of a message gets the other recognizers' readings too.
constexpr float kSureConfidence = 0.95f;

using Clock = std::chrono::steady_clock;

std::uint64_t whole_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// One entry per line, split at "\n" and "\r\n"; a final line break adds no empty entry;
// entries are kept as they are (an empty line is an empty entry).
std::expected<std::vector<std::string>, std::string> read_dictionary(
    const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
    std::ostringstream whole;
    whole << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
    const std::string text = whole.str();
    if (sanitize_utf8(text) != text) {
        return std::unexpected(fmt::format("{} is not valid UTF-8", path.string()));
    }
    std::vector<std::string> entries;
    for (const std::string_view line : text_lines(text)) entries.emplace_back(line);
    return entries;
}

// The blocks of 3 × 3 pixels, row by row, as bits (at least 5 of 9 pixels whose largest
// channel reaches `threshold`) folded into `k`.
std::uint64_t hash_blocks(const RgbImage& crop, std::uint64_t k, std::uint8_t threshold,
                          bool& any_bit) {
    const std::uint32_t columns = crop.width / 3;
    const std::uint32_t rows = crop.height / 3;
    for (std::uint32_t br = 0; br < rows; ++br) {
        std::uint64_t t = 0;
        for (std::uint32_t b = 0; b < columns; ++b) {
            int count = 0;
            for (std::uint32_t y = br * 3; y < br * 3 + 3; ++y) {
                const std::uint8_t* p =
                    crop.data.data() + (std::size_t{y} * crop.width + b * 3) * 3;
                for (int x = 0; x < 3; ++x, p += 3) {
                    count += std::max({p[0], p[1], p[2]}) >= threshold;
                }
            }
            const std::uint64_t bit = count >= 5 ? 1 : 0;
            any_bit = any_bit || bit != 0;
            t = (t << 1) | bit;
            if (b % 64 == 63) {
                k = (k ^ t) * kFnvPrime;
                t = 0;
            }
        }
        k = (k ^ t) * kFnvPrime;
    }
    return k;
}

RgbImage rgb_copy(const BgraImage& image) {
    RgbImage out{.data = std::vector<std::uint8_t>(std::size_t{image.width} * image.height * 3),
                 .width = image.width,
                 .height = image.height};
    for (std::size_t i = 0, j = 0; j < out.data.size(); i += 4, j += 3) {
        out.data[j] = image.data[i + 2];
        out.data[j + 1] = image.data[i + 1];
        out.data[j + 2] = image.data[i];
    }
    return out;
}

// Float pixel edge → whole pixels: truncated, negative values 0, too large the u32 maximum.
std::uint64_t edge(float v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::uint64_t aligned_edge(float v) {
    return edge(v) / 4 * 4;
}

// A crop with edges on multiples of 4 pixels (the bottom-right edge one step out), so that a
// line that shifts by a pixel or two keeps its crop and its cache key.
std::optional<RgbImage> crop_aligned(const RgbImage& rgb, float l, float t, float r, float b) {
    const std::uint64_t w = rgb.width;
    const std::uint64_t h = rgb.height;
    const std::uint64_t left = aligned_edge(l);
    const std::uint64_t top = aligned_edge(t);
    const std::uint64_t right = std::min(aligned_edge(r) + 4, w);
    const std::uint64_t bottom = std::min(aligned_edge(b) + 4, h);
    if (right <= left + 4 || bottom <= top + 4) return std::nullopt;
    const std::uint64_t x = std::min(w, left);
    const std::uint64_t y = std::min(h, top);
    const std::uint64_t cw = std::min(w - x, right - left);
    const std::uint64_t ch = std::min(h - y, bottom - top);
    RgbImage out{.data = {},
                 .width = static_cast<std::uint32_t>(cw),
                 .height = static_cast<std::uint32_t>(ch)};
    out.data.reserve(cw * ch * 3);
    for (std::uint64_t row = y; row < y + ch; ++row) {
        const auto begin = rgb.data.begin() + static_cast<std::ptrdiff_t>((row * w + x) * 3);
        out.data.insert(out.data.end(), begin, begin + static_cast<std::ptrdiff_t>(cw * 3));
    }
    return out;
}

struct Box {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float height() const { return y1 - y0; }
    float width() const { return x1 - x0; }
};

// Crops are cut around a row's ink, measured in ink heights: 0.6 above, 0.4 below and 0.25
// beside it. Cut this way, the same line of text gives the same crop wherever it stands, so a
// chat that scrolls by any number of pixels finds its old lines in the cache, and a detector
// box that moves by a pixel or two changes nothing. These margins, with the recognizer's
// stretch, read the most lines exactly.
constexpr double kCropAbove = 0.6;
constexpr double kCropBelow = 0.4;
constexpr double kCropSide = 0.25;
// The name crop starts at most this many ink heights left of the coloured name (room for a
// channel tag before it) and ends this far past the colon's left edge.
constexpr double kNameReach = 8;
constexpr double kNameEnd = 0.15;
// The message crop starts this many pixels right of the colon's middle.
constexpr std::int64_t kMessageGap = 4;
// The Cyrillic name crop starts this far left of the coloured name.
constexpr double kCyrillicNameLead = 0.2;

// Ink: rows holding pixels whose largest channel reaches 200 (text, white or coloured);
// across those rows, columns reaching 120, so that a name in a dark player colour counts.
constexpr std::uint8_t kInkRowLevel = 200;
constexpr std::uint8_t kInkColumnLevel = 120;
// How far beyond the detector's box the ink is looked for, in box heights.
constexpr float kInkReach = 0.25f;

// Pixel rectangle [left, right) × [top, bottom).
struct Rect {
    std::int64_t left = 0, top = 0, right = 0, bottom = 0;
    std::int64_t height() const { return bottom - top; }
};

std::uint8_t largest_channel(const RgbImage& rgb, std::int64_t x, std::int64_t y) {
    const std::uint8_t* p =
        rgb.data.data() +
        (static_cast<std::size_t>(y) * rgb.width + static_cast<std::size_t>(x)) * 3;
    return std::max({p[0], p[1], p[2]});
}

// The ink of the row in `box`: of the runs of ink rows near the box (a gap of one row
// bridged), the one with the most ink inside the box, so that a neighbouring line's
// descenders or accents stay out; its columns from the leftmost to the rightmost ink. None
// when the box holds no ink.
std::optional<Rect> row_ink(const RgbImage& rgb, const Box& box) {
    const std::int64_t w = rgb.width;
    const std::int64_t h = rgb.height;
    const auto clamp_to = [](float v, std::int64_t limit) {
        return std::min(static_cast<std::int64_t>(edge(v)), limit);
    };
    const float reach = kInkReach * box.height();
    const std::int64_t x0 = clamp_to(box.x0, w);
    const std::int64_t x1 = clamp_to(box.x1 + 1, w);
    const std::int64_t top = clamp_to(box.y0 - reach, h);
    const std::int64_t bottom = clamp_to(box.y1 + reach + 1, h);
    const std::int64_t inside_top = clamp_to(box.y0, h);
    const std::int64_t inside_bottom = clamp_to(box.y1 + 1, h);

    std::vector<std::uint32_t> counts(
        static_cast<std::size_t>(std::max<std::int64_t>(bottom - top, 0)));
    for (std::int64_t y = top; y < bottom; ++y) {
        for (std::int64_t x = x0; x < x1; ++x) {
            counts[static_cast<std::size_t>(y - top)] += largest_channel(rgb, x, y) >= kInkRowLevel;
        }
    }
    const auto n = static_cast<std::int64_t>(counts.size());
    const auto inked = [&](std::int64_t i) {
        return i < n && counts[static_cast<std::size_t>(i)] > 0;
    };
    std::optional<Rect> best;
    std::uint64_t best_inside = 0;
    for (std::int64_t i = 0; i < n;) {
        if (!inked(i)) {
            ++i;
            continue;
        }
        std::int64_t j = i;
        std::int64_t last = i;
        std::uint64_t inside = 0;
        for (; inked(j) || inked(j + 1); ++j) {
            if (top + j >= inside_top && top + j < inside_bottom)
                inside += counts[static_cast<std::size_t>(j)];
            if (inked(j)) last = j;
        }
        if (inside > best_inside) {
            best_inside = inside;
            best = Rect{0, top + i, 0, top + last + 1};
        }
        i = j;
    }
    if (!best) return std::nullopt;

    const std::int64_t left_limit = clamp_to(box.x0 - reach, w);
    const std::int64_t right_limit = clamp_to(box.x1 + reach + 1, w);
    best->left = right_limit;
    best->right = left_limit;
    for (std::int64_t y = best->top; y < best->bottom; ++y) {
        for (std::int64_t x = left_limit; x < right_limit; ++x) {
            if (largest_channel(rgb, x, y) >= kInkColumnLevel) {
                best->left = std::min(best->left, x);
                best->right = std::max(best->right, x + 1);
            }
        }
    }
    return best;
}

// The rectangle of `rgb`; where it reaches past the image, the nearest edge pixels repeat, so
// that a line at the image's edge is cut as it is elsewhere. None when it is 4 pixels or less
// wide or high.
std::optional<RgbImage> crop_rect(const RgbImage& rgb, const Rect& r) {
    const std::int64_t w = rgb.width;
    const std::int64_t h = rgb.height;
    if (w == 0 || h == 0 || r.right <= r.left + 4 || r.bottom <= r.top + 4) return std::nullopt;
    RgbImage out{.data = {},
                 .width = static_cast<std::uint32_t>(r.right - r.left),
                 .height = static_cast<std::uint32_t>(r.bottom - r.top)};
    out.data.reserve(std::size_t{out.width} * out.height * 3);
    const std::int64_t inner_left = std::clamp<std::int64_t>(r.left, 0, w);
    const std::int64_t inner_right = std::clamp<std::int64_t>(r.right, 0, w);
    for (std::int64_t row = r.top; row < r.bottom; ++row) {
        const std::uint8_t* line =
            rgb.data.data() +
            static_cast<std::size_t>(std::clamp<std::int64_t>(row, 0, h - 1)) * rgb.width * 3;
        for (std::int64_t x = r.left; x < inner_left; ++x) {
            const std::uint8_t* p = line + std::clamp<std::int64_t>(x, 0, w - 1) * 3;
            out.data.insert(out.data.end(), p, p + 3);
        }
        if (inner_right > inner_left)
            out.data.insert(out.data.end(), line + inner_left * 3, line + inner_right * 3);
        for (std::int64_t x = std::max(r.left, inner_right); x < r.right; ++x) {
            const std::uint8_t* p = line + std::clamp<std::int64_t>(x, 0, w - 1) * 3;
            out.data.insert(out.data.end(), p, p + 3);
        }
    }
    return out;
}

// A crop of the row whose ink is `own`, with every pixel row that holds another line's ink
// (and none of its own) painted in the crop's background colour: at a tight line pitch the
// margins reach into the neighbours, whose text would change the crop when the chat scrolls
// and can mislead the recognizer.
std::optional<RgbImage> crop_row(const RgbImage& rgb, const Rect& r, const Rect& own,
                                 std::span<const Rect> others) {
    auto crop = crop_rect(rgb, r);
    if (!crop) return crop;
    std::vector<char> paint(crop->height, 0);
    bool any = false;
    for (const Rect& other : others) {
        if (other.right <= r.left || other.left >= r.right) continue;
        for (std::int64_t y = std::max(other.top, r.top); y < std::min(other.bottom, r.bottom);
             ++y) {
            if (y >= own.top && y < own.bottom) continue;
            paint[static_cast<std::size_t>(y - r.top)] = 1;
            any = true;
        }
    }
    if (!any) return crop;
    // The background: per channel, the median of the pixels that are not ink.
    std::array<std::array<std::uint32_t, 256>, 3> histogram{};
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < crop->data.size(); i += 3) {
        const std::uint8_t* p = &crop->data[i];
        if (std::max({p[0], p[1], p[2]}) >= kInkColumnLevel) continue;
        for (int c = 0; c < 3; ++c) ++histogram[c][p[c]];
        ++count;
    }
    std::array<std::uint8_t, 3> background{};
    for (int c = 0; c < 3; ++c) {
        std::uint32_t seen = 0;
        int v = 0;
        while (v < 255 && (seen += histogram[c][v]) * 2 < count) ++v;
        background[c] = static_cast<std::uint8_t>(v);
    }
    for (std::uint32_t y = 0; y < crop->height; ++y) {
        if (!paint[y]) continue;
        std::uint8_t* p = crop->data.data() + std::size_t{y} * crop->width * 3;
        for (std::uint32_t x = 0; x < crop->width; ++x, p += 3)
            std::copy_n(background.data(), 3, p);
    }
    return crop;
}

bool is_colon(char32_t c) {
    return c == U':' || c == U'：';
}

// The first ':' or '：' as (position, length).
std::optional<std::pair<std::size_t, std::size_t>> first_colon(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (is_colon(utf8_next(s, i))) return std::pair{at, i - at};
    }
    return std::nullopt;
}

std::string_view trim_name_end(std::string_view s) {
    return text_trim_end_if(s, [](char32_t c) { return c == U' ' || is_colon(c); });
}

struct Row {
    Box box;
    std::optional<NameColorSpan> span;
    bool colored = false;
    std::optional<Rect> ink;
    PaddleRowCrops crops;
    PaddleRowReadings readings;
    std::optional<std::string> cyrillic_name;
};

// Detected boxes into text rows: boxes much taller than the median line are dropped; a box
// joins the first row it overlaps by half its height, without making it too tall or lying
// too far to its right.
std::vector<Row> group_rows(std::vector<Box> boxes) {
    std::vector<float> heights;
    for (const Box& b : boxes) {
        if (b.width() >= 1.5f * b.height()) heights.push_back(b.height());
    }
    float m = std::numeric_limits<float>::infinity();
    if (heights.size() >= 2) {
        std::ranges::sort(heights, [](float a, float b) { return std::strong_order(a, b) < 0; });
        m = heights[heights.size() / 2];
    }
    std::erase_if(boxes, [&](const Box& b) { return b.height() > 1.6f * m; });
    std::ranges::stable_sort(boxes, {}, &Box::x0);

    std::vector<Row> rows;
    for (const Box& b : boxes) {
        auto joined = std::ranges::find_if(rows, [&](const Row& row) {
            const Box& r = row.box;
            const float overlap = std::max(0.0f, std::min(b.y1, r.y1) - std::max(b.y0, r.y0)) /
                                  std::max(1.0f, std::min(r.height(), b.height()));
            return overlap >= 0.5f && std::max(b.y1, r.y1) - std::min(b.y0, r.y0) <= 1.6f * m &&
                   b.x0 - r.x1 <= 5 * m;
        });
        if (joined == rows.end()) {
            rows.push_back(Row{.box = b});
        } else {
            Box& r = joined->box;
            r = {std::min(r.x0, b.x0), std::min(r.y0, b.y0), std::max(r.x1, b.x1),
                 std::max(r.y1, b.y1)};
        }
    }
    std::ranges::stable_sort(rows, {}, [](const Row& r) { return r.box.y0; });
    return rows;
}

// A recognizer's text as a reading of `label`, when it is not empty once trimmed.
void add_reading(std::vector<PaddleReading>& readings, const TextReading& read,
                 std::string_view label) {
    const std::string_view text = text_trim(read.text);
    if (!text.empty()) readings.push_back({std::string(text), label, read.confidence});
}

// A first reading that is missing, weak or garbled: a message crop read so is read by the
// other recognizers too, and a part of a row read as one line is read again on its own.
bool unsure(const std::vector<PaddleReading>& first) {
    return first.empty() || first.front().confidence < kSureConfidence ||
           paddle_text_garbled(first.front().text);
}

// A row without a name colour whose speaker part reads as garbled Latin takes the speaker
// from the Cyrillic recognizer's reading when that holds two distinctly Cyrillic letters.
std::string repair_cyrillic_speaker(const std::string& text,
                                    const std::vector<PaddleReading>& readings) {
    const auto colon = first_colon(text);
    if (!colon) return text;
    const std::string_view prefix = std::string_view(text).substr(0, colon->first);
    const std::string_view rest = std::string_view(text).substr(colon->first + colon->second);
    if (!paddle_name_garbled(prefix)) return text;
    const auto ru =
        std::ranges::find(readings, std::string_view("paddle-ru"), &PaddleReading::label);
    if (ru == readings.end()) return text;
    const auto ru_colon = first_colon(ru->text);
    if (!ru_colon) return text;
    const std::string_view name =
        text_trim_start_if(text_trim(std::string_view(ru->text).substr(0, ru_colon->first)),
                           [](char32_t c) { return !is_letter(c); });
    if (name.empty() || cyrillic_distinct_count(name) < 2) return text;
    return fmt::format("{}{}:{}", paddle_leading_tag(prefix), name, rest);
}

// The first recognizer's readings of the crops marked for reading. A row whose name and
// message both need it is read as one line split where its message crop begins: every line
// is padded to the narrowest width the model reads well, so two short crops read apart cost
// nearly twice as much as their row. A part of that line read missing, weak or garbled is
// read again on its own, as the model reads a short crop best with padding after it: what is
// kept (and cached under the crop's key) is then what the name or the message read alone
// gives, never an unsure part of the row's reading.
std::expected<void, PaddleError> read_first(const PaddleRecognizer& first,
                                            std::span<const PaddleRowCrops> rows,
                                            std::span<const char> read_name,
                                            std::span<const char> read_message,
                                            std::span<PaddleRowReadings> out) {
    enum class Part { name, message, both };
    const auto read = [&](std::span<const TextLine> lines)
        -> std::expected<std::vector<LineReading>, PaddleError> {
        auto readings = first.predictor->read_lines(lines);
        if (!readings) {
            return std::unexpected(
                PaddleError{fmt::format("reading text with the PaddleOCR model {}", first.label),
                            std::move(readings.error())});
        }
        return std::move(*readings);
    };

    std::vector<TextLine> lines;
    std::vector<std::pair<std::size_t, Part>> parts;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const PaddleRowCrops& row = rows[i];
        if (read_name[i] && read_message[i] && row.both) {
            lines.push_back({&*row.both, row.both_split});
            parts.emplace_back(i, Part::both);
            continue;
        }
        if (read_name[i]) {
            lines.push_back({&*row.name, std::nullopt});
            parts.emplace_back(i, Part::name);
        }
        if (read_message[i]) {
            lines.push_back({&*row.message, std::nullopt});
            parts.emplace_back(i, Part::message);
        }
    }
    auto whole = read(lines);
    if (!whole) return std::unexpected(whole.error());

    std::vector<TextLine> again;
    std::vector<std::pair<std::size_t, Part>> again_parts;
    for (std::size_t j = 0; j < parts.size(); ++j) {
        const auto [i, part] = parts[j];
        PaddleRowReadings& readings = out[i];
        const LineReading& r = (*whole)[j];
        if (part != Part::both) {
            add_reading(part == Part::name ? readings.names : readings.messages, r.left,
                        first.label);
            continue;
        }
        add_reading(readings.names, r.left, first.label);
        add_reading(readings.messages, r.right, first.label);
        if (unsure(readings.names)) {
            readings.names.clear();
            again.push_back({&*rows[i].name, std::nullopt});
            again_parts.emplace_back(i, Part::name);
        }
        if (unsure(readings.messages)) {
            readings.messages.clear();
            again.push_back({&*rows[i].message, std::nullopt});
            again_parts.emplace_back(i, Part::message);
        }
    }
    auto alone = read(again);
    if (!alone) return std::unexpected(alone.error());
    for (std::size_t j = 0; j < again_parts.size(); ++j) {
        const auto [i, part] = again_parts[j];
        add_reading(part == Part::name ? out[i].names : out[i].messages, (*alone)[j].left,
                    first.label);
    }
    return {};
}

// How long the passes of one `recognize_rows` call took.
struct PassTimes {
    Clock::duration first{};   // the first recognizer over every crop read
    Clock::duration others{};  // the other recognizers over the unsure messages
};

// The shared steps of every read: cache look-ups by crop key (names pass 0, messages pass 1),
// the first recognizer for what is not cached, the others for messages it read unsure, and
// the cache inserts.
std::expected<std::vector<PaddleRowReadings>, PaddleError> recognize_rows(
    const PaddleOcr& ocr, std::span<const PaddleRowCrops> rows, PassTimes* times) {
    std::vector<PaddleRowReadings> out(rows.size());
    std::vector<std::uint64_t> name_keys(rows.size()), message_keys(rows.size());
    std::vector<char> read_name(rows.size(), 0), read_message(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name) name_keys[i] = paddle_crop_hash(*rows[i].name, 0);
        if (rows[i].message) message_keys[i] = paddle_crop_hash(*rows[i].message, 1);
    }
    bool any = false;
    {
        auto cache = ocr.cache.lock();
        const auto cached = [&](std::uint64_t key, std::vector<PaddleReading>& readings) {
            const auto hit = cache->entries.find(key);
            if (hit == cache->entries.end()) return false;
            readings = hit->second;
            return true;
        };
        for (std::size_t i = 0; i < rows.size(); ++i) {
            read_name[i] = rows[i].name && !cached(name_keys[i], out[i].names);
            read_message[i] = rows[i].message && !cached(message_keys[i], out[i].messages);
            if (read_name[i] || read_message[i]) {
                ++ocr.rows_read;
                any = true;
            }
        }
    }
    if (!any) return out;

    const Clock::time_point t0 = Clock::now();
    if (auto read = read_first(ocr.recognizers.front(), rows, read_name, read_message, out);
        !read) {
        return std::unexpected(read.error());
    }
    const Clock::time_point t1 = Clock::now();
    std::vector<std::optional<RgbImage>> follow_up(rows.size());
    if (ocr.recognizers.size() > 1) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (read_message[i] && unsure(out[i].messages)) follow_up[i] = rows[i].message;
        }
    }
    auto others = paddle_recognize_crops(follow_up, std::span(ocr.recognizers).subspan(1));
    if (!others) return std::unexpected(others.error());
    if (times != nullptr) *times = {t1 - t0, Clock::now() - t1};

    auto cache = ocr.cache.lock();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::ranges::move((*others)[i], std::back_inserter(out[i].messages));
        if (read_name[i]) paddle_cache_insert(*cache, name_keys[i], out[i].names);
        if (read_message[i]) paddle_cache_insert(*cache, message_keys[i], out[i].messages);
    }
    return out;
}

// Where a row's crops are cut, from its ink (see kCropAbove); without ink, from the detector's
// box with edges on multiples of 4 pixels.
void cut_crops(const RgbImage& rgb, Row& row, std::span<const Rect> others) {
    const Box& b = row.box;
    if (!row.ink) {
        const float h = b.height();
        const float p = std::max(0.15f * h, 2.0f);
        if (row.span) {
            const float name_left = std::max(b.x0, row.span->start_x - 5 * h) - p;
            const float message_left = row.span->split_x + 4;
            row.crops.name =
                crop_aligned(rgb, name_left, b.y0 - p, row.span->split_x - 3 + p, b.y1 + p);
            row.crops.message = crop_aligned(rgb, message_left, b.y0 - p, b.x1 + p, b.y1 + p);
            if (row.crops.name && row.crops.message) {
                row.crops.both = crop_aligned(rgb, name_left, b.y0 - p, b.x1 + p, b.y1 + p);
                row.crops.both_split = static_cast<float>(aligned_edge(message_left)) -
                                       static_cast<float>(aligned_edge(name_left));
            }
        } else {
            row.crops.message = crop_aligned(rgb, b.x0 - p, b.y0 - p, b.x1 + p, b.y1 + p);
        }
        return;
    }
    const Rect& ink = *row.ink;
    const auto heights = [&](double f) {
        return static_cast<std::int64_t>(std::lround(f * static_cast<double>(ink.height())));
    };
    const std::int64_t top = ink.top - heights(kCropAbove);
    const std::int64_t bottom = ink.bottom + heights(kCropBelow);
    const std::int64_t side = heights(kCropSide);
    const auto cut = [&](const Rect& r) { return crop_row(rgb, r, ink, others); };
    if (!row.span) {
        row.crops.message = cut({ink.left - side, top, ink.right + side, bottom});
        return;
    }
    const auto start = static_cast<std::int64_t>(std::lround(row.span->start_x));
    const auto split = static_cast<std::int64_t>(std::lround(row.span->split_x));
    const std::int64_t name_left = std::max(ink.left, start - heights(kNameReach)) - side;
    const std::int64_t message_left = split + kMessageGap;
    const std::int64_t right = ink.right + side;
    row.crops.name = cut({name_left, top, split - 3 + heights(kNameEnd), bottom});
    row.crops.message = cut({message_left, top, right, bottom});
    if (row.crops.name && row.crops.message) {
        row.crops.both = cut({name_left, top, right, bottom});
        row.crops.both_split = static_cast<float>(message_left - name_left);
    }
}

// The crop the Cyrillic recognizer reads a garbled name from: from just before the coloured
// name to the name crop's end.
std::optional<RgbImage> cyrillic_name_crop(const RgbImage& rgb, const Row& row,
                                           std::span<const Rect> others) {
    const Box& b = row.box;
    if (!row.ink) {
        const float h = b.height();
        const float p = std::max(0.15f * h, 2.0f);
        return crop_aligned(rgb, row.span->start_x - kCyrillicNameLead * h - p, b.y0 - p,
                            row.span->split_x - 3 + p, b.y1 + p);
    }
    const Rect& ink = *row.ink;
    const auto heights = [&](double f) {
        return static_cast<std::int64_t>(std::lround(f * static_cast<double>(ink.height())));
    };
    const auto start = static_cast<std::int64_t>(std::lround(row.span->start_x));
    const auto split = static_cast<std::int64_t>(std::lround(row.span->split_x));
    return crop_row(
        rgb,
        {start - heights(kCyrillicNameLead) - heights(kCropSide), ink.top - heights(kCropAbove),
         split - 3 + heights(kNameEnd), ink.bottom + heights(kCropBelow)},
        ink, others);
}

}  // namespace

std::string PaddleError::message() const {
    if (cause.empty()) return context;
    if (context.empty()) return cause;
    return context + ": " + cause;
}

std::expected<std::unique_ptr<PaddleOcr>, PaddleError> paddle_load(const std::filesystem::path& dir,
                                                                   unsigned threads) {
    threads = std::max(threads, 1U);
    auto ocr = std::make_unique<PaddleOcr>();
    try {
        ocr->detector = std::make_shared<TextDetector>(dir / kDetectionModel, threads);
    } catch (const std::exception& e) {
        return std::unexpected(PaddleError{"loading the PaddleOCR text detection model", e.what()});
    }
    for (const RecognizerFiles& row : kRecognizerTable) {
        const std::filesystem::path model = dir / row.model;
        std::error_code ec;
        const auto status = std::filesystem::status(model, ec);
        if (ec || !std::filesystem::exists(status)) continue;
        const auto fail = [&](std::string cause) {
            return std::unexpected(PaddleError{
                fmt::format("loading the PaddleOCR model {}", row.model), std::move(cause)});
        };
        auto dictionary = read_dictionary(dir / row.dictionary);
        if (!dictionary) return fail(dictionary.error());
        try {
            ocr->recognizers.push_back({row.label, std::make_shared<TextRecognizer>(
                                                       model, threads, std::move(*dictionary))});
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    }
    if (ocr->recognizers.empty()) {
        return std::unexpected(
            PaddleError{fmt::format("no PaddleOCR recognition model in {}", dir.string()), ""});
    }
    return ocr;
}

std::uint64_t paddle_recognizer_reads(const PaddleRecognizer& recognizer) {
    return recognizer.predictor ? recognizer.predictor->reads() : 0;
}

std::uint64_t paddle_rows_read(const PaddleOcr& ocr) {
    return ocr.rows_read.load();
}

std::uint64_t paddle_crop_hash(const RgbImage& crop, std::uint8_t pass) {
    std::uint64_t k = kFnvOffset;
    k = (k ^ ((crop.width / 3) ^ std::uint64_t{pass})) * kFnvPrime;
    k = (k ^ (crop.height / 3)) * kFnvPrime;
    if (crop.height < 3) return k;
    if (crop.width < 3) {
        for (std::uint32_t i = 0; i < crop.height / 3; ++i) k *= kFnvPrime;
        return k;
    }
    bool bright = false;
    k = hash_blocks(crop, k, 200, bright);
    // Three chat hues have no channel above 200: a name in one of them makes no bright block,
    // and two such names of one size would share a key. Message crops (white text) take the
    // dimmer blocks only when nothing is bright, so the scene behind the chat does not change
    // their keys; name crops always do, as the white colon inside them is the same for every
    // name.
    if (!bright || pass == 0) k = hash_blocks(crop, k, 100, bright);
    return k;
}

void paddle_cache_insert(RecognitionCache& cache, std::uint64_t key,
                         std::vector<PaddleReading> readings) {
    const auto [it, inserted] = cache.entries.insert_or_assign(key, std::move(readings));
    if (!inserted) return;
    cache.order.push_back(key);
    while (cache.order.size() > kRecognitionCacheKeys) {
        cache.entries.erase(cache.order.front());
        cache.order.pop_front();
    }
}

std::expected<std::vector<std::vector<PaddleReading>>, PaddleError> paddle_recognize_crops(
    std::span<const std::optional<RgbImage>> crops, std::span<const PaddleRecognizer> recognizers) {
    std::vector<std::vector<PaddleReading>> out(crops.size());
    std::vector<std::size_t> positions;
    std::vector<const RgbImage*> images;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        if (crops[i]) {
            positions.push_back(i);
            images.push_back(&*crops[i]);
        }
    }
    if (images.empty()) return out;
    for (const PaddleRecognizer& recognizer : recognizers) {
        auto readings = recognizer.predictor->read(images);
        if (!readings) {
            return std::unexpected(PaddleError{
                fmt::format("reading text with the PaddleOCR model {}", recognizer.label),
                readings.error()});
        }
        for (std::size_t j = 0; j < positions.size(); ++j) {
            add_reading(out[positions[j]], (*readings)[j], recognizer.label);
        }
    }
    return out;
}

std::expected<std::vector<PaddleRowReadings>, PaddleError> paddle_recognize_rows(
    const PaddleOcr& ocr, std::span<const PaddleRowCrops> rows) {
    return recognize_rows(ocr, rows, nullptr);
}

const PaddleReading& paddle_choose_reading(std::span<const PaddleReading> readings) {
    std::uint64_t best = 0;
    for (const PaddleReading& r : readings) best = std::max(best, ocr_weighted_text_score(r.text));
    const auto good = [&](const PaddleReading& r) {
        return 2 * ocr_weighted_text_score(r.text) >= best;
    };
    for (const PaddleReading& r : readings) {
        if (r.label == "paddle-ru" && good(r) && r.confidence >= 0.7f && !r.text.empty() &&
            cyrillic_distinct_count(r.text) >= 2) {
            return r;
        }
    }
    const PaddleReading* chosen = nullptr;
    for (const PaddleReading& r : readings) {
        if (good(r) && (chosen == nullptr || r.confidence >= chosen->confidence)) chosen = &r;
    }
    return chosen != nullptr ? *chosen : readings.front();
}

std::expected<OcrOutput, PaddleError> paddle_recognize(const PaddleOcr& ocr,
                                                       const BgraImage& image) {
    const Clock::time_point t0 = Clock::now();
    const RgbImage rgb = rgb_copy(image);

    auto polygons = ocr.detector->detect(rgb);
    if (!polygons) {
        return std::unexpected(PaddleError{"detecting text with the PaddleOCR text detection model",
                                           polygons.error()});
    }
    std::vector<Box> boxes;
    for (const Polygon& polygon : *polygons) {
        Box b;
        if (!polygon.empty()) {
            b = {polygon[0][0], polygon[0][1], polygon[0][0], polygon[0][1]};
            for (const auto& [x, y] : polygon) {
                b = {std::min(b.x0, x), std::min(b.y0, y), std::max(b.x1, x), std::max(b.y1, y)};
            }
        }
        boxes.push_back(b);
    }
    const Clock::duration detect_time = Clock::now() - t0;

    std::vector<Row> rows = group_rows(std::move(boxes));
    for (Row& row : rows) {
        const Box& b = row.box;
        const float h = b.height();
        row.span = layout_name_color_span(image, {std::max(0.0f, b.x0 - 2 * h), b.x1, b.y0, b.y1});
        row.colored =
            row.span || layout_line_color_strength(image, {b.x0, b.x1, b.y0, b.y1}) >= 0.1f;
        row.ink = row_ink(rgb, b);
    }
    // The ink of the other rows: lines that a row's crops must not show.
    const auto others_of = [&](std::size_t i) {
        std::vector<Rect> others;
        for (std::size_t j = 0; j < rows.size(); ++j) {
            if (j != i && rows[j].ink) others.push_back(*rows[j].ink);
        }
        return others;
    };
    for (std::size_t i = 0; i < rows.size(); ++i) cut_crops(rgb, rows[i], others_of(i));

    // Names and messages: the cached readings, the first recognizer's for every other crop,
    // then the other recognizers' for message crops it read unsure.
    std::vector<PaddleRowCrops> crops;
    crops.reserve(rows.size());
    for (Row& row : rows) crops.push_back(std::move(row.crops));
    PassTimes times;
    auto readings = recognize_rows(ocr, crops, &times);
    if (!readings) return std::unexpected(readings.error());
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].readings = std::move((*readings)[i]);

    // Names that read as garbled Latin get a second look by the Cyrillic recognizer, from the
    // coloured name on.
    const Clock::time_point t_cyrillic = Clock::now();
    const auto ru =
        std::ranges::find(ocr.recognizers, std::string_view("paddle-ru"), &PaddleRecognizer::label);
    if (ru != ocr.recognizers.end()) {
        std::vector<std::size_t> which;
        std::vector<std::uint64_t> keys;
        std::vector<std::optional<RgbImage>> names;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            if (!row.span || row.readings.names.empty() ||
                !paddle_name_garbled(row.readings.names.front().text)) {
                continue;
            }
            auto crop = cyrillic_name_crop(rgb, row, others_of(i));
            if (!crop) continue;
            which.push_back(i);
            keys.push_back(paddle_crop_hash(*crop, 0) ^ kCyrillicNameSalt);
            names.push_back(std::move(crop));
        }
        std::vector<std::vector<PaddleReading>> read_names(names.size());
        std::vector<std::optional<RgbImage>> pending(names.size());
        {
            auto cache = ocr.cache.lock();
            for (std::size_t j = 0; j < names.size(); ++j) {
                const auto hit = cache->entries.find(keys[j]);
                if (hit != cache->entries.end()) {
                    read_names[j] = hit->second;
                } else {
                    pending[j] = std::move(names[j]);
                }
            }
        }
        auto read = paddle_recognize_crops(pending, std::span(&*ru, 1));
        if (!read) return std::unexpected(read.error());
        {
            auto cache = ocr.cache.lock();
            for (std::size_t j = 0; j < pending.size(); ++j) {
                if (!pending[j]) continue;
                paddle_cache_insert(*cache, keys[j], (*read)[j]);
                read_names[j] = std::move((*read)[j]);
            }
        }
        for (std::size_t j = 0; j < which.size(); ++j) {
            if (read_names[j].empty()) continue;
            const std::string_view name = trim_name_end(text_trim(read_names[j].front().text));
            if (!name.empty() && cyrillic_distinct_count(name) >= 2) {
                rows[which[j]].cyrillic_name = std::string(name);
            }
        }
    }
    if (ocr.debug) {
        // Names and messages are first read together: "names" is that reading, "messages"
        // the other recognizers' looks after it and the Cyrillic names.
        fmt::print("             detect {} ms, names {} ms, messages {} ms ({} rows)\n",
                   whole_ms(detect_time), whole_ms(times.first),
                   whole_ms(times.others + (Clock::now() - t_cyrillic)), rows.size());
    }

    OcrOutput out;
    for (const Row& row : rows) {
        const std::vector<PaddleReading>& messages = row.readings.messages;
        if (messages.empty()) continue;
        const PaddleReading& chosen = paddle_choose_reading(messages);
        if (ocr.debug) {
            std::string readings;
            for (const PaddleReading& r : messages) {
                if (!readings.empty()) readings += " | ";
                readings += fmt::format("{} {:.2f} {}", r.label, r.confidence, r.text);
            }
            fmt::print("             [x {:.0f}-{:.0f} y {:.0f}-{:.0f}{}] {}{}\n", row.box.x0,
                       row.box.x1, row.box.y0, row.box.y1,
                       row.span ? fmt::format(" colon {:.0f}", row.span->split_x) : "", readings,
                       row.span ? fmt::format(" colored {:.2f}", row.span->strength) : "");
        }

        const std::string text =
            row.span ? chosen.text : repair_cyrillic_speaker(chosen.text, messages);
        const std::string message(text_trim_start_if(text, [](char32_t c) {
            return c == U' ' || c == U'.' || c == U':' || c == U';' || c == U'：';
        }));

        OcrLine line;
        line.lang = fmt::format("{} {:.2f}", chosen.label, chosen.confidence);
        line.rect = {row.box.x0, row.box.y0, row.box.width(), row.box.height()};
        line.flag = row.colored;
        if (!row.span) {
            line.text = message;
        } else {
            std::string name(row.readings.names.empty()
                                 ? std::string_view()
                                 : trim_name_end(row.readings.names.front().text));
            if (row.cyrillic_name) {
                name = fmt::format("{}{}", paddle_leading_tag(name), *row.cyrillic_name);
            }
            if (name.empty() && first_colon(message)) {
                line.text = message;
            } else {
                line.text = fmt::format("{}: {}", name, message);
                line.split = OcrSplit{name, message};
                line.name_color = row.span;
            }
        }
        out.lines.push_back(std::move(line));
    }
    out.elapsed_ms = whole_ms(Clock::now() - t0);
    return out;
}

}  // namespace quillmar::win

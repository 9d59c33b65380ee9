#include "quillmar/win/paddle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "paddle_models.hpp"
#include "quillmar/core/text.hpp"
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

struct Box {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float height() const { return y1 - y0; }
    float width() const { return x1 - x0; }
};

struct Row {
    Box box;
    std::optional<NameColorSpan> span;
    bool colored = false;
    std::optional<RgbImage> name_crop;
    std::optional<RgbImage> message_crop;
    // Name and message crop side by side (the row between them), and where in it the message
    // crop begins: both are read as one line when neither is cached.
    std::optional<RgbImage> both_crop;
    float both_split = 0;
    std::vector<PaddleReading> names;
    std::vector<PaddleReading> messages;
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

// A message crop whose first reading is missing, weak or garbled is read by the other
// recognizers too.
bool needs_follow_up(const std::vector<PaddleReading>& first) {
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

// The first recognizer's readings of the rows' crops marked for reading, in one call. A row
// whose name and message both need it is read as one line split where its message crop
// begins: every line is padded to the narrowest width the model reads well, so two short
// crops read apart cost nearly twice as much as their row. A message that the row reading
// leaves missing, weak or garbled, and a missing name, are read again on their own, as the
// model reads a short crop best with padding after it.
std::expected<void, PaddleError> read_first(const PaddleRecognizer& first, std::vector<Row>& rows,
                                            std::span<const char> read_name,
                                            std::span<const char> read_message) {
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
        const Row& row = rows[i];
        if (read_name[i] && read_message[i] && row.both_crop) {
            lines.push_back({&*row.both_crop, row.both_split});
            parts.emplace_back(i, Part::both);
            continue;
        }
        if (read_name[i]) {
            lines.push_back({&*row.name_crop, std::nullopt});
            parts.emplace_back(i, Part::name);
        }
        if (read_message[i]) {
            lines.push_back({&*row.message_crop, std::nullopt});
            parts.emplace_back(i, Part::message);
        }
    }
    auto whole = read(lines);
    if (!whole) return std::unexpected(whole.error());

    std::vector<TextLine> again;
    std::vector<std::pair<std::size_t, Part>> again_parts;
    for (std::size_t j = 0; j < parts.size(); ++j) {
        const auto [i, part] = parts[j];
        Row& row = rows[i];
        const LineReading& r = (*whole)[j];
        if (part == Part::message) {
            add_reading(row.messages, r.left, first.label);
            continue;
        }
        add_reading(row.names, r.left, first.label);
        if (part == Part::name) continue;
        if (row.names.empty()) {
            again.push_back({&*row.name_crop, std::nullopt});
            again_parts.emplace_back(i, Part::name);
        }
        add_reading(row.messages, r.right, first.label);
        if (needs_follow_up(row.messages)) {
            row.messages.clear();
            again.push_back({&*row.message_crop, std::nullopt});
            again_parts.emplace_back(i, Part::message);
        }
    }
    auto alone = read(again);
    if (!alone) return std::unexpected(alone.error());
    for (std::size_t j = 0; j < again_parts.size(); ++j) {
        const auto [i, part] = again_parts[j];
        Row& row = rows[i];
        add_reading(part == Part::name ? row.names : row.messages, (*alone)[j].left, first.label);
    }
    return {};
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

std::expected<std::vector<std::vector<PaddleReading>>, PaddleError> paddle_recognize_rows(
    const PaddleOcr& ocr, std::span<const std::optional<RgbImage>> crops, std::uint8_t pass) {
    std::vector<std::vector<PaddleReading>> out(crops.size());
    std::vector<std::uint64_t> keys(crops.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < crops.size(); ++i) {
        if (crops[i]) keys[i] = paddle_crop_hash(*crops[i], pass);
    }
    {
        auto cache = ocr.cache.lock();
        for (std::size_t i = 0; i < crops.size(); ++i) {
            if (!crops[i]) continue;
            const auto hit = cache->entries.find(keys[i]);
            if (hit != cache->entries.end()) {
                out[i] = hit->second;
            } else {
                pending.push_back(i);
            }
        }
    }
    if (pending.empty()) return out;

    std::vector<std::optional<RgbImage>> pending_crops;
    for (std::size_t i : pending) pending_crops.push_back(crops[i]);
    const std::span<const PaddleRecognizer> all(ocr.recognizers);
    auto first = paddle_recognize_crops(pending_crops, all.first(1));
    if (!first) return std::unexpected(first.error());

    std::vector<std::optional<RgbImage>> follow_up(pending.size());
    if (pass != 0 && all.size() > 1) {
        for (std::size_t j = 0; j < pending.size(); ++j) {
            if (needs_follow_up((*first)[j])) follow_up[j] = std::move(pending_crops[j]);
        }
    }
    auto others = paddle_recognize_crops(follow_up, all.subspan(1));
    if (!others) return std::unexpected(others.error());

    auto cache = ocr.cache.lock();
    for (std::size_t j = 0; j < pending.size(); ++j) {
        std::vector<PaddleReading> readings = std::move((*first)[j]);
        std::ranges::move((*others)[j], std::back_inserter(readings));
        paddle_cache_insert(*cache, keys[pending[j]], readings);
        out[pending[j]] = std::move(readings);
    }
    return out;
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
        const float p = std::max(0.15f * h, 2.0f);
        if (row.span) {
            const float name_left = std::max(b.x0, row.span->start_x - 5 * h) - p;
            const float message_left = row.span->split_x + 4;
            row.name_crop =
                crop_aligned(rgb, name_left, b.y0 - p, row.span->split_x - 3 + p, b.y1 + p);
            row.message_crop = crop_aligned(rgb, message_left, b.y0 - p, b.x1 + p, b.y1 + p);
            if (row.name_crop && row.message_crop) {
                row.both_crop = crop_aligned(rgb, name_left, b.y0 - p, b.x1 + p, b.y1 + p);
                row.both_split = static_cast<float>(aligned_edge(message_left)) -
                                 static_cast<float>(aligned_edge(name_left));
            }
        } else {
            row.message_crop = crop_aligned(rgb, b.x0 - p, b.y0 - p, b.x1 + p, b.y1 + p);
        }
    }

    // Names and messages: the cached readings, the first recognizer's for every other crop,
    // then the other recognizers' for message crops it read weakly.
    const Clock::time_point t1 = Clock::now();
    std::vector<std::uint64_t> name_keys(rows.size()), message_keys(rows.size());
    std::vector<char> read_name(rows.size(), 0), read_message(rows.size(), 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].name_crop) name_keys[i] = paddle_crop_hash(*rows[i].name_crop, 0);
        if (rows[i].message_crop) message_keys[i] = paddle_crop_hash(*rows[i].message_crop, 1);
    }
    {
        auto cache = ocr.cache.lock();
        const auto cached = [&](std::uint64_t key, std::vector<PaddleReading>& readings) {
            const auto hit = cache->entries.find(key);
            if (hit == cache->entries.end()) return false;
            readings = hit->second;
            return true;
        };
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            read_name[i] = row.name_crop && !cached(name_keys[i], row.names);
            read_message[i] = row.message_crop && !cached(message_keys[i], row.messages);
        }
    }
    if (auto read = read_first(ocr.recognizers.front(), rows, read_name, read_message); !read) {
        return std::unexpected(read.error());
    }
    const Clock::time_point t2 = Clock::now();
    std::vector<std::optional<RgbImage>> follow_up(rows.size());
    if (ocr.recognizers.size() > 1) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (read_message[i] && needs_follow_up(rows[i].messages)) {
                follow_up[i] = std::move(rows[i].message_crop);
            }
        }
    }
    auto others = paddle_recognize_crops(follow_up, std::span(ocr.recognizers).subspan(1));
    if (!others) return std::unexpected(others.error());
    {
        auto cache = ocr.cache.lock();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            Row& row = rows[i];
            std::ranges::move((*others)[i], std::back_inserter(row.messages));
            if (read_name[i]) paddle_cache_insert(*cache, name_keys[i], row.names);
            if (read_message[i]) paddle_cache_insert(*cache, message_keys[i], row.messages);
        }
    }

    // Names that read as garbled Latin get a second look by the Cyrillic recognizer, from the
    // coloured name on.
    const auto ru =
        std::ranges::find(ocr.recognizers, std::string_view("paddle-ru"), &PaddleRecognizer::label);
    if (ru != ocr.recognizers.end()) {
        std::vector<std::size_t> which;
        std::vector<std::uint64_t> keys;
        std::vector<std::optional<RgbImage>> crops;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            if (!row.span || row.names.empty() || !paddle_name_garbled(row.names.front().text)) {
                continue;
            }
            const float h = row.box.height();
            const float p = std::max(0.15f * h, 2.0f);
            auto crop = crop_aligned(rgb, row.span->start_x - 0.2f * h - p, row.box.y0 - p,
                                     row.span->split_x - 3 + p, row.box.y1 + p);
            if (!crop) continue;
            which.push_back(i);
            keys.push_back(paddle_crop_hash(*crop, 0) ^ kCyrillicNameSalt);
            crops.push_back(std::move(crop));
        }
        std::vector<std::vector<PaddleReading>> readings(crops.size());
        std::vector<std::optional<RgbImage>> pending(crops.size());
        {
            auto cache = ocr.cache.lock();
            for (std::size_t j = 0; j < crops.size(); ++j) {
                const auto hit = cache->entries.find(keys[j]);
                if (hit != cache->entries.end()) {
                    readings[j] = hit->second;
                } else {
                    pending[j] = std::move(crops[j]);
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
                readings[j] = std::move((*read)[j]);
            }
        }
        for (std::size_t j = 0; j < which.size(); ++j) {
            if (readings[j].empty()) continue;
            const std::string_view name = trim_name_end(text_trim(readings[j].front().text));
            if (!name.empty() && cyrillic_distinct_count(name) >= 2) {
                rows[which[j]].cyrillic_name = std::string(name);
            }
        }
    }
    if (ocr.debug) {
        // Names and messages are first read together: "names" is that reading, "messages"
        // the second looks after it.
        fmt::print("             detect {} ms, names {} ms, messages {} ms ({} rows)\n",
                   whole_ms(detect_time), whole_ms(t2 - t1), whole_ms(Clock::now() - t2),
                   rows.size());
    }

    OcrOutput out;
    for (const Row& row : rows) {
        if (row.messages.empty()) continue;
        const PaddleReading& chosen = paddle_choose_reading(row.messages);
        if (ocr.debug) {
            std::string readings;
            for (const PaddleReading& r : row.messages) {
                if (!readings.empty()) readings += " | ";
                readings += fmt::format("{} {:.2f} {}", r.label, r.confidence, r.text);
            }
            fmt::print("             [x {:.0f}-{:.0f} y {:.0f}-{:.0f}{}] {}{}\n", row.box.x0,
                       row.box.x1, row.box.y0, row.box.y1,
                       row.span ? fmt::format(" colon {:.0f}", row.span->split_x) : "", readings,
                       row.span ? fmt::format(" colored {:.2f}", row.span->strength) : "");
        }

        const std::string text =
            row.span ? chosen.text : repair_cyrillic_speaker(chosen.text, row.messages);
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
            std::string name(row.names.empty() ? std::string_view()
                                               : trim_name_end(row.names.front().text));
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

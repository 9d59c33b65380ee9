#include "paddle_models.hpp"

#include <onnxruntime_session_options_config_keys.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ranges>
#include <opencv2/imgproc.hpp>
#include <polyclipping/clipper.hpp>
#include <stdexcept>

#include "opencv_threads.hpp"
#include "quillmar/core/support/log.hpp"

namespace quillmar::win {
namespace {

// ONNX Runtime's own messages go to the `ort` log target.
void ort_log(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
             const char* message) noexcept {
    try {
        static const auto log = logger("ort");
        spdlog::level::level_enum level = spdlog::level::trace;
        switch (severity) {
            case ORT_LOGGING_LEVEL_VERBOSE:
                level = spdlog::level::trace;
                break;
            case ORT_LOGGING_LEVEL_INFO:
                level = spdlog::level::info;
                break;
            case ORT_LOGGING_LEVEL_WARNING:
                level = spdlog::level::warn;
                break;
            case ORT_LOGGING_LEVEL_ERROR:
                level = spdlog::level::err;
                break;
            case ORT_LOGGING_LEVEL_FATAL:
                level = spdlog::level::critical;
                break;
        }
        log->log(level, "{}: {}", category ? category : "", message ? message : "");
    } catch (...) {
        // A log line is not worth unwinding into the runtime's C code.
    }
}

// ONNX Runtime builds that carry telemetry start an uploader with their first environment:
// a thread that wakes every few seconds, looks up its collector's address and sends usage
// reports off the machine, while the screen reader sits idle. The runtime reads this switch
// once, before its environment exists, so it is set at load time, before any thread of ours
// runs; a value the environment already holds is left as it is.
[[maybe_unused]] const int kTelemetrySwitch = ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);

Ort::Env& ort_env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quillmar", ort_log, nullptr);
    return env;
}

// One thread count for every model; spinning off, so that an idle OCR loop sleeps instead
// of burning the cores the game needs. No memory patterns: the runtime keeps one allocation
// plan per input shape it has seen, and every chat line cut to its own width is a new shape,
// so a long session would hold a plan (and the arena blocks it sized) for each of them.
Ort::SessionOptions session_options(unsigned threads) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(static_cast<int>(std::max(threads, 1U)));
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowIntraOpSpinning, "0");
    options.AddConfigEntry(kOrtSessionOptionsConfigAllowInterOpSpinning, "0");
    options.DisableMemPattern();
    return options;
}

Ort::Session open_session(const std::filesystem::path& model, unsigned threads) {
    return Ort::Session(ort_env(), model.c_str(), session_options(threads));
}

cv::Mat as_mat(const RgbImage& image) {
    return cv::Mat(static_cast<int>(image.height), static_cast<int>(image.width), CV_8UC3,
                   const_cast<std::uint8_t*>(image.data.data()));
}

// The models were trained on pixels in blue, green, red order: plane 0 is blue. `normalise`
// gets the plane index and the byte.
template <class Normalise>
void write_planes(const cv::Mat& rgb, float* out, int plane_width, int plane_height,
                  Normalise normalise) {
    const std::size_t plane = static_cast<std::size_t>(plane_width) * plane_height;
    for (int y = 0; y < rgb.rows; ++y) {
        const std::uint8_t* row = rgb.ptr<std::uint8_t>(y);
        for (int x = 0; x < rgb.cols; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * plane_width + x;
            for (int c = 0; c < 3; ++c) out[c * plane + at] = normalise(c, row[x * 3 + (2 - c)]);
        }
    }
}

std::string input_name(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    return session.GetInputNameAllocated(0, allocator).get();
}
std::string output_name(Ort::Session& session) {
    Ort::AllocatorWithDefaultOptions allocator;
    return session.GetOutputNameAllocated(0, allocator).get();
}

Ort::Value run(Ort::Session& session, std::vector<float>& input, std::array<std::int64_t, 4> shape,
               std::vector<ModelRun>* trace) {
    if (trace != nullptr) trace->push_back({shape, input});
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, input.data(), input.size(),
                                                        shape.data(), shape.size());
    const std::string in = input_name(session);
    const std::string out = output_name(session);
    const char* in_names[] = {in.c_str()};
    const char* out_names[] = {out.c_str()};
    auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names, 1);
    return std::move(outputs.at(0));
}

// The corners of the smallest rotated rectangle around the points, and its shorter side.
std::pair<std::array<cv::Point2f, 4>, float> min_box(const cv::RotatedRect& rect) {
    std::array<cv::Point2f, 4> corners;
    rect.points(corners.data());
    return {corners, std::min(rect.size.width, rect.size.height)};
}

// Mean probability inside the quadrilateral.
float box_score(const cv::Mat& prob, const std::array<cv::Point2f, 4>& box) {
    float min_x = box[0].x, max_x = box[0].x, min_y = box[0].y, max_y = box[0].y;
    for (const auto& p : box) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    const int x0 = std::clamp(static_cast<int>(std::floor(min_x)), 0, prob.cols - 1);
    const int x1 = std::clamp(static_cast<int>(std::ceil(max_x)), 0, prob.cols - 1);
    const int y0 = std::clamp(static_cast<int>(std::floor(min_y)), 0, prob.rows - 1);
    const int y1 = std::clamp(static_cast<int>(std::ceil(max_y)), 0, prob.rows - 1);
    cv::Mat mask = cv::Mat::zeros(y1 - y0 + 1, x1 - x0 + 1, CV_8UC1);
    std::vector<cv::Point> shifted;
    for (const auto& p : box) {
        shifted.emplace_back(static_cast<int>(p.x) - x0, static_cast<int>(p.y) - y0);
    }
    cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{shifted}, cv::Scalar(1));
    return static_cast<float>(cv::mean(prob(cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)), mask)[0]);
}

// The box grown outward by area × ratio / perimeter with rounded corners.
std::vector<cv::Point2f> unclip(const std::array<cv::Point2f, 4>& box, float ratio) {
    const double area = std::abs(cv::contourArea(std::vector<cv::Point2f>(box.begin(), box.end())));
    const double length = cv::arcLength(std::vector<cv::Point2f>(box.begin(), box.end()), true);
    if (length <= 0) return {};
    const double distance = area * ratio / length;
    ClipperLib::Path path;
    for (const auto& p : box) {
        path.emplace_back(static_cast<ClipperLib::cInt>(std::lround(p.x)),
                          static_cast<ClipperLib::cInt>(std::lround(p.y)));
    }
    ClipperLib::ClipperOffset offset;
    offset.AddPath(path, ClipperLib::jtRound, ClipperLib::etClosedPolygon);
    ClipperLib::Paths grown;
    offset.Execute(grown, distance);
    std::vector<cv::Point2f> out;
    for (const auto& g : grown) {
        for (const auto& p : g) out.emplace_back(static_cast<float>(p.X), static_cast<float>(p.Y));
    }
    return out;
}

}  // namespace

TextDetector::TextDetector(const std::filesystem::path& model, unsigned threads,
                           DetectionSettings settings)
    : session_(open_session(model, threads)), settings_(settings) {}

std::expected<std::vector<Polygon>, std::string> TextDetector::detect(const RgbImage& image) {
    if (image.width == 0 || image.height == 0) return std::vector<Polygon>{};
    opencv_single_threaded();
    try {
        // The longer side at most `limit_side` (and `max_side`), both sides multiples of 32.
        const auto longer = static_cast<float>(std::max(image.width, image.height));
        float ratio = 1;
        if (longer > static_cast<float>(settings_.limit_side)) {
            ratio = static_cast<float>(settings_.limit_side) / longer;
        }
        if (longer * ratio > static_cast<float>(settings_.max_side)) {
            ratio = static_cast<float>(settings_.max_side) / longer;
        }
        const auto to32 = [&](std::uint32_t side) {
            const int n = static_cast<int>(std::round(static_cast<float>(side) * ratio / 32.0f));
            return std::max(n * 32, 32);
        };
        const int rw = to32(image.width);
        const int rh = to32(image.height);
        cv::Mat resized;
        cv::resize(as_mat(image), resized, cv::Size(rw, rh), 0, 0, cv::INTER_LINEAR);

        constexpr std::array<float, 3> mean = {0.485f, 0.456f, 0.406f};  // blue, green, red
        constexpr std::array<float, 3> stdev = {0.229f, 0.224f, 0.225f};
        std::vector<float> input(3 * static_cast<std::size_t>(rw) * rh);
        write_planes(resized, input.data(), rw, rh, [&](int plane, std::uint8_t v) {
            return (static_cast<float>(v) / 255.0f - mean[plane]) / stdev[plane];
        });
        Ort::Value output = run(session_, input, {1, 3, rh, rw}, trace_);
        const auto shape = output.GetTensorTypeAndShapeInfo().GetShape();
        if (shape.size() != 4 || shape[2] != rh || shape[3] != rw) {
            return std::unexpected(std::string("unexpected shape of the probability map"));
        }
        const cv::Mat prob(rh, rw, CV_32FC1, output.GetTensorMutableData<float>());
        cv::Mat bitmap = prob > settings_.score_threshold;

        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(bitmap, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        const float sx = static_cast<float>(image.width) / static_cast<float>(rw);
        const float sy = static_cast<float>(image.height) / static_cast<float>(rh);
        std::vector<Polygon> boxes;
        const std::size_t candidates = std::min(contours.size(), settings_.max_candidates);
        for (std::size_t i = 0; i < candidates; ++i) {
            const auto [box, side] = min_box(cv::minAreaRect(contours[i]));
            if (side < settings_.min_side) continue;
            if (box_score(prob, box) < settings_.box_threshold) continue;
            const std::vector<cv::Point2f> grown = unclip(box, settings_.unclip_ratio);
            if (grown.size() < 3) continue;
            const auto [outer, outer_side] = min_box(cv::minAreaRect(grown));
            if (outer_side < settings_.min_side + 2) continue;
            Polygon polygon;
            for (const auto& p : outer) {
                polygon.push_back(
                    {std::clamp(std::round(p.x * sx), 0.0f, static_cast<float>(image.width)),
                     std::clamp(std::round(p.y * sy), 0.0f, static_cast<float>(image.height))});
            }
            boxes.push_back(std::move(polygon));
        }
        return boxes;
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const cv::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

TextRecognizer::TextRecognizer(const std::filesystem::path& model, unsigned threads,
                               std::vector<std::string> dictionary)
    : session_(open_session(model, threads)) {
    const auto shape = session_.GetOutputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
    const std::int64_t classes = shape.size() == 3 ? shape[2] : -1;
    const auto entries = static_cast<std::int64_t>(dictionary.size());
    // Class 0 is the CTC blank; models trained with a space character have it last.
    classes_.reserve(dictionary.size() + 2);
    classes_.emplace_back();
    if (classes == entries + 2) {
        std::move(dictionary.begin(), dictionary.end(), std::back_inserter(classes_));
        classes_.emplace_back(" ");
    } else if (classes == entries + 1) {
        std::move(dictionary.begin(), dictionary.end(), std::back_inserter(classes_));
    } else {
        throw std::runtime_error("dictionary has " + std::to_string(entries) +
                                 " entries, model has " + std::to_string(classes) + " classes");
    }
}

std::expected<std::vector<TextReading>, std::string> TextRecognizer::read(
    std::span<const RgbImage* const> images) {
    std::vector<TextLine> lines;
    lines.reserve(images.size());
    for (const RgbImage* image : images) lines.push_back({image, std::nullopt});
    auto read = read_lines(lines);
    if (!read) return std::unexpected(std::move(read.error()));
    std::vector<TextReading> out;
    out.reserve(read->size());
    for (LineReading& r : *read) out.push_back(std::move(r.left));
    return out;
}

std::expected<std::vector<LineReading>, std::string> TextRecognizer::read_lines(
    std::span<const TextLine> lines) {
    std::vector<LineReading> out(lines.size());
    if (lines.empty()) return out;
    opencv_single_threaded();
    try {
        // Each line's width at height 48, stretched; an empty image is all padding.
        std::vector<int> widths(lines.size(), 0);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const RgbImage& image = *lines[i].image;
            if (image.width == 0 || image.height == 0) continue;
            const float ratio = static_cast<float>(image.width) / static_cast<float>(image.height);
            widths[i] = std::max(
                static_cast<int>(std::ceil(kRecognitionHeight * ratio * kRecognitionStretch)), 1);
        }
        std::vector<std::size_t> order(lines.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::ranges::stable_sort(order, {}, [&](std::size_t i) { return widths[i]; });
        std::vector<int> sorted;
        sorted.reserve(order.size());
        for (std::size_t i : order) sorted.push_back(widths[i]);

        std::size_t begin = 0;
        for (const std::size_t end : recognition_batches(
                 sorted, kRecognitionMinWidth, kRecognitionCallColumns, kRecognitionMaxColumns)) {
            const int width = std::max(sorted[end - 1], kRecognitionMinWidth);
            auto done =
                read_batch(lines, std::span(order).subspan(begin, end - begin), widths, width, out);
            if (!done) return std::unexpected(std::move(done.error()));
            begin = end;
        }
        for (const TextLine& line : lines) reads_ += line.split ? 2 : 1;
        return out;
    } catch (const Ort::Exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (const cv::Exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<void, std::string> TextRecognizer::read_batch(std::span<const TextLine> lines,
                                                            std::span<const std::size_t> members,
                                                            std::span<const int> widths, int width,
                                                            std::vector<LineReading>& out) {
    // Each line at the left of its row of the batch, the rest padded.
    const std::size_t plane = static_cast<std::size_t>(width) * kRecognitionHeight;
    std::vector<float> input(members.size() * 3 * plane, 0.0f);
    for (std::size_t m = 0; m < members.size(); ++m) {
        const std::size_t i = members[m];
        if (widths[i] == 0) continue;
        cv::Mat resized;
        cv::resize(as_mat(*lines[i].image), resized, cv::Size(widths[i], kRecognitionHeight), 0, 0,
                   cv::INTER_CUBIC);
        write_planes(
            resized, input.data() + m * 3 * plane, width, kRecognitionHeight,
            [](int, std::uint8_t v) { return (static_cast<float>(v) / 255.0f - 0.5f) / 0.5f; });
    }
    Ort::Value output =
        run(session_, input,
            {static_cast<std::int64_t>(members.size()), 3, kRecognitionHeight, width}, trace_);
    const auto shape = output.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.size() != 3 || shape[0] != static_cast<std::int64_t>(members.size()) ||
        shape[1] <= 0 || shape[2] != static_cast<std::int64_t>(classes_.size())) {
        return std::unexpected(std::string("unexpected shape of the recognition output"));
    }
    const std::size_t steps = static_cast<std::size_t>(shape[1]);
    const std::size_t classes = classes_.size();
    const float step_width = static_cast<float>(width) / static_cast<float>(steps);
    const float* probs = output.GetTensorData<float>();
    for (std::size_t m = 0; m < members.size(); ++m) {
        const std::size_t i = members[m];
        // The split in the columns of the batch; a character belongs to the side of its step's
        // middle.
        float split = std::numeric_limits<float>::infinity();
        if (lines[i].split && widths[i] > 0) {
            split = *lines[i].split * static_cast<float>(widths[i]) /
                    static_cast<float>(lines[i].image->width);
        }
        // Greedy CTC: the best class per step, blanks and repeats dropped. Spaces at either
        // end of a side are the padding around its text: they are left out of its text and
        // of its confidence, which is the mean over the characters kept.
        std::vector<std::pair<std::size_t, float>> picked[2];
        std::size_t previous = 0;
        for (std::size_t t = 0; t < steps; ++t) {
            const float* p = probs + (m * steps + t) * classes;
            const std::size_t best = static_cast<std::size_t>(std::max_element(p, p + classes) - p);
            if (best != 0 && best != previous) {
                const int s = (static_cast<float>(t) + 0.5f) * step_width < split ? 0 : 1;
                picked[s].emplace_back(best, p[best]);
            }
            previous = best;
        }
        TextReading* side[2] = {&out[i].left, &out[i].right};
        for (int s = 0; s < 2; ++s) {
            const auto space = [&](const std::pair<std::size_t, float>& c) {
                return classes_[c.first] == " ";
            };
            auto first = std::ranges::find_if_not(picked[s], space);
            auto last = std::ranges::find_if_not(picked[s] | std::views::reverse, space).base();
            float sum = 0;
            for (auto c = first; c < last; ++c) {
                side[s]->text += classes_[c->first];
                sum += c->second;
            }
            side[s]->confidence = last > first ? sum / static_cast<float>(last - first) : 0.0f;
        }
    }
    return {};
}

std::vector<std::size_t> recognition_batches(std::span<const int> widths, int min_width,
                                             int call_columns, int max_columns) {
    // cost[j]: the cheapest reading of the first j lines; from[j]: where its last batch starts.
    const std::size_t n = widths.size();
    std::vector<std::int64_t> cost(n + 1, 0);
    std::vector<std::size_t> from(n + 1, 0);
    for (std::size_t j = 1; j <= n; ++j) {
        const std::int64_t width = std::max(widths[j - 1], min_width);
        cost[j] = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = j; i-- > 0;) {
            const std::int64_t columns = static_cast<std::int64_t>(j - i) * width;
            if (i + 1 < j && columns > max_columns) break;  // wider with every earlier start
            const std::int64_t c = cost[i] + columns + call_columns;
            if (c < cost[j]) {
                cost[j] = c;
                from[j] = i;
            }
        }
    }
    std::vector<std::size_t> ends;
    for (std::size_t j = n; j > 0; j = from[j]) ends.push_back(j);
    std::ranges::reverse(ends);
    return ends;
}

}  // namespace quillmar::win

// The two PP-OCR predictors over ONNX Runtime sessions: DB text detection (probability map →
// binarised regions → boxes, expanded back to the text's size) and CTC text recognition.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmar/win/image.hpp"

namespace quillmar::win {

struct DetectionSettings {
    float score_threshold = 0.3f;  // a pixel is text above this probability
    float box_threshold = 0.6f;    // a region is kept when its mean probability reaches this
    float unclip_ratio = 1.5f;     // regions grow outward by area × ratio / perimeter
    std::size_t max_candidates = 1000;
    std::uint32_t limit_side = 960;  // the longer side is brought down to this
    std::uint32_t max_side = 4000;
    float min_side = 3;  // regions thinner than this are noise
};

using Polygon = std::vector<std::array<float, 2>>;

// The input of one model run: its shape (batch, channels, height, width) and its values.
// Kept only while a trace is set, for measuring the bare models at the engine's own shapes.
struct ModelRun {
    std::array<std::int64_t, 4> shape{};
    std::vector<float> input;
};

class TextDetector {
  public:
    // Throws Ort::Exception when the model cannot be loaded.
    TextDetector(const std::filesystem::path& model, unsigned threads,
                 DetectionSettings settings = {});
    // Text regions of the image as polygons in its pixels.
    std::expected<std::vector<Polygon>, std::string> detect(const RgbImage& image);
    // Every later run's input is appended to `runs` (none: no trace).
    void trace(std::vector<ModelRun>* runs) { trace_ = runs; }

  private:
    Ort::Session session_;
    DetectionSettings settings_;
    std::vector<ModelRun>* trace_ = nullptr;
};

struct TextReading {
    std::string text;
    float confidence = 0;
};

// One line for the recognizer. With `split` (an x in the image's pixels) the line holds two
// neighbouring crops: what is read left of it is one reading, what is read right of it the
// other.
struct TextLine {
    const RgbImage* image = nullptr;
    std::optional<float> split;
};

struct LineReading {
    TextReading left;   // the whole line, or its part left of the split
    TextReading right;  // the part right of the split; empty without one
};

// Lines are read at height 48 and 1.8 times as wide as their aspect ratio makes them
// (resampled bicubic), never narrower than 320: a short line needs the padding after it to
// read well. At their own width the model's steps of 8 columns are too coarse for chat text:
// doubled thin letters merge ("[All]" read "[Al]", "gg" read "g") and upper and lower case
// of the same shape (W w, K k, J j) are confused; blurred strokes lose spaces.
inline constexpr int kRecognitionHeight = 48;
inline constexpr int kRecognitionMinWidth = 320;
inline constexpr float kRecognitionStretch = 1.8f;
// What one run of the model costs beyond its columns, in columns (measured: a run costs
// about as much as 100 to 150 more columns).
inline constexpr int kRecognitionCallColumns = 128;

// At most this many columns (lines times width) in one run, unless a single line is wider:
// the runtime keeps the memory of its largest run, which then stays the same from the
// first frames on whatever the rows of later ones.
inline constexpr int kRecognitionMaxColumns = 1280;

// How to read lines of the given widths at height 48 (ascending) in batches as cheaply as
// possible: the end of each batch, the batches consecutive. A batch is as wide as its widest
// line (at least `min_width`), holds at most `max_columns` columns unless it is one line, and
// costs its columns plus `call_columns`.
std::vector<std::size_t> recognition_batches(std::span<const int> widths, int min_width,
                                             int call_columns, int max_columns);

class TextRecognizer {
  public:
    // Throws Ort::Exception when the model cannot be loaded, std::runtime_error when its
    // classes do not fit the dictionary.
    TextRecognizer(const std::filesystem::path& model, unsigned threads,
                   std::vector<std::string> dictionary);
    // One reading per image, in order.
    std::expected<std::vector<TextReading>, std::string> read(
        std::span<const RgbImage* const> images);
    // One reading (or two, for a split line) per line, in order. Lines are read in as few
    // model runs as pays: sorted by width, so that a short line is not padded to the widest.
    std::expected<std::vector<LineReading>, std::string> read_lines(
        std::span<const TextLine> lines);
    // How many crops were read since loading; a split line counts as two.
    std::uint64_t reads() const { return reads_.load(); }
    // Every later run's input is appended to `runs` (none: no trace).
    void trace(std::vector<ModelRun>* runs) { trace_ = runs; }

  private:
    // Reads lines[members] as one batch `width` wide into out[members].
    std::expected<void, std::string> read_batch(std::span<const TextLine> lines,
                                                std::span<const std::size_t> members,
                                                std::span<const int> widths, int width,
                                                std::vector<LineReading>& out);

    Ort::Session session_;
    std::vector<std::string> classes_;  // class index → text; index 0 is the CTC blank
    std::atomic<std::uint64_t> reads_{0};
    std::vector<ModelRun>* trace_ = nullptr;
};

}  // namespace quillmar::win

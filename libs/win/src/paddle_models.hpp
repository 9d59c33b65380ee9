// The two PP-OCR predictors over ONNX Runtime sessions: DB text detection (probability map →
// binarised regions → boxes, expanded back to the text's size) and CTC text recognition.
#pragma once

#include <onnxruntime_cxx_api.h>

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "quillmar/win/paddle.hpp"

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

class TextDetector {
  public:
    // Throws Ort::Exception when the model cannot be loaded.
    TextDetector(const std::filesystem::path& model, unsigned threads,
                 DetectionSettings settings = {});
    // Text regions of the image as polygons in its pixels.
    std::expected<std::vector<Polygon>, std::string> detect(const RgbImage& image);

  private:
    Ort::Session session_;
    DetectionSettings settings_;
};

struct TextReading {
    std::string text;
    float confidence = 0;
};

class TextRecognizer {
  public:
    // Throws Ort::Exception when the model cannot be loaded, std::runtime_error when its
    // classes do not fit the dictionary.
    TextRecognizer(const std::filesystem::path& model, unsigned threads,
                   std::vector<std::string> dictionary);
    // One reading per image, in order, as one batch.
    std::expected<std::vector<TextReading>, std::string> read(
        std::span<const RgbImage* const> images);
    std::uint64_t reads() const { return reads_.load(); }

  private:
    Ort::Session session_;
    std::vector<std::string> classes_;  // class index → text; index 0 is the CTC blank
    std::atomic<std::uint64_t> reads_{0};
};

}  // namespace quillmar::win

// The system's own OCR engine: PP-OCR text detection and recognition models run on the CPU
// through ONNX Runtime (kept private to the library: no type of it appears here).
//
// `paddle_load` builds a `PaddleOcr` from a model folder once per engine; `paddle_recognize`
// reads every text line of an image with it. The first recognizer reads every crop; the
// others read only message crops the first read weakly or as garbled text. Crops are cut
// around each line's own ink and their readings cached under a hash of their pixels, so a
// chat line is not read again while it stays, nor when the chat scrolls it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmar/core/chat/ocr_line.hpp"
#include "quillmar/core/support/guarded.hpp"
#include "quillmar/win/image.hpp"

namespace quillmar::win {

// An error with the step that failed (`context`) over what went wrong (`cause`).
struct PaddleError {
    std::string context;
    std::string cause;
    // "context: cause" (or either alone when the other is empty).
    std::string message() const;
};

// One recognizer's reading of one crop: the text trimmed (never empty), the recognizer's
// label and its confidence 0 to 1.
struct PaddleReading {
    std::string text;
    std::string_view label;
    float confidence = 0;
    bool operator==(const PaddleReading&) const = default;
};

inline constexpr std::size_t kRecognitionCacheKeys = 512;

// Readings by crop key; `order` holds every key once, oldest insertion first.
struct RecognitionCache {
    std::deque<std::uint64_t> order;
    std::unordered_map<std::uint64_t, std::vector<PaddleReading>> entries;
};

// The models, opaque here: an ONNX Runtime session each.
class TextDetector;
class TextRecognizer;

struct PaddleRecognizer {
    std::string_view label;  // "paddle-zh", "paddle-ru" or "paddle-latin"
    std::shared_ptr<TextRecognizer> predictor;
};

struct PaddleOcr {
    std::vector<PaddleRecognizer> recognizers;  // table order; never empty
    std::shared_ptr<TextDetector> detector;
    mutable Guarded<RecognitionCache> cache;
    bool debug = false;  // timings and per-row readings on standard output
    // Rows that needed a recognizer (a crop of theirs not in the cache) since loading.
    mutable std::atomic<std::uint64_t> rows_read{0};
};

// The model folder's detector and every recognizer whose model file is present, each
// session with max(threads, 1) intra-op threads.
std::expected<std::unique_ptr<PaddleOcr>, PaddleError> paddle_load(const std::filesystem::path& dir,
                                                                   unsigned threads);

// How many crops a recognizer has read since loading (each crop of each batch once).
std::uint64_t paddle_recognizer_reads(const PaddleRecognizer& recognizer);

// How many text rows have been read since loading: rows not wholly answered by the cache.
std::uint64_t paddle_rows_read(const PaddleOcr& ocr);

// The cache key of a crop: its size in 3 × 3 blocks, the pass and which blocks are mostly
// bright (largest channel at least 200). Name crops (pass 0), and other crops without any
// bright block, also key by the blocks that reach 100, so that names in dark chat colours of
// one size key apart.
std::uint64_t paddle_crop_hash(const RgbImage& crop, std::uint8_t pass);

// Stores the readings under `key`; a new key goes to the end of the order and the oldest keys
// leave beyond 512. A known key gets its readings replaced and keeps its place.
void paddle_cache_insert(RecognitionCache& cache, std::uint64_t key,
                         std::vector<PaddleReading> readings);

// Per crop in order, the readings of the given recognizers in their order (absent crops read
// nothing); one batch per recognizer.
std::expected<std::vector<std::vector<PaddleReading>>, PaddleError> paddle_recognize_crops(
    std::span<const std::optional<RgbImage>> crops, std::span<const PaddleRecognizer> recognizers);

// One text row's crops: its speaker name and its message (either may be absent), and both
// side by side with where in that crop the message begins.
struct PaddleRowCrops {
    std::optional<RgbImage> name;
    std::optional<RgbImage> message;
    std::optional<RgbImage> both;
    float both_split = 0;
};

struct PaddleRowReadings {
    std::vector<PaddleReading> names;
    std::vector<PaddleReading> messages;
    bool operator==(const PaddleRowReadings&) const = default;
};

// Per row in order, the readings of its name crop (cache key pass 0) and of its message crop
// (pass 1): the cached ones, else the first recognizer's, followed for a message read weakly
// or as garbled text by the other recognizers'. A row whose name and message are both new
// is read as one line split where the message begins; a part of it read unsure is read again
// on its own, so only readings of the crop alone, or sure ones, are kept. New readings are
// cached.
std::expected<std::vector<PaddleRowReadings>, PaddleError> paddle_recognize_rows(
    const PaddleOcr& ocr, std::span<const PaddleRowCrops> rows);

// The reading a row is shown with, of a non-empty list: the first `paddle-ru` reading with
// confidence at least 0.7, two distinctly Cyrillic letters and at least half the best weighted
// text score; else the most confident reading with at least half the best score (of equal
// confidences the later one).
const PaddleReading& paddle_choose_reading(std::span<const PaddleReading> readings);

// Every text row of the image, top to bottom, split at its coloured speaker name, its crops
// cut around its ink and read by `paddle_recognize_rows`.
std::expected<OcrOutput, PaddleError> paddle_recognize(const PaddleOcr& ocr,
                                                       const BgraImage& image);

}  // namespace quillmar::win

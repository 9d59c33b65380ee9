// The system OCR engine (`OcrEngineKind` `windows`): one engine per language, here Tesseract
// with the languages of the installed `tesseract-ocr-*` packages (kept private to the
// library: no type of it appears here).
//
// `winocr_pick_languages` chooses the installed languages that serve the player's chat
// languages, `winocr_create_engines` makes one engine per chosen language, and
// `winocr_recognize` reads an image with all of them at once (one thread each), groups their
// lines into rows and keeps one line per row: the reading whose script its characters
// support best, or a speaker and a message assembled from two engines' readings.
//
// Threads: a `WinOcr` is used by one thread at a time; everything else is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar/core/chat/ocr_line.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/win/image.hpp"

namespace quillmar::win {

// ---- engines and languages ----

// The script family of an engine's language; CJK scores weigh three times, Cyrillic once.
enum class OcrScript : std::uint8_t { chinese, japanese, korean, cyrillic };

// By the tag's first two letters, lower-cased: zh, ja, ko, and ru uk bg sr; none otherwise.
std::optional<OcrScript> ocr_script_for_tag(std::string_view tag);

class TessEngine;  // one Tesseract instance, private to the library

struct WinOcrEngine {
    std::string tag;  // as listed by winocr_installed_languages ("zh-Hans", "en")
    std::optional<OcrScript> script;
    std::shared_ptr<TessEngine> engine;
};

struct WinOcr {
    std::vector<WinOcrEngine> engines;  // in the order of the requested tags; never empty
    std::uint32_t max_image_dimension = 10000;
    // Read a saturation-aware grey copy (ocr_grayscale_pass); false when created.
    bool grayscale = false;
    // Set while every engine fails, frame after frame: the failure is logged once per run.
    std::shared_ptr<bool> all_failing = std::make_shared<bool>(false);
};

// Where the language files are: TESSDATA_PREFIX when set, else the Debian package's folder.
std::filesystem::path winocr_tessdata_dir();

// The language tag of a Tesseract language code ("chi_sim" → "zh-Hans"); none for codes
// without one (osd, equ, and any language the program does not know).
std::optional<std::string_view> winocr_tag_for_code(std::string_view code);

// The tags of the `*.traineddata` files in `tessdata`, sorted; an error when the folder
// cannot be read. May be empty.
std::expected<std::vector<std::string>, std::string> winocr_installed_languages(
    const std::filesystem::path& tessdata);
std::expected<std::vector<std::string>, std::string> winocr_installed_languages();

// The tags that serve `langs`: non-Latin languages first, each language's candidate
// prefixes in order against `installed`, no tag twice, stopping once `max_engines` are
// picked (the first language is always tried); the first installed tag when nothing fits.
// "no Windows OCR languages installed" when `installed` is empty.
std::expected<std::vector<std::string>, std::string> winocr_pick_languages(
    std::span<const Lang> langs, std::size_t max_engines, std::span<const std::string> installed);
// As above with the installed languages of the system.
std::expected<std::vector<std::string>, std::string> winocr_pick_languages(
    std::span<const Lang> langs, std::size_t max_engines);

// One engine per tag; a tag without an installed language is skipped with WARN "OCR language
// {} is not installed". "none of the requested OCR languages are installed: [\"a\", \"b\"]"
// when no engine could be made; "cannot create OCR engine for {}" when one fails to start.
std::expected<WinOcr, std::string> winocr_create_engines(std::span<const std::string> tags,
                                                         const std::filesystem::path& tessdata);
std::expected<WinOcr, std::string> winocr_create_engines(std::span<const std::string> tags);

std::vector<std::string> winocr_engine_tags(const WinOcr& ocr);

// ---- recognition ----

// The text lines of `image`, read by every engine at `scale` (clamped to 0.5 … 4 and to the
// maximum image dimension), one line per row, top to bottom, in pixels of `image`. An engine
// that fails adds nothing (DEBUG "OCR engine {} failed: {}"); when all fail the output has no
// lines, and the first of a run of such frames logs a WARN. A row whose message an engine
// read in its own script while it made no letter of the name is read once more on its own
// (as one line, by the engines that read it), and that reading is kept when it holds a name.
std::expected<OcrOutput, std::string> winocr_recognize(const WinOcr& ocr, const BgraImage& image,
                                                       float scale);

// Unsaturated pixels become their luma, coloured ones their brightest channel; alpha 255.
BgraImage ocr_grayscale_pass(const BgraImage& image);

// ---- reading choice ----

// One engine's reading of one row.
struct OcrReading {
    std::optional<OcrScript> script;
    OcrLine line;
};

// A reading cut into speaker and message; `line` is the reading's.
struct OcrLinePart {
    const OcrLine* line = nullptr;
    std::string speaker;
    std::optional<OcrScript> script;
    std::string message;
};

// How well a speaker part's letters fit `script` (channel tag words count for CJK; the Latin
// letters of a channel tag before the name count for nothing).
std::uint32_t ocr_script_score(std::string_view text, OcrScript script);

// How well a message or whole line (its speaker stripped) fits `script`; 0 without one.
std::uint32_t ocr_line_script_score(std::string_view text, std::optional<OcrScript> script);

// The reading cut at the coloured name's split point; none when its line has no words.
std::optional<OcrLinePart> winocr_split_by_color(const OcrReading& reading,
                                                 const NameColorSpan& span);

// The reading to trust of one row (`readings` not empty): the best-supported script, else
// the cleanest text, with garbled Latin handed to a Cyrillic reading.
OcrLine winocr_choose_reading(std::span<const OcrReading> readings);

// The best speaker and the best message of one row joined as "speaker: message" (at least
// one part has a message); `color` records the split.
OcrLine winocr_choose_line(std::span<const OcrLinePart> parts,
                           std::span<const OcrReading> message_only, bool color);

}  // namespace quillmar::win

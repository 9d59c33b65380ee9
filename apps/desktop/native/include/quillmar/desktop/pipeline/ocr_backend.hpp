// The OCR engine that reads the chat: the PP-OCR models of the model folder, or the system
// engine for the player's languages, with a notice for the player when the models were
// asked for and the system engine stands in, or when the models read no Cyrillic chat that
// the player expects.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillmar/core/chat/ocr_line.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/win/image.hpp"
#include "quillmar/win/paddle.hpp"
#include "quillmar/win/winocr.hpp"

namespace quillmar::desktop {

struct AppState;

// Owned by one thread at a time.
struct OcrBackend {
    std::variant<std::unique_ptr<win::PaddleOcr>, win::WinOcr> engine;
    // Why the system engine reads although the models were asked for; none otherwise.
    std::optional<std::string> notice;
    // The models read no Cyrillic although the expected languages hold a Cyrillic one, and
    // the system engine would read it; none otherwise.
    std::optional<std::string> cyrillic_notice;
};

// Where the models are looked for, in order: <data folder>/models/paddle, then models/paddle
// beside the program file.
std::vector<std::filesystem::path> paddle_model_dir_candidates(const AppState& state);

// The folder holds the detection model as a file.
bool paddle_model_dir_has_model(const std::filesystem::path& dir);

// The engine `settings` ask for. PP-OCR from the first candidate folder holding the models
// (with the Cyrillic notice when they lack a Cyrillic recognizer and the expected languages
// hold Russian or Ukrainian); when none does or the models do not load, the system engine
// with a notice in the player's language. The system engine reads the expected languages with the
// player's own first when it is not among them. Errors: the system engine's set-up. Blocking.
std::expected<OcrBackend, std::string> ocr_backend_create(AppState& state,
                                                          const AppConfig& settings);

// The notices to show the player as screen reading starts with `backend`: why the system
// engine stands in, and the Cyrillic notice, which is shown once per run of the program.
std::vector<std::string> ocr_backend_notices(AppState& state, const OcrBackend& backend);

// "PaddleOCR", or the system engine's language tags in order.
std::vector<std::string> ocr_backend_engine_names(const OcrBackend& backend);

// Reads `image`; `scale` is used by the system engine only.
std::expected<OcrOutput, std::string> ocr_backend_read(OcrBackend& backend,
                                                       const win::BgraImage& image, float scale);

// "(<engine tag>) <text>" per row.
std::vector<std::string> ocr_lines_format(const std::vector<OcrLine>& lines);

}  // namespace quillmar::desktop

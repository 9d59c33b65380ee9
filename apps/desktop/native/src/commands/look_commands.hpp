// The bodies of the settings pages' commands that look at the game window and the disk
// without starting the pipeline: one picture of the game window, one OCR reading of its chat
// region, where the console log is, and opening a folder of the data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillmar/core/chat/chat_line.hpp"
#include "quillmar/core/settings/enums.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/support/record.hpp"
#include "quillmar/win/image.hpp"

namespace quillmar::desktop {

struct AppState;

struct OcrTestResult {
    std::vector<std::string> lines;  // "(<engine language>) <text>", top to bottom
    std::vector<ChatLine> parsed;
    std::vector<std::string> engines;
    std::uint64_t ocr_ms = 0;
    std::string region_png_base64;  // the picture the OCR engine read
};

struct WindowSnapshot {
    std::string png_base64;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ConsoleLogStatus {
    std::optional<std::string> found;
    std::vector<std::string> candidates;
    bool supported = false;
};

// Snapshots are at most this wide; narrower windows keep their size.
inline constexpr std::uint32_t kSnapshotMaxWidth = 1600;

// One frame of the game's window, scaled down to at most 1600 pixels wide. Errors: the
// player's "no window" text (U+2063 first), the capture's text (3 s time-out). Blocking.
std::expected<WindowSnapshot, std::string> snapshot_blocking(AppState& state, GameId game);

// One OCR reading of `roi` in one frame of the game's window, with an OCR engine made anew
// from `config`. Errors as `snapshot_blocking`, and those of the engine and of OCR. Blocking.
std::expected<OcrTestResult, std::string> ocr_test_blocking(const AppConfig& config,
                                                            AppState& state, GameId game,
                                                            const RoiFrac& roi);

// Where the game's console log is, or where it was looked for. Never fails.
ConsoleLogStatus console_log_status_of(GameId game);

// Opens `path` with the desktop's file manager when it is a folder inside the state's data
// folder (the data folder itself included), both compared in their canonical form, and not
// a link. Errors: the I/O error's text when either cannot be resolved or the launch fails;
// the player's "folders only" text (U+2063 first) otherwise.
std::expected<void, std::string> open_data_folder(AppState& state, const std::string& path);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::OcrTestResult> {
    using R = desktop::OcrTestResult;
    static constexpr std::string_view name = "OcrTestResult";
    static constexpr auto fields = std::tuple{
        field("lines", &R::lines), field("parsed", &R::parsed), field("engines", &R::engines),
        field("ocr_ms", &R::ocr_ms), field("region_png_base64", &R::region_png_base64)};
};

template <>
struct RecordInfo<desktop::WindowSnapshot> {
    using R = desktop::WindowSnapshot;
    static constexpr std::string_view name = "WindowSnapshot";
    static constexpr auto fields =
        std::tuple{field("png_base64", &R::png_base64), field("width", &R::width),
                   field("height", &R::height)};
};

template <>
struct RecordInfo<desktop::ConsoleLogStatus> {
    using R = desktop::ConsoleLogStatus;
    static constexpr std::string_view name = "ConsoleLogStatus";
    static constexpr auto fields =
        std::tuple{field("found", &R::found), field("candidates", &R::candidates),
                   field("supported", &R::supported)};
};

}  // namespace quillmar::json

/*
 * Answers one-off questions from the settings pages on the calling thread, and the fallible ones
 * return either a filled result or an error text. The two picture commands share a path: find the
 * window, take one frame, transform it, then encode it as PNG and base64. The OCR test adds
 * cropping, engine creation, reading and chat parsing in between. The first failing step ends the
 * command, so no partly filled result comes back. The console log lookup and the folder opening
 * need neither frame nor engine.
 */
#include "look_commands.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <system_error>
#include <variant>

#include "quillmar/core/chat/chat_parse.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/desktop/launch.hpp"
#include "quillmar/desktop/pipeline/ocr_backend.hpp"
#include "quillmar/desktop/pipeline/ocr_frame.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/win/capture.hpp"
#include "quillmar/win/paddle.hpp"
#include "quillmar/win/steam.hpp"
#include "quillmar/win/window.hpp"
#include "quillmar/win/winocr.hpp"

namespace quillmar::desktop {
namespace {

constexpr std::chrono::seconds kFrameTimeout{3};

// A path here is raw bytes and need not be UTF-8. The cleaned text is for display and may no
// longer name the file.
std::string display_path(const std::filesystem::path& path) {
    return sanitize_utf8(path.native());
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    // GLib allocates this text, so it is copied and then released with g_free. Three bytes become
    // four characters.
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::expected<std::string, std::string> png_base64(const win::BgraImage& image) {
    auto png = win::image_encode_png(image);
    if (!png) return std::unexpected(std::move(png.error()));
    return base64(*png);
}

// One whole frame of the game's window, waiting at most 3 s for it.
std::expected<win::BgraImage, std::string> game_frame(AppState& state, GameId game) {
    // The window is looked up on every call, so no handle from an earlier call is reused.
    const auto window = win::find_game_window(game);
    if (!window)
        return std::unexpected(ui_error_text(state, "backend.window_not_found",
                                             {{"game", game_info(game).display_name}}));
    return win::capture_frame_once(window->hwnd, kFrameTimeout);
}

}  // namespace

std::expected<WindowSnapshot, std::string> snapshot_blocking(AppState& state, GameId game) {
    auto frame = game_frame(state, game);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // A frame 2560 wide gives 1600 / 2560 = 0.625; one 1280 wide gives 1.25, which the cap turns
    // into 1.
    const float factor =
        std::min(static_cast<float>(kSnapshotMaxWidth) / static_cast<float>(frame->width), 1.0f);
    const win::BgraImage scaled = win::image_scale(*frame, factor);
    auto png = png_base64(scaled);
    if (!png) return std::unexpected(std::move(png.error()));
    // The size reported is that of the scaled picture, so it matches the encoded PNG and not the
    // window.
    return WindowSnapshot{
        .png_base64 = std::move(*png), .width = scaled.width, .height = scaled.height};
}

std::expected<OcrTestResult, std::string> ocr_test_blocking(const AppConfig& config,
                                                            AppState& state, GameId game,
                                                            const RoiFrac& roi) {
    auto frame = game_frame(state, game);
    if (!frame) return std::unexpected(std::move(frame.error()));
    // The region is given in fractions, so its pixels are worked out from this very frame.
    const win::PixelRect rect = win::capture_crop_rect(frame->width, frame->height, roi);
    auto crop = win::image_crop(*frame, rect.x, rect.y, rect.w, rect.h);
    if (!crop) return std::unexpected(std::move(crop.error()));

    // The test shows which engine ran, not why: a notice is dropped.
    auto engine = ocr_backend_create(state, config);
    if (!engine) return std::unexpected(std::move(engine.error()));

    // The PP-OCR models read the plain crop: no mask, no scale.
    const bool system = std::holds_alternative<win::WinOcr>(engine->engine);
    // The crop may be moved from here, so later steps must use `input`.
    const win::BgraImage input =
        system && config.ocr.mask ? ocr_test_mask(*crop) : std::move(*crop);
    // The scale depends on the whole frame's height; the crop's height reflects only the chosen
    // region.
    auto output =
        ocr_backend_read(*engine, input, ocr_test_scale(config.ocr.upscale, frame->height));
    if (!output) return std::unexpected(std::move(output.error()));

    OcrTestResult result;
    result.lines = ocr_lines_format(output->lines);
    const auto chat_lines = ocr_chat_lines_build(*output);
    result.parsed = chat_parse_ocr_lines({.from_console_log = false, .game = game}, chat_lines,
                                         static_cast<float>(input.width));
    result.engines = ocr_backend_engine_names(*engine);
    result.ocr_ms = output->elapsed_ms;
    // Encodes the picture after any masking. A failure here discards the finished reading too.
    auto png = png_base64(input);
    if (!png) return std::unexpected(std::move(png.error()));
    result.region_png_base64 = std::move(*png);
    return result;
}

ConsoleLogStatus console_log_status_of(GameId game) {
    const auto steam = win::steam_install_dir();
    ConsoleLogStatus status;
    if (const auto found = win::console_log_find(game, steam)) status.found = display_path(*found);
    for (const auto& candidate : win::console_log_candidates(game, steam))
        status.candidates.push_back(display_path(candidate));
    // Independent of the search: true with `found` empty means the game has a known log path but
    // no file turned up.
    status.supported = game_info(game).console_log_path.has_value();
    return status;
}

std::expected<void, std::string> open_data_folder(AppState& state, const std::string& path) {
    // Resolving links and ".." first means a link leading out of the data folder is judged by its
    // target. Both paths must exist.
    std::error_code ec;
    const auto folder = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    const auto data = std::filesystem::canonical(state.data_dir, ec);
    if (ec) return std::unexpected(ec.message());
    // Component by component: "/data-old" is not inside "/data".
    const bool inside =
        std::mismatch(data.begin(), data.end(), folder.begin(), folder.end()).first == data.end();
    const auto status = std::filesystem::symlink_status(folder, ec);
    const bool plain_folder = !ec && std::filesystem::is_directory(status);
    if (!inside || !plain_folder)
        return std::unexpected(ui_error_text(state, "backend.folder_only"));
    // Opens the resolved path that was checked, not the text passed in.
    return open_local_folder(folder);
}

}  // namespace quillmar::desktop

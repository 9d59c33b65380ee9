/*
 * Chooses the text recognition engine from the settings and hides the choice behind OcrBackend,
 * whose variant holds either PaddleOCR or the system recogniser. When Paddle is chosen but its
 * models are missing or fail to load, creation falls back to the system engine and keeps the
 * reason as a notice. The reading and naming functions then branch on the engine the variant
 * holds.
 */
#include "quillmar/desktop/pipeline/ocr_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/desktop/state.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;

// The presence of this one file decides whether a folder counts as a model folder; other model
// files are not checked here.
constexpr std::string_view kPaddleDetModel = "pp-ocrv5_mobile_det.onnx";

}  // namespace

// The data folder comes first, so models there win over those beside the executable. The list is
// never empty: if the link cannot be read, the first entry remains, and ocr_backend_create relies
// on it for its message.
std::vector<fs::path> paddle_model_dir_candidates(const AppState& state) {
    std::vector<fs::path> out{state.data_dir / "models" / "paddle"};
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) out.push_back(self.parent_path() / "models" / "paddle");
    return out;
}

bool paddle_model_dir_has_model(const fs::path& dir) {
    std::error_code ec;
    // With the error code overload an unreadable path counts as no model instead of throwing.
    return fs::is_regular_file(dir / kPaddleDetModel, ec);
}

std::expected<OcrBackend, std::string> ocr_backend_create(AppState& state,
                                                          const AppConfig& settings) {
    std::optional<std::string> notice;
    if (settings.ocr.engine == OcrEngineKind::paddle) {
        const auto candidates = paddle_model_dir_candidates(state);
        const auto found = std::ranges::find_if(candidates, paddle_model_dir_has_model);
        if (found == candidates.end()) {
            notice = ui_text(state, "backend.paddle_missing",
                             {{"dir", sanitize_utf8(candidates.front().native())}});
        } else {
            // The limit is applied in 64 bits before narrowing, so a huge setting cannot wrap: 200
            // becomes 64.
            const auto threads =
                static_cast<unsigned>(std::min<std::uint64_t>(settings.ocr.threads, 64));
            auto paddle = win::paddle_load(*found, threads);
            if (paddle) {
                OcrBackend backend{std::move(*paddle), std::nullopt, std::nullopt};
                const auto& recognizers =
                    std::get<std::unique_ptr<win::PaddleOcr>>(backend.engine)->recognizers;
                const bool reads_cyrillic = std::ranges::any_of(
                    recognizers, [](const auto& r) { return r.label == "paddle-ru"; });
                const bool expects_cyrillic = std::ranges::any_of(
                    settings.expected_langs, [](Lang l) { return l == Lang::ru || l == Lang::uk; });
                // Paddle is still used without a Cyrillic recogniser; the user is only told. The
                // test looks at the expected languages, not at the user's own.
                if (expects_cyrillic && !reads_cyrillic) {
                    backend.cyrillic_notice = ui_text(state, "backend.paddle_no_cyrillic");
                }
                return backend;
            }
            // No return here: control goes on to the system engine, which carries this notice
            // along.
            notice = ui_text(state, "backend.paddle_failed", {{"error", paddle.error().message()}});
        }
    }
    std::vector<Lang> langs = settings.expected_langs;
    // The user's language goes to the front when it is missing, so expected ru with user en gives
    // en, ru. If it is listed already, its place stays as it is.
    if (std::ranges::find(langs, settings.user_lang) == langs.end())
        langs.insert(langs.begin(), settings.user_lang);
    auto tags = win::winocr_pick_languages(langs, settings.ocr.max_engines);
    // With no engine left to fall back on, the error is returned and a Paddle notice gathered so
    // far is dropped.
    if (!tags) return std::unexpected(std::move(tags.error()));
    auto engines = win::winocr_create_engines(*tags);
    if (!engines) return std::unexpected(std::move(engines.error()));
    return OcrBackend{std::move(*engines), std::move(notice), std::nullopt};
}

std::vector<std::string> ocr_backend_notices(AppState& state, const OcrBackend& backend) {
    std::vector<std::string> out;
    if (backend.notice) out.push_back(*backend.notice);
    // The flag lives in the state, so this notice is given once even when backends are created
    // anew. It is set only when there is a notice to give, while the general notice is returned
    // each time.
    if (backend.cyrillic_notice && !state.cyrillic_notice_said.exchange(true)) {
        out.push_back(*backend.cyrillic_notice);
    }
    return out;
}

std::vector<std::string> ocr_backend_engine_names(const OcrBackend& backend) {
    if (const auto* system = std::get_if<win::WinOcr>(&backend.engine))
        return win::winocr_engine_tags(*system);
    return {"PaddleOCR"};
}

// The scale matters only to the system engine; Paddle gets the image without it. Both failures
// come back as text.
std::expected<OcrOutput, std::string> ocr_backend_read(OcrBackend& backend,
                                                       const win::BgraImage& image, float scale) {
    if (auto* system = std::get_if<win::WinOcr>(&backend.engine))
        return win::winocr_recognize(*system, image, scale);
    auto read =
        win::paddle_recognize(*std::get<std::unique_ptr<win::PaddleOcr>>(backend.engine), image);
    if (!read) return std::unexpected(read.error().message());
    return std::move(*read);
}

std::vector<std::string> ocr_lines_format(const std::vector<OcrLine>& lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const auto& line : lines) out.push_back(fmt::format("({}) {}", line.lang, line.text));
    return out;
}

}  // namespace quillmar::desktop

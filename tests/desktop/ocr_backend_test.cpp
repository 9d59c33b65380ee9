// Choosing the OCR engine: the model folder search, the system engine standing in with its
// notice, and the engine names. Real PP-OCR test models and the installed Tesseract data.
#include "quillmar/desktop/ocr_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

// ONNX Runtime keeps one small allocation until the process ends (14 bytes inside
// libonnxruntime.so.1); LeakSanitizer would report it at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;

class OcrBackendTest : public ::testing::Test {
  protected:
    // Member order matters: the folder must exist before the state that keeps its data there is
    // built. model_dir is where these tests put models inside that data folder.
    test::TempDir dir{"quillmar-ocr-backend"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    fs::path model_dir = dir.path() / "models" / "paddle";

    // Stores the settings in the state and returns the same values, so the state and the argument
    // passed to ocr_backend_create agree. English as the UI language fixes the wording of the
    // notices compared below.
    AppConfig settings(OcrEngineKind engine) {
        AppConfig config = state->config.copy();
        config.ui_lang = Lang::en;
        config.user_lang = Lang::en;
        config.expected_langs = {Lang::ru, Lang::en};
        config.ocr.engine = engine;
        *state->config.lock() = config;
        return config;
    }
};

TEST_F(OcrBackendTest, ModelsInTheDataFolderGivePaddleWithoutANotice) {
    // Only the parent is created, because the symlink itself takes the name model_dir and can't be
    // made over an existing folder.
    fs::create_directories(model_dir.parent_path());
    // The path is joined by literal concatenation, so QUILLMAR_MODELS_DIR has to expand to a
    // string literal.
    fs::create_directory_symlink(QUILLMAR_MODELS_DIR "/paddle", model_dir);
    auto backend = ocr_backend_create(*state, settings(OcrEngineKind::paddle));
    // The streamed part is evaluated only when the assertion fails, so error() isn't called on a
    // backend that was created.
    ASSERT_TRUE(backend) << backend.error();
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<win::PaddleOcr>>(backend->engine));
    EXPECT_FALSE(backend->notice);
    EXPECT_EQ(ocr_backend_engine_names(*backend), std::vector<std::string>{"PaddleOCR"});
}

TEST_F(OcrBackendTest, WithoutModelsTheSystemEngineReadsWithANoticeNamingTheDataFolder) {
    // A folder under the model's name is no model.
    fs::create_directories(model_dir / "pp-ocrv5_mobile_det.onnx");
    EXPECT_FALSE(paddle_model_dir_has_model(model_dir));
    auto backend = ocr_backend_create(*state, settings(OcrEngineKind::paddle));
    ASSERT_TRUE(backend) << backend.error();
    ASSERT_TRUE(std::holds_alternative<win::WinOcr>(backend->engine));
    EXPECT_EQ(backend->notice, "PaddleOCR models not found (expected in " + model_dir.string() +
                                   "); using Windows OCR for now");
    EXPECT_FALSE(ocr_backend_engine_names(*backend).empty());
}

TEST_F(OcrBackendTest, BrokenModelsNameTheLoadErrorAndTheSystemEngineAskedForHasNoNotice) {
    fs::create_directories(model_dir);
    { std::ofstream(model_dir / "pp-ocrv5_mobile_det.onnx") << "not a model"; }
    auto broken = ocr_backend_create(*state, settings(OcrEngineKind::paddle));
    ASSERT_TRUE(broken) << broken.error();
    ASSERT_TRUE(broken->notice);
    // Only the start is compared, since the text inside the brackets comes from the load error.
    EXPECT_TRUE(broken->notice->starts_with("PaddleOCR couldn't load (")) << *broken->notice;

    // The broken model file is still in place here. The engine is the same as in a fallback, but
    // there is no notice: a notice tells of a request that couldn't be met, not of which engine
    // runs.
    auto system = ocr_backend_create(*state, settings(OcrEngineKind::windows));
    ASSERT_TRUE(system) << system.error();
    EXPECT_TRUE(std::holds_alternative<win::WinOcr>(system->engine));
    EXPECT_FALSE(system->notice);
}

TEST(OcrLinesFormat, EngineTagThenText) {
    EXPECT_TRUE(ocr_lines_format({}).empty());
    OcrLine line;
    line.lang = "en-US";
    line.text = "gg wp";
    EXPECT_EQ(ocr_lines_format({line}), std::vector<std::string>{"(en-US) gg wp"});
}

}  // namespace
}  // namespace quillmar::desktop

// Choosing the OCR engine: the model folder search, the system engine standing in with its
// notice, and the engine names. Real PP-OCR test models and the installed Tesseract data.
#include "quillmar/desktop/pipeline/ocr_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

// ONNX Runtime keeps one small allocation until the process ends (14 bytes inside
// libonnxruntime.so.1); LeakSanitizer would report it at exit.
extern "C" const char* __lsan_default_suppressions() {
    // The LeakSanitizer runtime looks this function up by its exact C name. Each line of the
    // string is one pattern, matched against the frames of a leak's allocation stack, so leaks
    // with no frame in that library still fail the run.
    return "leak:libonnxruntime.so.1\n";
}

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;

class OcrBackendTest : public ::testing::Test {
  protected:
    // Declared first because state and model_dir are both initialised from its path, and members
    // are built in declaration order.
    test::TempDir dir{"quillmar-ocr-backend"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    fs::path model_dir = dir.path() / "models" / "paddle";

    // Writes the same settings into the state and returns them, so the two agree unless a test
    // edits the returned copy. Russian is among the expected languages, which is what makes the
    // Cyrillic notice possible by default.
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
    // Only the parent is made: creating the link fails if something already stands at model_dir.
    fs::create_directories(model_dir.parent_path());
    fs::create_directory_symlink(QUILLMAR_MODELS_DIR "/paddle", model_dir);
    auto backend = ocr_backend_create(*state, settings(OcrEngineKind::paddle));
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
    // It names the engine as this platform has it and says where the models come from.
    EXPECT_EQ(backend->notice,
              "PaddleOCR models not found. Run scripts/setup.sh to download them, or put the "
              "model files in " +
                  model_dir.string() + " (see the README). Using System OCR (Tesseract) for now");
    // Russian is expected here too, but this notice is about Paddle's models, and Paddle isn't the
    // engine reading.
    EXPECT_FALSE(backend->cyrillic_notice);
    EXPECT_FALSE(ocr_backend_engine_names(*backend).empty());
}

TEST_F(OcrBackendTest, BrokenModelsNameTheLoadErrorAndTheSystemEngineAskedForHasNoNotice) {
    fs::create_directories(model_dir);
    { std::ofstream(model_dir / "pp-ocrv5_mobile_det.onnx") << "not a model"; }
    // The stream above was a temporary, so the file is closed and its bytes are written before the
    // backend tries to load it.
    auto broken = ocr_backend_create(*state, settings(OcrEngineKind::paddle));
    ASSERT_TRUE(broken) << broken.error();
    ASSERT_TRUE(broken->notice);
    // Only the fixed start and end are compared, since the loader's own error text stands between
    // them.
    EXPECT_TRUE(broken->notice->starts_with("PaddleOCR couldn't load (")) << *broken->notice;
    EXPECT_TRUE(broken->notice->ends_with("); using System OCR (Tesseract) instead"))
        << *broken->notice;

    // The broken model file is still in place, so this shows that asking for the system engine
    // raises no complaint about it.
    auto system = ocr_backend_create(*state, settings(OcrEngineKind::windows));
    ASSERT_TRUE(system) << system.error();
    EXPECT_TRUE(std::holds_alternative<win::WinOcr>(system->engine));
    EXPECT_FALSE(system->notice);
}

TEST_F(OcrBackendTest, ModelsWithoutACyrillicRecognizerSayOnceARunThatTheSystemEngineReadsIt) {
    // The set-up models read Chinese and Latin; a second folder adds the same model under
    // the Cyrillic recognizer's file names.
    const fs::path models = QUILLMAR_MODELS_DIR "/paddle";
    const fs::path with_cyrillic = dir.path() / "with-cyrillic";
    fs::create_directories(with_cyrillic);
    // A relative link target would be resolved from the link's own folder, so each is made an
    // absolute path first.
    for (const char* name :
         {"pp-ocrv5_mobile_det.onnx", "pp-ocrv5_mobile_rec.onnx", "ppocrv5_dict.txt"})
        fs::create_symlink(fs::canonical(models / name), with_cyrillic / name);
    // This recognizer still can't read Cyrillic; the case tests that the file names alone silence
    // the notice.
    fs::create_symlink(fs::canonical(models / "pp-ocrv5_mobile_rec.onnx"),
                       with_cyrillic / "eslav_pp-ocrv5_mobile_rec.onnx");
    fs::create_symlink(fs::canonical(models / "ppocrv5_dict.txt"),
                       with_cyrillic / "ppocrv5_eslav_dict.txt");
    fs::create_directories(model_dir.parent_path());

    const std::string said =
        "PaddleOCR's models read Chinese and Latin chat, not Cyrillic: for Russian or Ukrainian "
        "chat, System OCR (Tesseract) is the engine to use, unless you add a Cyrillic model to "
        "the PaddleOCR models folder (see the README)";
    struct Case {
        fs::path folder;
        std::vector<Lang> expected;
        bool notice;
    };
    // One Cyrillic language is enough: Spanish with Ukrainian gives the notice, while English,
    // Spanish and Chinese give none.
    const Case cases[] = {
        {models, {Lang::ru, Lang::en}, true},
        {models, {Lang::es, Lang::uk}, true},
        {models, {Lang::en, Lang::es, Lang::zh}, false},
        {with_cyrillic, {Lang::ru, Lang::en}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string() + " " + std::to_string(c.expected.size()));
        // Removes the link, not the folder it points to, and does nothing on the first pass, when
        // no link exists yet.
        fs::remove(model_dir);
        fs::create_directory_symlink(c.folder, model_dir);
        AppConfig config = settings(OcrEngineKind::paddle);
        // Changes only the copy passed in; the state still expects Russian, so the third case also
        // shows that the passed settings decide.
        config.expected_langs = c.expected;
        auto backend = ocr_backend_create(*state, config);
        ASSERT_TRUE(backend) << backend.error();
        EXPECT_TRUE(std::holds_alternative<std::unique_ptr<win::PaddleOcr>>(backend->engine));
        EXPECT_FALSE(backend->notice);
        EXPECT_EQ(backend->cyrillic_notice, c.notice ? std::optional(said) : std::nullopt);
    }

    // Shown at the first start of reading only; the system engine's notice every time.
    fs::remove(model_dir);
    fs::create_directory_symlink(models, model_dir);
    auto paddle = ocr_backend_create(*state, settings(OcrEngineKind::paddle));
    ASSERT_TRUE(paddle) << paddle.error();
    // The backends created in the loop carried this notice too without using it up: it counts as
    // said once ocr_backend_notices returns it.
    EXPECT_EQ(ocr_backend_notices(*state, *paddle), std::vector<std::string>{said});
    EXPECT_TRUE(ocr_backend_notices(*state, *paddle).empty());
    // With the link gone, the same Paddle setting falls back to the system engine.
    fs::remove(model_dir);
    auto system = ocr_backend_create(*state, settings(OcrEngineKind::paddle));
    ASSERT_TRUE(system) << system.error();
    ASSERT_TRUE(system->notice);
    EXPECT_EQ(ocr_backend_notices(*state, *system), std::vector<std::string>{*system->notice});
}

TEST(OcrLinesFormat, EngineTagThenText) {
    // No lines in gives no lines out, not one empty string.
    EXPECT_TRUE(ocr_lines_format({}).empty());
    OcrLine line;
    line.lang = "en-US";
    line.text = "gg wp";
    EXPECT_EQ(ocr_lines_format({line}), std::vector<std::string>{"(en-US) gg wp"});
}

}  // namespace
}  // namespace quillmar::desktop

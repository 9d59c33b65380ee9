// The commands that look at the game window, against windows of another client on a private
// X server: one picture of the window, and one OCR reading of its chat region with the real
// PP-OCR models and Tesseract.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>

#include "chat_render.hpp"
#include "command_caller.hpp"
#include "servers_environment.hpp"
#include "test_window.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// Drives the snapshot and ocr_test commands with JSON arguments and checks the JSON answer or
// error text that comes back. The tests put up their own windows, and the pictures in an answer go
// through decode_png_base64 so that sizes and pixel colours can be compared. OcrTestCommand
// extends the plain fixture with a models folder and a window painted with a chat sample. The
// environment is registered during static initialisation, before the tests run, and GoogleTest
// owns it, so the pointer must not be deleted.
const auto* const kServer =
    ::testing::AddGlobalTestEnvironment(new test::ServersEnvironment(test::Servers::x));

// A PNG in standard base64 (no line breaks, "=" fill), decoded into its pixels (blue,
// green, red); empty when either step fails.
cv::Mat decode_png_base64(const std::string& text) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return {};
    std::vector<std::uint8_t> png;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Fill may stand only in the last two places; an earlier "=" rejects the whole text.
        if (text[i] == '=') {
            if (i + 2 < text.size()) return {};
            break;
        }
        const auto v = alphabet.find(text[i]);
        if (v == std::string_view::npos) return {};
        // Each character adds six bits, and four of them make three bytes: "TWFu" is 19, 22, 5,
        // 46, which gives 0x4D616E, or "Man".
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            png.insert(png.end(),
                       {std::uint8_t(bits >> 16), std::uint8_t(bits >> 8), std::uint8_t(bits)});
            bits = 0;
            count = 0;
        }
    }
    // A group cut short by fill carries spare low bits that must be shifted out: three characters
    // hold 18 bits for two bytes (drop 2), two hold 12 bits for one byte (drop 4). "TWE=" gives
    // "Ma".
    if (count == 3) png.insert(png.end(), {std::uint8_t(bits >> 10), std::uint8_t(bits >> 2)});
    if (count == 2) png.push_back(std::uint8_t(bits >> 4));
    return cv::imdecode(png, cv::IMREAD_COLOR);
}

class GameWindowCommands : public ::testing::Test {
  protected:
    testing::CommandCaller app;
    // Built from the state in app, so it must stay declared after app.
    const std::string not_found =
        ui_error_text(*app.state, "backend.window_not_found", {{"game", "Dota 2"}});
};

TEST_F(GameWindowCommands, SnapshotIsAtMost1600WideAndNeverEnlarged) {
    struct Case {
        unsigned width, height, want_width, want_height;
    };
    // The first case scales by 1600/1920, so 1080 becomes 900; the second is already narrow enough
    // and keeps its size.
    for (const Case c : {Case{1920, 1080, 1600, 900}, Case{1280, 720, 1280, 720}}) {
        SCOPED_TRACE(c.width);
        // Lives for one pass of the loop, so the two sizes never have a "Dota 2" window up at the
        // same time.
        test::TestWindow window(
            {.title = "Dota 2", .width = c.width, .height = c.height, .color = 0x2080c0});
        const Answer answer = app.call("snapshot", R"({"game":"dota2"})");
        // Stops here on failure, since an error text is not JSON and the parse below would throw.
        ASSERT_TRUE(answer.ok) << answer.text;
        const auto json = nlohmann::json::parse(answer.text);
        EXPECT_EQ(json["width"], c.want_width);
        EXPECT_EQ(json["height"], c.want_height);
        const cv::Mat png = decode_png_base64(json["png_base64"]);
        ASSERT_FALSE(png.empty());
        EXPECT_EQ(png.cols, static_cast<int>(c.want_width));
        EXPECT_EQ(png.rows, static_cast<int>(c.want_height));
        const auto centre = png.at<cv::Vec3b>(png.rows / 2, png.cols / 2);
        // The window colour 0x2080c0 is red, green, blue; OpenCV keeps blue first, hence the
        // reversed bytes.
        EXPECT_EQ(centre, cv::Vec3b(0xc0, 0x80, 0x20));
    }
}

TEST_F(GameWindowCommands, NoShownGameWindowIsNotFound) {
    // Checks the expected text itself first: it has to begin with the invisible separator U+2063.
    ASSERT_THAT(not_found, ::testing::StartsWith("\u2063"));
    // The right title but unmapped, next to a mapped window with the wrong title: neither
    // condition alone may count as a match.
    test::TestWindow hidden({.title = "Dota 2", .mapped = false});
    test::TestWindow other({.title = "Counter-Strike 2"});
    for (const char* command : {"snapshot", "ocr_test"}) {
        const Answer answer = app.call(command, R"({"game":"dota2"})");
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.text, not_found) << command;
    }
}

class OcrTestCommand : public GameWindowCommands {
  protected:
    // The models folder has to exist before the link is made in it. The picture is shown from the
    // body because chat and window are both constructed by then.
    OcrTestCommand() {
        fs::create_directories(app.data.path() / "models");
        fs::create_directory_symlink(QUILLMAR_MODELS_DIR "/paddle",
                                     app.data.path() / "models" / "paddle");
        window.show(chat.image);
    }
    const test::RenderedChat chat = test::render_chat_sample();
    test::TestWindow window{{.title = "Dota 2", .width = 640, .height = 240}};
};

TEST_F(OcrTestCommand, PaddleReadsTheShownLinesAndTheParserSplitsThem) {
    const Answer answer =
        app.call("ocr_test", R"({"game":"dota2","roi":{"x":0,"y":0,"w":1,"h":1}})");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto json = nlohmann::json::parse(answer.text);
    EXPECT_EQ(json["engines"], nlohmann::json::array({"PaddleOCR"}));
    const auto& want = test::chat_sample_lines();
    // The loop below indexes the answer by the sample's positions, so a differing count must end
    // the test.
    ASSERT_EQ(json["lines"].size(), want.size()) << json["lines"];
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string line = json["lines"][i];
        EXPECT_THAT(line, ::testing::StartsWith("(paddle-")) << line;
        EXPECT_THAT(line, ::testing::EndsWith(want[i].message)) << line;
    }
    // Speakers and messages as the pipeline parses a frame (the thin letters of an "[All]" tag
    // may stay with the name, as they do in the pipeline).
    std::vector<std::pair<nlohmann::json, std::string>> parsed;
    // The speaker stays a JSON value, so one that is not a string needs no conversion that could
    // throw.
    for (const auto& line : json["parsed"]) parsed.emplace_back(line["speaker"], line["text"]);
    EXPECT_THAT(parsed,
                ::testing::Contains(std::pair<nlohmann::json, std::string>("Bob", "push mid")));
    EXPECT_THAT(parsed,
                ::testing::Contains(std::pair<nlohmann::json, std::string>("Kaito", "gg wp")));
    EXPECT_GE(parsed.size(), 5u);
    // The region handed to the models, unmasked even with the mask on.
    const cv::Mat region = decode_png_base64(json["region_png_base64"]);
    ASSERT_EQ(region.cols, 640);
    ASSERT_EQ(region.rows, 240);
    // A point near the corner, expected to keep the chat background's own colour; masking would
    // have left black or white.
    EXPECT_EQ(region.at<cv::Vec3b>(5, 5),
              cv::Vec3b(test::kChatBackground.b, test::kChatBackground.g, test::kChatBackground.r));
}

TEST_F(OcrTestCommand, RegionAtTheRightEdgeIsAStripOfAtLeastOnePixel) {
    const Answer answer =
        app.call("ocr_test", R"({"game":"dota2","roi":{"x":0.995,"y":0,"w":0.5,"h":1}})");
    ASSERT_TRUE(answer.ok) << answer.text;
    const cv::Mat region =
        decode_png_base64(nlohmann::json::parse(answer.text)["region_png_base64"]);
    // 0.01 * 640 is 6.4, which leaves six whole columns.
    EXPECT_EQ(region.cols, 6);  // x 0.99 and w 0.01 of 640
    EXPECT_EQ(region.rows, 240);
}

TEST_F(OcrTestCommand, SystemEngineReadsTheMaskedRegion) {
    // Has to come before the call, which is expected to answer with the engine chosen here.
    state_change_config(*app.state, [](AppConfig& config) {
        config.ocr.engine = OcrEngineKind::windows;
        config.ocr.mask = true;
        config.user_lang = Lang::en;
        config.expected_langs = {Lang::en};
    });
    const Answer answer = app.call("ocr_test", R"({"game":"dota2","roi":null})");
    ASSERT_TRUE(answer.ok) << answer.text;
    const auto json = nlohmann::json::parse(answer.text);
    ASSERT_EQ(json["engines"].size(), 1u);
    EXPECT_EQ(json["engines"][0], "en");
    const cv::Mat region = decode_png_base64(json["region_png_base64"]);
    // Without this an empty picture would pass, as the loops would check no pixel.
    ASSERT_FALSE(region.empty());
    // The game's own chat region, black text on white.
    for (int y = 0; y < region.rows; ++y)
        for (int x = 0; x < region.cols; ++x) {
            const auto p = region.at<cv::Vec3b>(y, x);
            ASSERT_TRUE(p == cv::Vec3b(0, 0, 0) || p == cv::Vec3b(255, 255, 255)) << x << "," << y;
        }
}

}  // namespace
}  // namespace quillmar::desktop

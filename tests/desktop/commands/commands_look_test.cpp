// The commands that look at the disk: opening a folder of the data folder (through a fake
// desktop handler) and where the console log is; and the OCR test's mask and scale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../../../apps/desktop/native/src/commands/look_commands.hpp"
#include "command_caller.hpp"
#include "quillmar/desktop/app/app.hpp"
#include "quillmar/desktop/launch.hpp"
#include "quillmar/desktop/pipeline/ocr_frame.hpp"
#include "quillmar/win/steam.hpp"
#include "scoped_env.hpp"
#include "url_handler.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Answer;

// Before anything in the program asks GLib for a handler.
const test::FakeUrlHandler url_handler;

class OpenFolder : public ::testing::Test {
  protected:
    Answer open(const fs::path& path) {
        return app.call("open_folder", nlohmann::json{{"path", path.string()}}.dump());
    }
    testing::CommandCaller app;
    const fs::path data = fs::canonical(app.data.path());
    const std::string folder_only = ui_error_text(*app.state, "backend.folder_only");
};

TEST_F(OpenFolder, OpensTheDataFolderAndFoldersInside) {
    fs::create_directories(data / "recordings" / "match 1");
    const auto before = url_handler.opened().size();
    EXPECT_TRUE(open(data).ok);
    // Relative parts are resolved before the check.
    EXPECT_TRUE(open(data / "recordings" / ".." / "recordings" / "match 1").ok);
    // GIO hands a local folder's address to the handler as its path.
    const auto opened = url_handler.wait_for(before + 2);
    EXPECT_THAT(std::vector(opened.begin() + before, opened.end()),
                ::testing::ElementsAre(data.string(), (data / "recordings/match 1").string()));
}

// The fake handler takes web addresses too, for the tests of sign-in and update links.
TEST(FakeUrlHandler, TakesWebAddresses) {
    const auto before = url_handler.opened().size();
    ASSERT_TRUE(open_url("https://127.0.0.1:9/sign-in?a=1&b=2"));
    ASSERT_TRUE(open_url("http://127.0.0.1:9/"));
    const auto opened = url_handler.wait_for(before + 2);
    EXPECT_THAT(
        std::vector(opened.begin() + before, opened.end()),
        ::testing::ElementsAre("https://127.0.0.1:9/sign-in?a=1&b=2", "http://127.0.0.1:9/"));
}

TEST_F(OpenFolder, RefusesFilesLinksAndFoldersOutside) {
    ASSERT_THAT(folder_only, ::testing::StartsWith("\u2063"));
    const test::TempDir outside("quillmar-outside");
    std::ofstream(data / "config.json") << "{}";
    fs::create_directory_symlink(outside.path(), data / "elsewhere");
    // A sibling whose name starts with the data folder's name is not inside it.
    const fs::path sibling = data.string() + "-old";
    fs::create_directories(sibling);
    for (const fs::path& path : {data / "config.json", data / "elsewhere", data.parent_path(),
                                 data / "..", sibling, fs::path("/")}) {
        const Answer answer = open(path);
        EXPECT_FALSE(answer.ok) << path;
        EXPECT_EQ(answer.text, folder_only) << path;
    }
    fs::remove_all(sibling);
    const auto before = url_handler.opened().size();
    const Answer missing = open(data / "no such folder");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_EQ(url_handler.opened().size(), before);
}

TEST(ConsoleLogStatus, FoundCandidatesAndSupportPerGame) {
    const test::TempDir home("quillmar-home");
    const test::ScopedEnv home_env("HOME", home.path().string());
    testing::CommandCaller app;
    const fs::path steam = home.path() / ".local/share/Steam";
    fs::create_directories(steam);

    const Answer lol = app.call("console_log_status", R"({"game":"lol"})");
    ASSERT_TRUE(lol.ok) << lol.text;
    EXPECT_EQ(lol.text, R"({"found":null,"candidates":[],"supported":false})");

    const auto candidates = win::console_log_candidates(GameId::dota2, steam);
    ASSERT_FALSE(candidates.empty());
    nlohmann::json expected = {
        {"found", nullptr}, {"candidates", nlohmann::json::array()}, {"supported", true}};
    for (const auto& c : candidates) expected["candidates"].push_back(c.string());
    EXPECT_EQ(nlohmann::json::parse(app.call("console_log_status", R"({"game":"dota2"})").text),
              expected);

    fs::create_directories(candidates[0].parent_path());
    std::ofstream(candidates[0]) << "";
    expected["found"] = candidates[0].string();
    EXPECT_EQ(nlohmann::json::parse(app.call("console_log_status", R"({"game":"dota2"})").text),
              expected);
}

TEST(OcrTestMask, ColourfulAndDarkPixelsWhitePlainBrightTextBlack) {
    struct Case {
        std::uint8_t b, g, r;
        std::uint8_t out;
    };
    const Case cases[] = {
        {255, 255, 255, 0},    // white chat text
        {0, 0, 0, 255},        // dark background
        {0, 0, 255, 255},      // pure red: spread 255
        {128, 128, 128, 255},  // grey: 128000 < 155000
        {200, 200, 200, 0},    // light grey
        {155, 155, 155, 0},    // exactly 155000 is not below it
        {154, 155, 155, 255},  // just below
        {170, 200, 255, 0},    // spread 85 is not above it
        {169, 200, 255, 255},  // spread 86
    };
    win::BgraImage image{.data = {}, .width = std::size(cases), .height = 1};
    for (const auto& c : cases) image.data.insert(image.data.end(), {c.b, c.g, c.r, 7});
    const win::BgraImage masked = ocr_test_mask(image);
    ASSERT_EQ(masked.data.size(), image.data.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto* p = &masked.data[i * 4];
        EXPECT_EQ(p[0], cases[i].out) << i;
        EXPECT_EQ(p[1], cases[i].out) << i;
        EXPECT_EQ(p[2], cases[i].out) << i;
        EXPECT_EQ(p[3], 255) << i;
    }
}

TEST(OcrTestScale, FollowsTheFrameHeightWithinItsBounds) {
    EXPECT_FLOAT_EQ(ocr_test_scale(1.5f, 1080), 2.0f);
    EXPECT_FLOAT_EQ(ocr_test_scale(1.5f, 2160), 1.0f);
    EXPECT_FLOAT_EQ(ocr_test_scale(1.5f, 720), 3.0f);
    EXPECT_FLOAT_EQ(ocr_test_scale(1.5f, 4320), 0.5f);
    EXPECT_FLOAT_EQ(ocr_test_scale(3.0f, 4320), 1.0f);
    EXPECT_FLOAT_EQ(ocr_test_scale(1.5f, 0), 3.0f);  // a height of 0 counts as 1
}

}  // namespace
}  // namespace quillmar::desktop

// Tesseract with the installed languages: the languages found, engines made or refused, and
// chat rows drawn by the test renderer read by English, Russian and Chinese engines at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat_render.hpp"
#include "log_capture.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/win/winocr.hpp"
#include "temp_dir.hpp"

namespace quillmar::win {
namespace {

using ::testing::IsSupersetOf;

TEST(WinOcrEngines, InstalledLanguagesAreTheLanguageFilesAsSortedTags) {
    const auto installed = winocr_installed_languages();
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_THAT(*installed,
                IsSupersetOf({"en", "ru", "zh-Hans", "zh-Hant", "ja", "ko", "vi", "es", "uk"}));
    EXPECT_TRUE(std::ranges::is_sorted(*installed));
    EXPECT_EQ(std::ranges::count(*installed, "osd"), 0);
    // Every language file setup installs has its tag: none is left to the English model.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(winocr_tessdata_dir())) {
        const std::string code = entry.path().stem().string();
        if (entry.path().extension() != ".traineddata" || code == "osd" || code == "equ") continue;
        ++files;
        EXPECT_TRUE(winocr_tag_for_code(code)) << code;
    }
    EXPECT_EQ(installed->size(), files);

    // An empty folder: no languages, and the pick says so.
    test::TempDir empty{"quillmar-tessdata"};
    const auto none = winocr_installed_languages(empty.path());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    const auto missing = winocr_installed_languages(empty.path() / "absent");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
    const auto picked = winocr_pick_languages(std::vector{Lang::en}, 3, *none);
    ASSERT_FALSE(picked);
    EXPECT_EQ(picked.error(), "no Windows OCR languages installed");
}

TEST(WinOcrEngines, UninstalledTagsAreSkippedAndNoneLeftIsAnError) {
    test::LogCapture log;
    const std::vector<std::string> tags{"th", "xx-YY"};
    const auto none = winocr_create_engines(tags);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(),
              R"(none of the requested OCR languages are installed: ["th", "xx-YY"])");
    EXPECT_EQ(log.find(spdlog::level::warn, "OCR language th is not installed").size(), 1u);

    const std::vector<std::string> mixed{"th", "en"};
    const auto made = winocr_create_engines(mixed);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(winocr_engine_tags(*made), std::vector<std::string>{"en"});
    EXPECT_EQ(made->engines[0].script, std::nullopt);
    EXPECT_FALSE(made->grayscale);
}

TEST(WinOcrRecognize, ThreeScriptsReadTopToBottomWithTheColouredName) {
    const std::vector<std::string> tags{"en", "ru", "zh-Hans"};
    const auto ocr = winocr_create_engines(tags);
    ASSERT_TRUE(ocr) << ocr.error();

    const std::vector<std::string> want{
        "[Allies] Bob: good luck have fun",
        "Вася: привет, удачи всем",
        "小明: 你好朋友们",
    };
    const Rgb blue{51, 117, 255};
    const test::RenderedChat chat = test::render_chat(
        {
            test::chat_say("[Allies]", "Bob", blue, "good luck have fun"),
            {{want[1]}},
            {{want[2]}},
        },
        640, 130);
    const auto out = winocr_recognize(*ocr, chat.image, 1.5f);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->lines.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GE(text_similarity(out->lines[i].text, want[i]), 0.8)
            << out->lines[i].text << " / " << want[i];
        if (i > 0) EXPECT_LT(out->lines[i - 1].rect.y, out->lines[i].rect.y);
    }
    const OcrLine& first = out->lines[0];
    ASSERT_TRUE(first.split);
    EXPECT_GE(text_similarity(first.split->message, "good luck have fun"), 0.8)
        << first.split->message;
    ASSERT_TRUE(first.name_color);
    EXPECT_TRUE(first.flag);
    // The name's blue, softened by the glyphs' anti-aliased edges.
    EXPECT_GT(first.name_color->rgb.b, 160);
    EXPECT_GT(first.name_color->rgb.b, first.name_color->rgb.r + 60);
    EXPECT_GT(first.name_color->rgb.b, first.name_color->rgb.g + 30);
    // Positions are the caller's pixels, not those of the scaled copy.
    EXPECT_LT(first.rect.x + first.rect.w, 640.0f);
    EXPECT_FALSE(out->lines[1].name_color);
}

TEST(WinOcrRecognize, CyrillicWordsWithLatinTwinsStayCyrillicAndLatinLinesStayLatin) {
    // "на" and "мид" are made of letters with Latin twins; the English model beside the
    // Russian one is surer of "Ha" and "Mug" and would leave the row half Latin.
    const std::vector<std::string> tags{"ru", "en"};
    const auto ocr = winocr_create_engines(tags);
    ASSERT_TRUE(ocr) << ocr.error();
    const Rgb blue{0x33, 0x99, 0xff}, green{0x66, 0xdd, 0x44};
    struct Shown {
        std::string tag, name;
        Rgb color;
        std::string message;
    };
    const std::vector<Shown> shown{
        {"[All]", "Nightfall", blue, "glhf everyone have fun"},
        {"[Allies]", "Вася", green, "иду на мид сейчас"},
        {"", "Pablo", blue, "vamos equipo otra vez"},
    };
    std::vector<std::vector<test::ChatSpan>> lines;
    for (const Shown& s : shown) lines.push_back(test::chat_say(s.tag, s.name, s.color, s.message));
    const test::RenderedChat chat = test::render_chat(lines, 640, 130);
    for (const float scale : {1.5f, 3.0f}) {
        SCOPED_TRACE(scale);
        const auto out = winocr_recognize(*ocr, chat.image, scale);
        ASSERT_TRUE(out) << out.error();
        ASSERT_EQ(out->lines.size(), shown.size());
        for (std::size_t i = 0; i < shown.size(); ++i) {
            ASSERT_TRUE(out->lines[i].split) << out->lines[i].text;
            EXPECT_EQ(out->lines[i].split->message, shown[i].message);
        }
    }
}

}  // namespace
}  // namespace quillmar::win

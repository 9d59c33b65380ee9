// The system OCR engine's pure parts: language tags, the pick of installed languages, script
// scores, the cut at a coloured name, the choice of a reading and the assembled line.
#include "quillmar/win/winocr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::win {
namespace {

using ::testing::ElementsAre;

// Runs the decisions around the system OCR engine on hand-made data, so no engine or installed
// language is needed. The data follows one chat line: requested languages become an ordered list
// of installed tags, and several readings of the same line are then weighed by how many letters of
// their own script they hold. A line is settled either by choosing one whole reading, or by
// cutting readings at the name's colour and pairing the best speaker with the best message. Cut
// parts hold pointers into the readings' lines, so those lines must outlive them.
TEST(WinOcrLanguages, CodesMapToTagsAndTagsToScripts) {
    EXPECT_EQ(winocr_tag_for_code("chi_sim"), "zh-Hans");
    EXPECT_EQ(winocr_tag_for_code("chi_tra"), "zh-Hant");
    EXPECT_EQ(winocr_tag_for_code("eng"), "en");
    EXPECT_EQ(winocr_tag_for_code("ukr"), "uk");
    EXPECT_EQ(winocr_tag_for_code("vie"), "vi");
    // A code without a language tag gives no value instead of falling back to English.
    EXPECT_EQ(winocr_tag_for_code("osd"), std::nullopt);
    EXPECT_EQ(winocr_tag_for_code("equ"), std::nullopt);
    EXPECT_EQ(winocr_tag_for_code("xyz"), std::nullopt);

    // The first two letters decide, in either case; region and script subtags are ignored, so
    // sr-Latn-RS still counts as Cyrillic.
    EXPECT_EQ(ocr_script_for_tag("zh-Hans-CN"), OcrScript::chinese);
    EXPECT_EQ(ocr_script_for_tag("JA"), OcrScript::japanese);
    EXPECT_EQ(ocr_script_for_tag("ko"), OcrScript::korean);
    EXPECT_EQ(ocr_script_for_tag("sr-Latn-RS"), OcrScript::cyrillic);  // two letters count
    EXPECT_EQ(ocr_script_for_tag("en-US"), std::nullopt);
    EXPECT_EQ(ocr_script_for_tag("z"), std::nullopt);
}

// One row of the pick table. Order matters in the expected list, and its tags keep the spelling of
// the installed ones.
struct PickCase {
    std::vector<std::string> installed;
    std::vector<Lang> langs;
    std::size_t max_engines;
    std::vector<std::string> picked;
};

// Non-Latin languages come first so that a small cap drops English: en and ko with a cap of 1
// leave ko. Candidates have their own order too: zh takes zh-Hans-CN although zh-Hant-TW is
// installed first, and uk falls back to ru-RU. Spanish and Portuguese share en-US, which is listed
// once.
TEST(WinOcrLanguages, PickTriesNonLatinFirstAndCandidatesInOrder) {
    const PickCase cases[] = {
        {{"en-US", "ja"}, {Lang::en, Lang::ja}, 3, {"ja", "en-US"}},
        {{"zh-Hant-TW", "zh-Hans-CN"}, {Lang::zh}, 3, {"zh-Hans-CN"}},
        {{"zh-Hans-CN"}, {Lang::zh_tw}, 3, {"zh-Hans-CN"}},
        {{"en-US"}, {Lang::es, Lang::pt}, 3, {"en-US"}},
        {{"en-US", "ru-RU"}, {Lang::uk}, 3, {"ru-RU"}},
        {{"en", "ru"}, {Lang::th}, 3, {"en"}},
        {{"ja", "ko"}, {Lang::ja, Lang::ko}, 1, {"ja"}},
        {{"en", "ko"}, {Lang::en, Lang::ko}, 1, {"ko"}},
        {{"en", "ru", "zh-Hans"}, {Lang::en, Lang::ru, Lang::zh}, 3, {"ru", "zh-Hans", "en"}},
        {{"en"}, {}, 3, {"en"}},
    };
    for (const auto& c : cases) {
        const auto picked = winocr_pick_languages(c.langs, c.max_engines, c.installed);
        ASSERT_TRUE(picked) << picked.error();
        EXPECT_EQ(*picked, c.picked) << ::testing::PrintToString(c.installed);
    }
    // With nothing installed even the English fallback has no tag to return, so the result is an
    // error.
    const auto none = winocr_pick_languages(std::vector{Lang::en}, 3, std::vector<std::string>{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no Windows OCR languages installed");
}

// A score counts letters of the script but drops to 0 when Latin letters outweigh them: one
// Chinese character beside the five letters of Bobby gives 0. Cyrillic letters that look like
// Latin ones are no proof of the script by themselves.
TEST(WinOcrScores, SpeakerAndLineScoresByScript) {
    EXPECT_EQ(ocr_script_score("[全体] Bob", OcrScript::chinese), 2u);
    EXPECT_EQ(ocr_script_score("Bob", OcrScript::korean), 0u);
    EXPECT_EQ(ocr_script_score("小明", OcrScript::japanese), 2u);
    EXPECT_EQ(ocr_script_score("小 Bobby", OcrScript::chinese), 0u);
    EXPECT_EQ(ocr_script_score("Вася", OcrScript::cyrillic), 4u);
    EXPECT_EQ(ocr_script_score("\u0412\u043e\u0441", OcrScript::cyrillic), 0u);  // look-alikes only
    // A channel tag's Latin letters are not the name's.
    EXPECT_EQ(ocr_script_score("[Allies] 老王", OcrScript::chinese), 2u);
    EXPECT_EQ(ocr_script_score("[Allies] Вася", OcrScript::cyrillic), 4u);
    // Without the brackets the same word counts as part of the name, and its six Latin letters
    // outweigh the two characters.
    EXPECT_EQ(ocr_script_score("Allies 老王", OcrScript::chinese), 0u);

    // The 6 is the message alone; the four letters of the name are not added.
    EXPECT_EQ(ocr_line_script_score("Вася: привет", OcrScript::cyrillic), 6u);
    EXPECT_EQ(ocr_line_script_score("Bob: hello", OcrScript::chinese), 0u);
    EXPECT_EQ(ocr_line_script_score("你好世界", std::nullopt), 0u);
    EXPECT_EQ(ocr_line_script_score("안녕하세요", OcrScript::korean), 5u);
}

// Leaves the line's words empty, which the colour cut below relies on for its failing case.
OcrReading reading(std::optional<OcrScript> script, std::string text, float x = 0) {
    return {script, OcrLine{.text = std::move(text), .rect = {x, 0, 100, 20}}};
}

TEST(WinOcrChoice, ReadingByWeightedScriptScoreElseCleanestText) {
    // Japanese 5 (weighted 15) beats Cyrillic 12.
    const std::vector<OcrReading> weighted{reading(OcrScript::cyrillic, "привет дружище"),
                                           reading(OcrScript::japanese, "こんにちは")};
    // By plain letter count the Cyrillic reading would win; the weight of three per Japanese
    // character turns that round.
    EXPECT_EQ(winocr_choose_reading(weighted).text, "こんにちは");
    // A tie goes to the later reading.
    const std::vector<OcrReading> tie{reading(OcrScript::chinese, "你好世界啊"),
                                      reading(OcrScript::japanese, "你好世界呀")};
    // Both scripts weigh the same and both texts have five characters; only the last one differs,
    // to show which reading was taken.
    EXPECT_EQ(winocr_choose_reading(tie).text, "你好世界呀");
    // A Cyrillic reading with enough distinct letters wins by its script.
    const std::vector<OcrReading> cyrillic{reading(std::nullopt, "IIpuBeT KaK geJIa"),
                                           reading(OcrScript::cyrillic, "Привет как дела")};
    EXPECT_EQ(winocr_choose_reading(cyrillic).text, "Привет как дела");
    // Without one (only look-alike letters), garbled Latin still goes to the Cyrillic
    // reading; clean Latin stays.
    const std::vector<OcrReading> garbled{reading(std::nullopt, "IIpuBeT KaK geJIa"),
                                          reading(OcrScript::cyrillic, "Вот как")};
    // Capitals in the middle of words mark the Latin text as garbled.
    EXPECT_EQ(winocr_choose_reading(garbled).text, "Вот как");
    // No script passes: with every reading scripted, the cleanest text.
    const std::vector<OcrReading> scripted{reading(OcrScript::chinese, "gg"),
                                           reading(OcrScript::cyrillic, "gg wp")};
    EXPECT_EQ(winocr_choose_reading(scripted).text, "gg wp");
    const std::vector<OcrReading> clean{reading(std::nullopt, "gg wp"),
                                        reading(OcrScript::cyrillic, "Вот как")};
    // The Cyrillic reading is the same as in the garbled case, so the state of the Latin text
    // alone decides.
    EXPECT_EQ(winocr_choose_reading(clean).text, "gg wp");
    // A digit inside a word garbles it; a number alone is not a word to judge.
    const std::vector<OcrReading> digits{reading(std::nullopt, "h3llo 2000"),
                                         reading(OcrScript::cyrillic, "Вот 2000")};
    EXPECT_EQ(winocr_choose_reading(digits).text, "Вот 2000");
}

// Words are given as text, left edge and width. The cut at 70 lies halfway through "Bob:hi", which
// spans 50 to 90, so three of its six characters go to each side. The word at -500 lies far
// outside the line and appears in neither part.
TEST(WinOcrChoice, ColourCutAtTheNameAndSeparatorsTrimmed) {
    const OcrReading r{std::nullopt, OcrLine{.text = "Bob ·:hi there",
                                             .words = {{"far", -500, 20},
                                                       {"Bob", 10, 30},
                                                       {"·", 42, 4},
                                                       {"Bob:hi", 50, 40},
                                                       {"there", 95, 40}},
                                             .rect = {0, 0, 140, 20}}};
    // The cut follows split_x, not end_x: text between 45 and 70 still belongs to the speaker.
    const NameColorSpan span{.start_x = 10, .end_x = 45, .split_x = 70};
    const auto part = winocr_split_by_color(r, span);
    ASSERT_TRUE(part);
    // Separators are trimmed at the ends only; the dot inside the speaker stays, while the colon
    // before "hi" goes.
    EXPECT_EQ(part->speaker, "Bob · Bob");
    EXPECT_EQ(part->message, "hi there");
    // The part refers to the reading's own line, not to a copy.
    EXPECT_EQ(part->line, &r.line);

    const OcrReading colon_left{std::nullopt,
                                OcrLine{.text = "Bob ·  : hello",
                                        .words = {{"Bob ·", 10, 30}, {": hello", 60, 40}},
                                        .rect = {0, 0, 100, 20}}};
    // Here 70 falls a quarter into ": hello", just past the colon, so the speaker's side ends in a
    // dot, spaces and a colon, which must be trimmed together.
    const auto trimmed = winocr_split_by_color(colon_left, span);
    ASSERT_TRUE(trimmed);
    EXPECT_EQ(trimmed->speaker, "Bob");
    EXPECT_EQ(trimmed->message, "hello");

    EXPECT_FALSE(winocr_split_by_color(reading(std::nullopt, "no words"), span));
}

// Speaker and message are chosen separately, so they may come from different readings: the name
// from the Latin one, the message from the Cyrillic one.
TEST(WinOcrChoice, LineJoinsTheBestSpeakerAndTheBestMessage) {
    const OcrLine latin{.text = "Bob: hi", .rect = {10, 5, 100, 20}};
    // The Cyrillic reading of the name has look-alike letters only: no score.
    const OcrLine cyr{.text = "\u0412\u043eb: привет друзья", .rect = {0, 4, 120, 22}};
    const std::vector<OcrLinePart> parts{
        {&latin, "Bob", std::nullopt, "hi"},
        {&cyr, "\u0412\u043eb", OcrScript::cyrillic, "привет друзья"},
    };
    const OcrLine joined = winocr_choose_line(parts, {}, true);
    EXPECT_EQ(joined.text, "Bob: привет друзья");
    EXPECT_EQ(joined.split, (OcrSplit{"Bob", "привет друзья"}));
    // A joined line has no word boxes, so it cannot be cut by colour again; the split carries the
    // boundary instead.
    EXPECT_TRUE(joined.words.empty());
    EXPECT_EQ(joined.rect, (OcrRect{0, 4, 120, 22}));

    const std::vector<OcrLinePart> nameless{{&latin, "", std::nullopt, "hi"}};
    const OcrLine alone = winocr_choose_line(nameless, {}, true);
    // An empty speaker adds no colon to the text, yet the split is still set. With false as the
    // last argument there is no split.
    EXPECT_EQ(alone.text, "hi");
    EXPECT_EQ(alone.split, (OcrSplit{"", "hi"}));
    EXPECT_EQ(winocr_choose_line(nameless, {}, false).split, std::nullopt);
}

// Pixels are in blue, green, red, alpha order. The first has a luma of about 111.85, cut to 111.
// Pure red 200 would drop to about 60 by luma and fade into a dark background, so its largest
// channel is used. Alpha becomes 255 whatever it was.
TEST(WinOcrImage, GreyKeepsColouredTextBright) {
    BgraImage image{.data = {100, 110, 120, 0, /* little saturation: luma */
                             0, 0, 200, 9,     /* saturated red: its max */
                             0, 0, 0, 0,       /* black */
                             7},               /* a trailing byte stays */
                    .width = 3,
                    .height = 1};
    const BgraImage grey = ocr_grayscale_pass(image);
    EXPECT_THAT(grey.data, ElementsAre(111, 111, 111, 255, 200, 200, 200, 255, 0, 0, 0, 255, 7));
}

}  // namespace
}  // namespace quillmar::win

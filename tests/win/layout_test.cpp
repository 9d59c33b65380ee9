#include "quillmar/win/layout.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_render.hpp"
#include "quillmar/core/chat/color.hpp"

namespace quillmar::win {
namespace {

using test::chat_say;
using test::ChatSpan;
using test::kChatWhite;
using test::render_chat;
using test::RenderedChat;
using test::RenderedLine;

constexpr Rgb kBlue{51, 117, 255};
constexpr Rgb kPurple{140, 60, 255};  // hue 265: no chat hue is within 15 degrees

LineBox box_of(const RenderedLine& line) {
    return {line.x0, line.x1, line.y0, line.y1};
}

float centre(const test::RenderedSpan& s) {
    return (s.x0 + s.x1) / 2;
}

RenderedChat render(std::vector<std::vector<ChatSpan>> lines) {
    return render_chat(lines, 480, static_cast<std::uint32_t>(40 * lines.size()));
}

TEST(NameColorSpan, ColouredNameAfterBracketSplitsAtTheColon) {
    const RenderedChat chat = render({chat_say("[Allies]", "Bob", kBlue, "push mid")});
    const RenderedLine& line = chat.lines[0];
    const auto span = layout_name_color_span(chat.image, box_of(line));
    ASSERT_TRUE(span);
    EXPECT_NEAR(span->split_x, centre(line.spans[2]), 2.0);
    EXPECT_NEAR(span->start_x, line.spans[1].x0, 3.0);
    EXPECT_NEAR(span->end_x, line.spans[1].x1, 3.0);
    EXPECT_LE(color_hue_distance(span->rgb, kBlue), 15.0f);
    EXPECT_TRUE(color_is_chat_hue(span->rgb));
    EXPECT_LT(span->strength, 0.05f) << "the message is white";
}

TEST(NameColorSpan, ShortNameNeedsTheBracketAndAChatHue) {
    const RenderedChat chat = render({
        chat_say("", "Bob", kBlue, "push mid"),             // no bracket before a short name
        chat_say("[All]", "Bob", kPurple, "push mid"),      // bracket, but not a chat hue
        chat_say("", "Alexandrina", kPurple, "push mid"),   // long: neither test applies
        chat_say("[All]", "Kaito", {0, 131, 33}, "gg wp"),  // dark green: no channel above 200
    });
    EXPECT_FALSE(layout_name_color_span(chat.image, box_of(chat.lines[0])));
    EXPECT_FALSE(layout_name_color_span(chat.image, box_of(chat.lines[1])));
    const auto long_name = layout_name_color_span(chat.image, box_of(chat.lines[2]));
    ASSERT_TRUE(long_name);
    EXPECT_NEAR(long_name->split_x, centre(chat.lines[2].spans[1]), 2.0);
    EXPECT_LE(color_hue_distance(long_name->rgb, kPurple), 15.0f);
    const auto green = layout_name_color_span(chat.image, box_of(chat.lines[3]));
    ASSERT_TRUE(green);
    EXPECT_NEAR(green->split_x, centre(chat.lines[3].spans[2]), 2.0);
}

TEST(NameColorSpan, MarkAfterTheNameMustBeAColon) {
    const auto say_with = [](std::string mark, ChatSpan message) {
        return std::vector<ChatSpan>{
            {"[Allies] ", kChatWhite}, {"Bob", kBlue}, {mark, kChatWhite}, message};
    };
    const RenderedChat chat = render({
        say_with("|", {" push mid", kChatWhite}),  // one tall bar
        say_with(".", {" push mid", kChatWhite}),  // one dot
        say_with(":", {" push mid", kChatWhite}),  // the real thing
    });
    EXPECT_FALSE(layout_name_color_span(chat.image, box_of(chat.lines[0])));
    EXPECT_FALSE(layout_name_color_span(chat.image, box_of(chat.lines[1])));
    EXPECT_TRUE(layout_name_color_span(chat.image, box_of(chat.lines[2])));
}

// A picture from rows of letters: 'b' blue, 'w' white, '.' background.
BgraImage from_art(const std::vector<std::string>& rows) {
    BgraImage img{.data = {},
                  .width = static_cast<std::uint32_t>(rows[0].size()),
                  .height = static_cast<std::uint32_t>(rows.size())};
    for (const std::string& row : rows) {
        for (char c : row) {
            const Rgb p = c == 'b'   ? Rgb{40, 80, 250}
                          : c == 'w' ? Rgb{240, 240, 240}
                                     : Rgb{15, 15, 15};
            img.data.insert(img.data.end(), {p.b, p.g, p.r, 255});
        }
    }
    return img;
}

TEST(NameColorSpan, SameColourRightAfterTheColonContinuesTheName) {
    // Line height 10: a long name (13 columns), a colon two dots high, then at column 18 (two
    // columns after the colon, the gap g) or 19 (three after) a run in white or in blue.
    const auto line = [](char ink, int at) {
        std::vector<std::string> rows(10, std::string(32, '.'));
        for (int y = 2; y < 8; ++y) {
            rows[y].replace(0, 13, 13, 'b');
            rows[y].replace(at, 8, 8, ink);
        }
        for (int y : {2, 3, 6, 7}) rows[y][15] = 'w';
        return from_art(rows);
    };
    const LineBox box{0, 32, 0, 10};
    EXPECT_FALSE(layout_name_color_span(line('b', 18), box));
    const auto white_message = layout_name_color_span(line('w', 18), box);
    ASSERT_TRUE(white_message);
    EXPECT_EQ(white_message->split_x, 15.5f);
    EXPECT_EQ(white_message->end_x, 13.0f);
    EXPECT_EQ(white_message->rgb, (Rgb{40, 80, 250}));
    EXPECT_TRUE(layout_name_color_span(line('b', 19), box)) << "beyond the gap: a new run";
}

TEST(NameColorSpan, BoxesTooSmallOrOutsideGiveNothing) {
    const RenderedChat chat = render({chat_say("[Allies]", "Bob", kBlue, "push mid")});
    const LineBox box = box_of(chat.lines[0]);
    EXPECT_FALSE(layout_name_color_span(chat.image, {box.x0, box.x0 + 4, box.y0, box.y1}));
    EXPECT_FALSE(layout_name_color_span(chat.image, {box.x0, box.x1, box.y0, box.y0 + 4}));
    EXPECT_EQ(layout_line_color_strength(chat.image, {box.x0, box.x0 + 4, box.y0, box.y1}), 0.0f);
    // Negative coordinates are clamped to 0 first: the line is still found.
    const auto clamped = layout_name_color_span(chat.image, {-50, box.x1, box.y0, box.y1});
    ASSERT_TRUE(clamped);
    EXPECT_NEAR(clamped->split_x, centre(chat.lines[0].spans[2]), 2.0);
    EXPECT_FALSE(layout_name_color_span(chat.image, {1e9f, 2e9f, box.y0, box.y1}));
}

TEST(ColorStrength, WhiteTextNearZeroOutlinedColourNearOne) {
    const RenderedChat chat = render({
        {{"Radiant tower destroyed", kChatWhite}},
        {{"Radiant tower destroyed", {255, 196, 40}, true}},
        {{"Kaito:", {0, 131, 33}}, {" gg wp", {255, 90, 90}, true}},
    });
    EXPECT_LT(layout_line_color_strength(chat.image, box_of(chat.lines[0])), 0.05f);
    EXPECT_GT(layout_line_color_strength(chat.image, box_of(chat.lines[1])), 0.9f);
    // A blank box has neither kind of pixel: 0, not a division by zero.
    EXPECT_EQ(layout_line_color_strength(chat.image, {300, 400, 2, 30}), 0.0f);

    // From a first column on: only the runs that start there count.
    const LineBox box = box_of(chat.lines[1]);
    const ColorBand band = image_column_colors(
        chat.image, static_cast<std::uint32_t>(box.x0), static_cast<std::uint32_t>(box.x1),
        static_cast<std::uint32_t>(box.y0), static_cast<std::uint32_t>(box.y1));
    EXPECT_EQ(layout_color_strength(band, static_cast<std::uint32_t>(band.columns.size())), 0.0f);
}

TEST(ChatSample, EveryNamedLineSplitsAtItsColon) {
    const RenderedChat chat = test::render_chat_sample();
    ASSERT_EQ(chat.image.width, 640U);
    ASSERT_EQ(chat.image.height, 240U);
    ASSERT_EQ(chat.lines.size(), test::chat_sample_lines().size());
    for (std::size_t i = 0; i < chat.lines.size(); ++i) {
        const test::ChatSampleLine& want = test::chat_sample_lines()[i];
        const RenderedLine& line = chat.lines[i];
        SCOPED_TRACE(want.text);
        const auto span = layout_name_color_span(chat.image, box_of(line));
        if (want.speaker.empty()) {
            EXPECT_FALSE(span);
            EXPECT_GT(layout_line_color_strength(chat.image, box_of(line)), 0.9f);
            continue;
        }
        ASSERT_TRUE(span);
        const std::size_t colon = want.tag.empty() ? 1 : 2;
        EXPECT_NEAR(span->split_x, centre(line.spans[colon]), 2.0);
        EXPECT_LE(color_hue_distance(span->rgb, want.color), 15.0f);
        EXPECT_LT(span->strength, 0.05f);
    }
}

// Columns painted one by one: each column of the band is one colour from row 0 to 9.
BgraImage painted_columns(const std::vector<Rgb>& columns) {
    BgraImage img{.data = {}, .width = static_cast<std::uint32_t>(columns.size()), .height = 10};
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (const Rgb& c : columns) img.data.insert(img.data.end(), {c.b, c.g, c.r, 255});
    }
    return img;
}

TEST(ColorRuns, HueJoinsColumnsAndGapsEndRuns) {
    const Rgb blue{40, 80, 250};
    const Rgb red{250, 40, 40};
    const Rgb none{10, 10, 10};
    const Rgb white{240, 240, 240};
    // h = 10: tentative stretches end after L = 15 columns; gaps of A columns end a run.
    std::vector<Rgb> cols = {none, blue, blue, red, red, blue, none, none, blue};  // 0-8
    cols.insert(cols.end(), 4, none);                                              // 9-12
    cols.insert(cols.end(), {blue, white, blue});                                  // 13-15
    const BgraImage img = painted_columns(cols);
    const ColorBand band = image_column_colors(img, 0, img.width, 0, 10);
    ASSERT_EQ(band.columns.size(), cols.size());
    EXPECT_EQ(band.columns[1].colored, 10U);
    EXPECT_EQ(band.columns[1].bright, 10U);
    EXPECT_EQ(band.columns[14].white, 10U);

    const std::vector<ColorRun> runs = layout_color_runs(band, 3);
    ASSERT_EQ(runs.size(), 3U);
    // Red inside blue counts for the extent only; the colour sums hold the blue columns.
    EXPECT_EQ(runs[0].start, 1U);
    EXPECT_EQ(runs[0].end, 9U);
    EXPECT_EQ(runs[0].r_sum, 4U * 10 * 40);
    EXPECT_EQ(runs[0].b_sum, 4U * 10 * 250);
    // Four blank columns exceed the gap of 3; a white column closes a run at once.
    EXPECT_EQ(runs[1].start, 13U);
    EXPECT_EQ(runs[1].end, 14U);
    EXPECT_EQ(runs[2].start, 15U);
    EXPECT_EQ(runs[2].end, 16U);

    // A wider gap bridges the blank columns.
    EXPECT_EQ(layout_color_runs(band, 5).size(), 2U);
}

TEST(ColorRuns, RowProbes) {
    const BgraImage img = painted_columns({{10, 10, 10}, {240, 240, 240}, {200, 60, 60}});
    const ColorBand band = image_column_colors(img, 0, 3, 2, 6);
    EXPECT_EQ(image_rows_with_white(band, 0, 1), std::vector<bool>(4, false));
    EXPECT_EQ(image_rows_with_white(band, 1, 3), std::vector<bool>(4, true));
    EXPECT_TRUE(image_row_has_dark(img, 0, 0, 2));
    EXPECT_FALSE(image_row_has_dark(img, 0, 1, 2));
    EXPECT_FALSE(image_row_has_dark(img, 0, 2, 0));
    EXPECT_TRUE(image_column_colors(img, 2, 2, 0, 10).columns.empty());
}

}  // namespace
}  // namespace quillmar::win

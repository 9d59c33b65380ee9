/*
 * Checks both JSON forms of a chat line and the conversion of OCR output into the lines the chat
 * parser reads. The text form writes members in the record's own order, while the value form sorts
 * them by key, so the same line is compared against two different strings. Lists are checked to
 * use the text form, and the conversion is checked field by field, including the strength at which
 * a colour counts as a name colour.
 */
#include "quillmar/core/chat/chat_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "enum_print.hpp"

namespace quillmar {
namespace {

// A new writer for each call keeps one line's output out of the next.
std::string serialized(const ChatLine& line) {
    json::Writer w(false);
    chat_line_serialize(line, w);
    return w.take();
}

TEST(ChatLine, JsonForms) {
    struct Case {
        ChatLine line;
        std::string text;   // the record's own key order
        std::string value;  // the value form, members sorted by key
    };
    // A missing speaker is written as null, but a missing subtitle or colour leaves its member
    // out. Null and "" therefore stay apart for a reader: no speaker known, against a speaker
    // whose name is empty.
    const std::vector<Case> cases = {
        {{.channel = ChatChannel::unknown, .text = "hi", .raw = "hi"},
         R"({"channel":"unknown","speaker":null,"text":"hi","raw":"hi"})",
         R"({"channel":"unknown","raw":"hi","speaker":null,"text":"hi"})"},
        {{.channel = ChatChannel::team,
          .speaker = "Bob",
          .text = "Well played",
          .raw = "[Allies] Bob: Well played",
          .subtitle = "“Молодцы” - Pudge",
          .color = Rgb{0, 7, 255},
          .game_text = true,
          .chat_wheel = true},
         R"({"channel":"team","speaker":"Bob","text":"Well played","raw":"[Allies] Bob: Well played","subtitle":"“Молодцы” - Pudge","color":[0,7,255],"game_text":true,"chat_wheel":true})",
         R"({"channel":"team","chat_wheel":true,"color":[0,7,255],"game_text":true,"raw":"[Allies] Bob: Well played","speaker":"Bob","subtitle":"“Молодцы” - Pudge","text":"Well played"})"},
        // A console line: the empty speaker is written, false flags are left out.
        {{.channel = ChatChannel::party,
          .speaker = "",
          .text = "a\"b",
          .raw = "[Party] : a\"b",
          .chat_wheel = true},
         R"({"channel":"party","speaker":"","text":"a\"b","raw":"[Party] : a\"b","chat_wheel":true})",
         R"({"channel":"party","chat_wheel":true,"raw":"[Party] : a\"b","speaker":"","text":"a\"b"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialized(c.line), c.text);
        EXPECT_EQ(json::dump(chat_line_to_value(c.line)), c.value);
    }
}

TEST(ChatLine, EveryChannelWritesItsWord) {
    // Walking the enum's values instead of a written list brings a newly added channel under this
    // test without an edit here.
    for (const ChatChannel ch : enum_values<ChatChannel>()) {
        const auto v = chat_line_to_value({.channel = ch, .text = "x", .raw = "x"});
        ASSERT_TRUE(v["channel"].is_string());
        EXPECT_EQ(v["channel"], enum_word(ch));
    }
}

TEST(ChatLine, ListsOfLinesUseTheSameForm) {
    const std::vector<ChatLine> lines = {
        {.channel = ChatChannel::all, .speaker = "A", .text = "t", .raw = "r"}};
    // Here "speaker" comes before "raw"; the sorted value form would put it last but one, after
    // "raw".
    EXPECT_EQ(json::to_json(lines), R"([{"channel":"all","speaker":"A","text":"t","raw":"r"}])");
}

TEST(ChatLine, OcrLinesAsTheParserReadsThem) {
    OcrOutput out;
    // Strength 0.1 sits exactly on the threshold and must count as a name colour; the next line,
    // at 0.09, must not.
    out.lines.push_back({.text = "Bob: hi",
                         .split = OcrSplit{"Bob", "hi"},
                         .name_color = NameColorSpan{.strength = 0.1f, .rgb = {1, 2, 3}},
                         .rect = {.x = 10, .y = 20, .w = 300, .h = 18},
                         .flag = true});
    out.lines.push_back({.text = "weak",
                         .name_color = NameColorSpan{.strength = 0.09f, .rgb = {9, 9, 9}},
                         .rect = {.x = 1, .y = 2, .w = 3, .h = 4}});
    out.lines.push_back({.text = "plain"});
    const auto lines = ocr_chat_lines_build(out);
    // ASSERT ends the test on a wrong count, since the checks below index three lines.
    ASSERT_EQ(lines.size(), 3u);
    // The rectangle's x, y, w and h become left, top, width and height. The four numbers all
    // differ, so swapping two of them would show.
    EXPECT_EQ(lines[0], (OcrChatLine{.text = "Bob: hi",
                                     .split = OcrSplit{"Bob", "hi"},
                                     .color = Rgb{1, 2, 3},
                                     .box = {.top = 20, .height = 18, .left = 10, .width = 300},
                                     .name_colored = true,
                                     .flag = true}));
    // A weak span still passes its colour on; just the name_colored flag is withheld.
    EXPECT_EQ(lines[1].color, (Rgb{9, 9, 9}));
    EXPECT_FALSE(lines[1].name_colored);  // a span below strength 0.1 is noise
    // Without a split, span or rectangle, the result equals a line with nothing but its text set.
    EXPECT_EQ(lines[2], OcrChatLine{.text = "plain"});
}

}  // namespace
}  // namespace quillmar

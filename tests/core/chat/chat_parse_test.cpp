/*
 * Feeds the chat parser OCR frames written as text and single console lines, and compares the
 * resulting messages as JSON strings. A frame goes through test::ocr_frames_parse and then, with
 * its game and width, through chat_parse_ocr_lines; a console line goes straight to
 * chat_parse_console_line, whose context says whether it came from a log. The fixture tests do the
 * same with files, pairing input and expected output by position, so a frame or log line added to
 * one file needs its line in the other.
 */
#include "quillmar/core/chat/chat_parse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ocr_frames.hpp"

namespace quillmar {
namespace {

std::string json_of(const std::vector<ChatLine>& lines) {
    return json::to_json(lines);
}
// No message gives the bare word none, which is not JSON and so cannot equal a serialized message.
// The expected files for the console logs use the same word.
std::string json_of(const std::optional<ChatLine>& line) {
    return line ? json::to_json(*line) : "none";
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as they are on disk; text mode on Windows would change line
    // endings before the parser saw them.
    std::ifstream in(path, std::ios::binary);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. After a failed open the function goes on and returns an empty string, with
    // the failure already recorded.
    EXPECT_TRUE(in) << path;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits at line feeds and drops them. A line feed at the very end adds no extra line, while a
// blank line in the middle is kept, so later lines hold their index. A carriage return would stay
// at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Text that holds no frame gives no messages without reaching the parser. If there are several
// frames, the first is parsed and the rest are ignored, so a table row should describe one.
std::vector<ChatLine> parse_frame(std::string_view text) {
    const auto frames = test::ocr_frames_parse(text);
    if (frames.empty()) return {};
    return chat_parse_ocr_lines({.game = frames[0].game}, frames[0].lines, frames[0].width);
}

struct FrameCase {
    std::string what;
    // The numbers of a row are top, height, left and width: "122 20 12 100" starts at 122, is 20
    // high and spans 12 to 112. After a tab come the colour or "-", with "named" or "flag" where
    // they apply, then the text, and for a colour split also the name part and the message part. A
    // first line such as "frame lol 500" sets the game.
    std::string frame;     // in the text form of ocr_frames.hpp
    std::string expected;  // the messages as a JSON list
};

// Much of the table is about what a row without a message of its own does to the message above it.
// Such a row joins as a continuation if the row above reached the right margin: 10 + 480 = 490
// does, 10 + 300 = 310 does not. The message open for this is the anchor. An unusable row 8 high
// leaves the anchor in place, but one 20 high clears it, as does an outgoing line, and then the
// continuation is lost.
TEST(ChatParseOcr, Frames) {
    // Quotes and credits below a message mark it as a chat wheel phrase, depending on place. A
    // quote starting 1 below the message's bottom edge (121 against 120) attaches, one 40 below
    // does not. A credit at left 150 marks the message, the same credit at left 10 does not. The
    // death marks have the indent and height of the "Pudge" credit that does mark, so they can be
    // told apart by their text alone. "named" shows up as game_text on the message that takes the
    // row's colour.
    const std::vector<FrameCase> cases = {
        {"empty frame", "", "[]"},
        {"only the player's own outgoing lines",
         "100 20 10 300\t-\tTo (Allies): go\n122 20 10 300\t-\t对队友说: 走", "[]"},
        {"two tagged messages on one line; only the first carries the line's colour",
         "100 20 10 300\t#ff8800 named\t[Allies] Bob: hi [All] Ann: yo",
         R"([{"channel":"team","speaker":"Bob","text":"hi","raw":"[Allies] Bob: hi [All] Ann: yo","color":[255,136,0],"game_text":true},)"
         R"({"channel":"all","speaker":"Ann","text":"yo","raw":"[Allies] Bob: hi [All] Ann: yo"}])"},
        {"untagged: the game's default channel (dota2)",
         "frame dota2 500\n100 20 10 300\t-\tBob: hi",
         R"([{"channel":"all","speaker":"Bob","text":"hi","raw":"Bob: hi"}])"},
        {"untagged: lol", "frame lol 500\n100 20 10 300\t-\tBob: hi",
         R"([{"channel":"team","speaker":"Bob","text":"hi","raw":"Bob: hi"}])"},
        {"untagged: cs2", "frame cs2 500\n100 20 10 300\t-\tBob: hi",
         R"([{"channel":"unknown","speaker":"Bob","text":"hi","raw":"Bob: hi"}])"},
        {"whitespace collapsed, numbering taken off and marked",
         "100 20 10 300\t-\t  Bob :  (1)  push   now ",
         R"([{"channel":"all","speaker":"Bob","text":"push now","raw":"Bob : (1) push now","chat_wheel":true}])"},
        {"a bullet read as O marks a game phrase", "100 20 10 300\t-\tBob: O gg",
         R"([{"channel":"all","speaker":"Bob","text":"O gg","raw":"Bob: O gg","chat_wheel":true}])"},
        {"middle dot instead of a colon", "100 20 10 300\t-\tBob · hi there",
         R"([{"channel":"all","speaker":"Bob","text":"hi there","raw":"Bob · hi there"}])"},
        {"a sentence is no name", "100 20 10 300\t-\tthis is not a name at all: hi", "[]"},
        {"colour split", "100 20 10 300\t#00ff00 named\tBob: hi  there\tBob\thi  there",
         R"([{"channel":"all","speaker":"Bob","text":"hi there","raw":"Bob: hi there","color":[0,255,0],"game_text":true}])"},
        {"colour split with a tag in the name part",
         "100 20 10 300\t#00ff00\t[Allies] Bob: hi\t[Allies] Bob\thi",
         R"([{"channel":"team","speaker":"Bob","text":"hi","raw":"[Allies] Bob: hi","color":[0,255,0]}])"},
        {"colour split without a name", "100 20 10 300\t#00ff00\t: hi\t\thi",
         R"([{"channel":"all","speaker":null,"text":"hi","raw":": hi","color":[0,255,0]}])"},
        {"colour edge cut the name: the message part is parsed again, without colour",
         "100 20 10 300\t#00ff00 named\tBob [GG]: hi\tB\tob [GG]: hi",
         R"([{"channel":"all","speaker":"ob [GG]","text":"hi","raw":"ob [GG]: hi"}])"},
        {"colour split with an empty message part: the whole line is parsed",
         "100 20 10 300\t#00ff00 named\tBob: hi\tBob\t",
         R"([{"channel":"all","speaker":"Bob","text":"hi","raw":"Bob: hi","color":[0,255,0],"game_text":true}])"},
        {"wrapped row joined",
         "100 20 10 480\t-\tBob: this message is long and\n122 20 12 100\t-\tgoes on here",
         R"([{"channel":"all","speaker":"Bob","text":"this message is long and goes on here","raw":"Bob: this message is long and goes on here"}])"},
        {"wrapped CJK row joined without a space",
         "100 20 10 480\t-\t小明: 我们快点推中路然后\n122 20 12 100\t-\t打肉山吧",
         R"([{"channel":"all","speaker":"小明","text":"我们快点推中路然后打肉山吧","raw":"小明: 我们快点推中路然后打肉山吧"}])"},
        {"a flagged row is never joined",
         "100 20 10 480\t-\tBob: this message is long and\n122 20 12 100\tflag\tgoes on here",
         R"([{"channel":"all","speaker":"Bob","text":"this message is long and","raw":"Bob: this message is long and"}])"},
        {"the row above did not reach the right margin",
         "100 20 10 300\t-\tBob: this message is long and\n122 20 12 100\t-\tgoes on here",
         R"([{"channel":"all","speaker":"Bob","text":"this message is long and","raw":"Bob: this message is long and"}])"},
        {"a row ending with a colon is a label, never joined",
         "100 20 10 480\t-\tBob: this message is long and\n122 20 12 100\t-\tBob:",
         R"([{"channel":"all","speaker":"Bob","text":"this message is long and","raw":"Bob: this message is long and"}])"},
        {"quoted line with a credit below a message: subtitle",
         "100 20 10 200\t-\tBob: Well played\n121 20 10 150\t-\t“Молодцы” - Pudge",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played","subtitle":"“Молодцы” - Pudge","chat_wheel":true}])"},
        {"a quoted line with a colon is no subtitle, and no credit either",
         "100 20 10 200\t-\tBob: Well played\n121 20 10 150\t-\t“Молодцы” - Pudge:",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played"}])"},
        {"an indented quote is a subtitle without a credit",
         "100 20 10 200\t-\tBob: Well played\n121 20 150 150\t-\t“Молодцы”",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played","subtitle":"“Молодцы”","chat_wheel":true}])"},
        {"a quote far below is not attached",
         "100 20 10 200\t-\tBob: Well played\n160 20 10 150\t-\t“Молодцы” - Pudge",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played"}])"},
        {"an indented credit marks the message",
         "100 20 10 200\t-\tBob: Well played\n121 20 150 60\t-\t— Pudge",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played","chat_wheel":true}])"},
        {"an indented smaller credit without a dash marks the message",
         "100 20 10 200\t-\tBob: Well played\n121 14 150 60\t-\tPudge",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played","chat_wheel":true}])"},
        {"a credit at the left edge does not mark",
         "100 20 10 200\t-\tBob: Well played\n121 20 10 60\t-\t— Pudge",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played"}])"},
        {"death marks are dropped without marking",
         "100 20 10 200\t-\tBob: Well played\n121 14 150 30\t-\t死亡\n143 14 150 30\t-\tDEAD",
         R"([{"channel":"all","speaker":"Bob","text":"Well played","raw":"Bob: Well played"}])"},
        {"a small line that yields nothing keeps the anchor",
         "100 20 10 480\t-\tBob: this message is long and\n118 8 10 20\t-\t~~\n122 20 12 "
         "100\t-\tgoes on here",
         R"([{"channel":"all","speaker":"Bob","text":"this message is long and goes on here","raw":"Bob: this message is long and goes on here"}])"},
        {"a full-size line that yields nothing clears it",
         "100 20 10 480\t-\tBob: this message is long and\n118 20 10 50\t-\t~~\n140 20 12 "
         "100\t-\tgoes on here",
         R"([{"channel":"all","speaker":"Bob","text":"this message is long and","raw":"Bob: this message is long and"}])"},
        {"an outgoing line clears the anchor",
         "100 20 10 480\t-\tBob: this message is long and\n122 20 12 100\t-\tto all: x\n144 20 12 "
         "100\t-\tgoes on",
         R"([{"channel":"all","speaker":"Bob","text":"this message is long and","raw":"Bob: this message is long and"}])"},
        {"nothing above: a stray row is dropped", "100 20 10 480\t-\tgoes on here", "[]"},
    };
    // Whole lists are compared, so a message too many, or one in the wrong order, fails just like
    // a wrong field.
    for (const auto& c : cases) EXPECT_EQ(json_of(parse_frame(c.frame)), c.expected) << c.what;
}

TEST(ChatParseOcr, RightEdgeCountsEveryLine) {
    // A wide line below, even an empty one, moves the right margin, so the first row no
    // longer counts as full.
    const std::string frame =
        "100 20 10 480\t-\tBob: this message is long and\n122 20 12 100\t-\tgoes on here\n"
        "300 20 0 700\t-\t";
    // The empty row ends at 0 + 700 = 700, and the first row at 490 now falls short of that
    // margin. The same two rows join in the table above. The margin thus has to be known from all
    // rows before the first join is decided; taken from the rows read so far, it would still be
    // 490 and they would join.
    EXPECT_EQ(
        json_of(parse_frame(frame)),
        R"([{"channel":"all","speaker":"Bob","text":"this message is long and","raw":"Bob: this message is long and"}])");
}

TEST(ChatParseOcr, FallbackTakesTheFirstMessage) {
    const ChatParseContext lol{.game = GameId::lol};
    // The text before the first tag is not made into a message, and the second tagged message is
    // not returned. raw still holds the whole line, so it can contain more than speaker and text
    // account for.
    EXPECT_EQ(
        json_of(chat_parse_fallback(lol, "gg [All] Ann: yo [Allies] Bob: hi")),
        R"({"channel":"all","speaker":"Ann","text":"yo","raw":"gg [All] Ann: yo [Allies] Bob: hi"})");
    // The line has the shape of a name, a colon and a message, so without the check for outgoing
    // lines it could pass as a speaker called "to all".
    EXPECT_EQ(json_of(chat_parse_fallback(lol, "to all: gg")), "none");
    EXPECT_EQ(json_of(chat_parse_fallback(lol, "no message here")), "none");
}

TEST(ChatParseOcr, FixtureFrames) {
    const std::filesystem::path dir = std::filesystem::path(QUILLMAR_FIXTURES_DIR) / "chat";
    const auto frames = test::ocr_frames_parse(read_file(dir / "ocr_frames.txt"));
    const auto expected = lines_of(read_file(dir / "ocr_frames.expected"));
    // The loop indexes expected by frame number, so unequal counts must end the test here; going
    // on could read past the end.
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto got =
            chat_parse_ocr_lines({.game = frames[i].game}, frames[i].lines, frames[i].width);
        // Counting from one makes the printed number match the line number in the expected file.
        EXPECT_EQ(json_of(got), expected[i]) << "frame " << i + 1;
    }
}

TEST(ChatParseConsole, Lines) {
    struct Case {
        GameId game;
        std::string line;
        std::string expected;
    };
    // A log line needs a tag that its game knows: "[Allies]" works for dota2 but not for cs2, and
    // "[ct]" fails because case matters. The name ends at the first colon, after a location is cut
    // off: "Bob @ A: site: go" gives Bob and "site: go". The timestamp is skipped for parsing but
    // stays in raw. Unlike in OCR lines, the numbering "(1)" stays in the text and sets no flag. A
    // name that cleans down to nothing, as "..." does, is written as "" and not as null.
    const std::vector<Case> cases = {
        {GameId::cs2, "[ALL] Bob: gg",
         R"({"channel":"all","speaker":"Bob","text":"gg","raw":"[ALL] Bob: gg"})"},
        {GameId::cs2, "[CT] Bob﹫Bombsite A: rush B",
         R"({"channel":"team","speaker":"Bob","text":"rush B","raw":"[CT] Bob﹫Bombsite A: rush B"})"},
        {GameId::cs2, "10/21 19:42:07.123 [T] Ann [DEAD]: nt",
         R"({"channel":"team","speaker":"Ann","text":"nt","raw":"10/21 19:42:07.123 [T] Ann [DEAD]: nt"})"},
        {GameId::cs2, "[ALL] Bob: time: 5:00",
         R"({"channel":"all","speaker":"Bob","text":"time: 5:00","raw":"[ALL] Bob: time: 5:00"})"},
        {GameId::cs2, "[CT] Bob @ A: site: go",
         R"({"channel":"team","speaker":"Bob","text":"site: go","raw":"[CT] Bob @ A: site: go"})"},
        {GameId::cs2, "[ct] Bob: hi", "none"},
        {GameId::cs2, "Bob: hi", "none"},
        {GameId::cs2, "[Allies] Bob: hi", "none"},
        {GameId::dota2, "10/21 19:42:07 [Allies] Bob: hi",
         R"({"channel":"team","speaker":"Bob","text":"hi","raw":"10/21 19:42:07 [Allies] Bob: hi"})"},
        {GameId::dota2, "[All] Bob: hi",
         R"({"channel":"all","speaker":"Bob","text":"hi","raw":"[All] Bob: hi"})"},
        {GameId::dota2, "[Party]  Bob:   (1)  hi ",
         R"({"channel":"party","speaker":"Bob","text":"(1) hi","raw":"[Party] Bob: (1) hi"})"},
        {GameId::dota2, "[Allies] ...: hi",
         R"({"channel":"team","speaker":"","text":"hi","raw":"[Allies] ...: hi"})"},
        {GameId::dota2, "[Server] restarting: now", "none"},
        {GameId::dota2, "[Allies] no colon here", "none"},
        {GameId::dota2, "Bob: hi", "none"},
        {GameId::lol, "[Team] Bob: hi",
         R"({"channel":"team","speaker":"Bob","text":"hi","raw":"[Team] Bob: hi"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            json_of(chat_parse_console_line({.from_console_log = true, .game = c.game}, c.line)),
            c.expected)
            << c.line;
    }
}

TEST(ChatParseConsole, BlankLinesGiveNothing) {
    // Both loops together cover each game with either source, so a blank line has to be caught on
    // both parsing paths.
    for (const GameId game : enum_values<GameId>()) {
        for (const bool log : {true, false}) {
            const ChatParseContext ctx{.from_console_log = log, .game = game};
            EXPECT_FALSE(chat_parse_console_line(ctx, ""));
            // U+3000 is the ideographic space. It takes three bytes in UTF-8, so a byte-wise test
            // for ASCII blanks would miss it and treat the line as text.
            EXPECT_FALSE(chat_parse_console_line(ctx, " \t \u3000 "));
        }
    }
}

TEST(ChatParseConsole, OtherCallersGetTheOcrTextParser) {
    // The same "Bob: hi" gives none for cs2 when it comes from a log. Without the log flag a tag
    // is not required, and the game's default channel is filled in: unknown for cs2, team for lol.
    EXPECT_EQ(json_of(chat_parse_console_line({.from_console_log = false, .game = GameId::cs2},
                                              "Bob: hi")),
              R"({"channel":"unknown","speaker":"Bob","text":"hi","raw":"Bob: hi"})");
    EXPECT_EQ(json_of(chat_parse_console_line({.from_console_log = false, .game = GameId::lol},
                                              "Bob:  hi")),
              R"({"channel":"team","speaker":"Bob","text":"hi","raw":"Bob: hi"})");
}

// Each fixture log line gives the JSON of its message, or "none".
TEST(ChatParseConsole, FixtureLogs) {
    const std::filesystem::path dir = std::filesystem::path(QUILLMAR_FIXTURES_DIR) / "chat";
    for (const GameId game : {GameId::dota2, GameId::cs2}) {
        // The file names come from the game's enum word, so changing that word means renaming its
        // two fixture files.
        const std::string name = fmt::format("console_{}", enum_word(game));
        const auto log = lines_of(read_file(dir / (name + ".log")));
        const auto expected = lines_of(read_file(dir / (name + ".expected")));
        // If both files were missing, both lists would be empty and this check would pass with 0
        // == 0; the failed opens recorded in read_file are what make the test fail then.
        ASSERT_EQ(log.size(), expected.size()) << name;
        for (std::size_t i = 0; i < log.size(); ++i) {
            EXPECT_EQ(
                json_of(chat_parse_console_line({.from_console_log = true, .game = game}, log[i])),
                expected[i])
                << name << " line " << i + 1 << ": " << log[i];
        }
    }
}

}  // namespace
}  // namespace quillmar

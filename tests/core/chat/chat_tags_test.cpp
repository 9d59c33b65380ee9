/*
 * Checks how channel tags such as [Allies] are recognised in chat text, from a single word up to a
 * whole line. The first tests match a bare word against known tags, exactly or within one edit;
 * the later ones find tags inside a line by byte offset and cut the line into texts with their
 * channels. Most cases sit in tables checked with EXPECT, so a failing row prints its input and
 * the remaining rows still run.
 */
#include "quillmar/core/chat/chat_tags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enum_print.hpp"

namespace quillmar {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stay in the namespace
// of the types they print; inside the unnamed namespace below they would not be found.
void PrintTo(const MessageStart& m, std::ostream* os) {
    *os << "(" << m.start << ", " << m.msg_start << ", " << enum_word(m.channel) << ")";
}
// The channel is tested before it is dereferenced, since a segment without a tag has none; "none"
// in a failure message is therefore distinct from the unknown channel.
void PrintTo(const ChatSegment& s, std::ostream* os) {
    *os << "('" << s.text << "', " << (s.channel ? enum_word(*s.channel) : "none") << ")";
}

namespace {

constexpr auto team = ChatChannel::team;
constexpr auto all = ChatChannel::all;
constexpr auto party = ChatChannel::party;
constexpr auto unknown = ChatChannel::unknown;

// "Alies" lacks one letter of "allies" and still matches, while "Alxxes" needs two substitutions
// and does not. "[Allies]" fails too: its brackets alone are two edits.
TEST(ChatTags, ChannelFromTag) {
    struct Case {
        std::string tag;
        ChatChannel channel;
    };
    const std::vector<Case> cases = {
        {"Allies", team},
        {"ALLIES", team},
        {"A11ies", team},
        {" allies ", team},
        {"T", team},
        {"CT", team},
        {"time", team},
        {"队友", team},
        {"隊友", team},
        {"팀", team},
        {"Союзники", team},
        {"ALL", all},
        {"全体チャット", all},
        {"Все", all},
        {"전체", all},
        {"Alle", all},
        {"Party", party},
        {"パーティー", party},
        // One edit away from a word of five or more characters.
        {"Alies", team},
        {"Alliess", team},
        {"partyy", party},
        {"Todas", all},
        {"Команды", team},
        // Too short or too far for an edit match, or not a tag word at all.
        {"Al", unknown},
        {"tea", unknown},
        {"Server", unknown},
        {"Aiies", team},
        {"Alxxes", unknown},
        {"lIaies", unknown},
        // Callers pass the word without its brackets.
        {"[Allies]", unknown},
        {"", unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_channel_from_tag(c.tag), c.channel) << c.tag;
}

// The number passed is the key's length in characters, not bytes: "команд" is given as 6 although
// it takes 12 bytes in UTF-8.
TEST(ChatTags, EditMatchNeedsFiveCharactersOnBothSides) {
    const std::vector<std::string_view> words = {"ally", "allies", "команда"};
    EXPECT_TRUE(words_match_one_edit(words, 5, "alles"));
    EXPECT_TRUE(words_match_one_edit(words, 6, "команд"));
    EXPECT_TRUE(words_match_one_edit(words, 8, "командаа"));
    EXPECT_FALSE(words_match_one_edit(words, 4, "aly"));     // key too short
    EXPECT_FALSE(words_match_one_edit(words, 5, "allyx"));   // only "ally" is near, and short
    EXPECT_FALSE(words_match_one_edit(words, 6, "allise"));  // a swap costs two edits
    EXPECT_FALSE(words_match_one_edit({}, 6, "allies"));
}

// Offsets count bytes. In the first row "[Allies]" fills bytes 0 to 7, so its message starts at 8,
// still before the blank. For 【队友】 the expected 13 is four three-byte characters plus the blank.
TEST(ChatTags, MessageStarts) {
    struct Case {
        std::string line;
        std::vector<MessageStart> starts;
    };
    const std::vector<Case> cases = {
        {"[Allies] Bob: hi [All] Ann: yo", {{0, 8, team}, {17, 22, all}}},
        {"Allies] Bob: hi", {{0, 7, team}}},      // opening bracket lost
        {"gg Allies] Bob: hi", {{3, 10, team}}},  // mid-line, bracket lost
        {"hi |Team] x", {{3, 9, team}}},          // look-alike opening, capital word
        {"hi |team] x", {}},
        {"abc[All]", {}},  // a letter stands right before it
        {"[ALL] gg", {{0, 5, all}}},
        {"【队友】 小明: 走", {{0, 13, team}}},
        {"队友] 小明: 走", {{0, 8, team}}},  // read noise of the team tag
        {"Bob: hi [All]", {{8, 13, all}}},
        {"[Server] hi", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_find_message_starts(c.line), c.starts) << c.line;
}

TEST(ChatTags, OffsetsFallOnCharacterBoundaries) {
    const std::string line = "队友 Ann: 走 блин Союзники】 Вася: го [全体] 小明: 好";
    const auto starts = chat_find_message_starts(line);
    // An assertion, not an expectation: starts[1] is read below and must exist.
    ASSERT_EQ(starts.size(), 3u);
    for (const MessageStart& m : starts) {
        for (std::size_t at : {m.start, m.msg_start}) {
            ASSERT_LE(at, line.size());
            if (at < line.size()) {
                // The top two bits of a UTF-8 continuation byte are 10. "С" is D0 A1: D0 masks to
                // C0 and passes, A1 masks to 80 and would mean an offset inside the character.
                EXPECT_NE(static_cast<unsigned char>(line[at]) & 0xC0, 0x80) << at;
            }
        }
    }
    EXPECT_EQ(starts[1].channel, team);
    EXPECT_EQ(line.substr(starts[1].start, starts[1].msg_start - starts[1].start), "Союзники】");
}

// Tags are removed and texts trimmed. Text before the first tag becomes a segment without a
// channel, but only if it isn't blank; a tag with nothing after it still yields a segment, with
// empty text.
TEST(ChatTags, Segments) {
    struct Case {
        std::string line;
        std::vector<ChatSegment> segments;
    };
    const std::vector<Case> cases = {
        {"[Allies] Bob: hi [All] Ann: yo", {{"Bob: hi", team}, {"Ann: yo", all}}},
        {"Allies] Bob: hi", {{"Bob: hi", team}}},
        {"gg Allies] Bob: hi", {{"gg", std::nullopt}, {"Bob: hi", team}}},
        {"Bob: hi there", {{"Bob: hi there", std::nullopt}}},
        {"Bob: hi [All]", {{"Bob: hi", std::nullopt}, {"", all}}},
        {"   ", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_split_segments(c.line), c.segments) << c.line;
}

TEST(ChatTags, DefaultChannel) {
    // A game's default is always a channel value: cs2 gives unknown, not an empty optional as an
    // untagged segment has.
    EXPECT_EQ(default_channel(GameId::dota2), all);
    EXPECT_EQ(default_channel(GameId::cs2), unknown);
    EXPECT_EQ(default_channel(GameId::lol), team);
}

}  // namespace
}  // namespace quillmar

/*
 * Checks the regular expressions behind chat parsing and the small helpers built around them.
 * Patterns are run directly, through is_match, find and their groups, while the helpers for system
 * lines, whispers, bullets, markers and joining fragments are run on short samples and tables. The
 * samples pair text that must match with near misses that must not, so loosening a pattern tends
 * to break a row. The last test reads a shared counter of searches stopped at the match limit and
 * resets it before and after use.
 */
#include "quillmar/core/chat/chat_patterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

// The list is kept by hand: a new pattern gets the common check below once it is added here.
const Regex* const kAll[] = {
    &READY_LINE_RE,      &CREDIT_SUFFIX_RE, &LEADING_TAG_TAIL_RE, &TEAM_TAG_NOISE_RE,
    &WHISPER_TARGET_RE,  &BRACKET_TAG_RE,   &LEADING_NUMBER_RE,   &CLOCK_TIME_RE,
    &EMOTICON_RE,        &TAG_REST_RE,      &CONSOLE_CHAT_RE,     &NAME_MESSAGE_RE,
    &OUTGOING_PREFIX_RE, &GAME_SYSTEM_RE,   &MIDLINE_TAG_RE,      &LOG_TIMESTAMP_RE,
};

TEST(ChatPatterns, AllCompileAndKeepTheirTexts) {
    // A lone control character must match nothing. This also catches a pattern that accepts empty
    // text, since that would be found in any input.
    for (const Regex* re : kAll) EXPECT_FALSE(re->is_match("\x01")) << re->name();
    // The lengths are in characters, not bytes, and pin the pattern text itself. Under the x flag
    // blanks in a pattern mean nothing to the match, yet they count here, so even re-indenting
    // GAME_SYSTEM_RE changes the 571.
    EXPECT_EQ(text_char_count(CREDIT_SUFFIX_RE.pattern()), 44u);
    EXPECT_EQ(text_char_count(GAME_SYSTEM_RE.pattern()), 571u);
    EXPECT_TRUE(GAME_SYSTEM_RE.pattern().starts_with("(?ix)\n        \\(\\s*level"));
    EXPECT_TRUE(GAME_SYSTEM_RE.pattern().ends_with("seconds\n        "));
}

TEST(ChatPatterns, DollarDoesNotMatchBeforeATrailingLineFeed) {
    // In Perl-style engines a plain $ also matches just before a final line feed. Each pair here
    // differs by that line feed alone and shows that the end means the very end.
    EXPECT_TRUE(EMOTICON_RE.is_match(":)"));
    EXPECT_FALSE(EMOTICON_RE.is_match(":)\n"));
    EXPECT_TRUE(CLOCK_TIME_RE.is_match("PM 12"));
    EXPECT_FALSE(CLOCK_TIME_RE.is_match("PM 12\n"));
    EXPECT_TRUE(NAME_MESSAGE_RE.is_match("Alice: hi"));
    EXPECT_FALSE(NAME_MESSAGE_RE.is_match("Alice: hi\n"));  // `.` stops at the line feed
}

TEST(ChatPatterns, GroupsOfTheLineGrammars) {
    // The invisible mark U+200E and the "[DEAD]" between name and location must end up in neither
    // group.
    auto m = CONSOLE_CHAT_RE.find("10/24 21:04:05.123: [ALL] Bob\u200e [DEAD] @ Mid: go b");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("tag"), "ALL");
    EXPECT_EQ(m->group("name"), "Bob");
    EXPECT_EQ(m->group("loc"), "Mid");
    EXPECT_EQ(m->group("msg"), "go b");

    m = CONSOLE_CHAT_RE.find("[ВСЕ] Вася: привет");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("name"), "Вася");
    // A group that took no part in the match is nullopt and not an empty string, so a caller has
    // to check it before use.
    EXPECT_EQ(m->group("loc"), std::nullopt);
    EXPECT_FALSE(CONSOLE_CHAT_RE.is_match("[all] Bob: hi"));  // tags are case-sensitive

    m = TAG_REST_RE.find(" 【Team】 Alice: hi");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("tag"), "Team");
    EXPECT_EQ(m->group("rest"), "Alice: hi");

    m = NAME_MESSAGE_RE.find(":D：  lol");
    // The name may itself hold a colon: the ASCII one belongs to ":D", and the full-width one
    // separates name and message.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group("name"), ":D");
    EXPECT_EQ(m->group("msg"), "lol");
    EXPECT_FALSE(NAME_MESSAGE_RE.is_match("Alice:   "));

    // The opening bracket was read as the letter l. Group 1 holds what stood in its place and
    // group 2 the tag without it, so the tag can still be looked up.
    m = BRACKET_TAG_RE.find("lAllies] bob");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "l");
    EXPECT_EQ(m->group(2), "Allies");

    m = LEADING_TAG_TAIL_RE.find("Allies] x");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "Allies");
    m = MIDLINE_TAG_RE.find("gg wp Allies] Bob: go");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "Allies");

    // The match includes the blank after the tag, so cutting it off leaves text that starts with
    // the word.
    EXPECT_EQ(TEAM_TAG_NOISE_RE.find("【队友】 走")->str(), "【队友】 ");
    EXPECT_EQ(TEAM_TAG_NOISE_RE.find("(隊友) go")->str(), "(隊友) ");
    EXPECT_EQ(TEAM_TAG_NOISE_RE.find("[ßÅ] hi")->str(), "[ßÅ] ");
    EXPECT_TRUE(LOG_TIMESTAMP_RE.is_match("03/15/2024 09:10:11 : x"));
    EXPECT_TRUE(CREDIT_SUFFIX_RE.is_match("“Let's go” — 小明"));
    EXPECT_FALSE(CREDIT_SUFFIX_RE.is_match("“Let's go” — two words"));
    EXPECT_TRUE(CLOCK_TIME_RE.is_match("下午3"));
    EXPECT_TRUE(CLOCK_TIME_RE.is_match("오후 12"));
    EXPECT_FALSE(CLOCK_TIME_RE.is_match("PM 123"));
}

TEST(ChatPatterns, GameSystemLines) {
    struct Case {
        std::string text;
        bool system;
    };
    // The false rows use the same words in ordinary chat. "Need 350 gold for Blink Dagger" names
    // an amount and an item, "need gold" has neither and must stay a message.
    const std::vector<Case> cases = {
        {"Blink Dagger Ready!", true},
        {"  Shadow Wave (Level 3) on cooldown", true},
        {"ON COOLDOWN ( 12 seconds remaining)", true},
        {"Need 350 gold for Blink Dagger", true},
        {"Attack here (Top Tier 1 Tower)", true},
        {"push (bot lane", true},
        {"Enemy has vision of me", true},
        {"Charges remaining: 2", true},
        {"Affected by: Smoke", true},
        {"Bob will respawn in 12 seconds", true},
        {"ready", false},
        {"gg ready", false},
        {"push mid now", false},
        {"need gold", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_game_system_line(c.text), c.system) << c.text;
}

TEST(ChatPatterns, WhisperTargetsAndOwnOutgoingLines) {
    EXPECT_TRUE(has_whisper_target("To (Allies): hi"));
    EXPECT_TRUE(has_whisper_target("发送给（小明）你好"));
    EXPECT_TRUE(has_whisper_target("ДЛЯ [Вася] привет"));  // Unicode case folding
    EXPECT_TRUE(has_whisper_target("To\u3000\u3000(Bob) x"));
    EXPECT_FALSE(has_whisper_target("to me: hi"));
    EXPECT_FALSE(has_whisper_target("into (mid)"));  // the word must stand on its own

    EXPECT_TRUE(OUTGOING_PREFIX_RE.is_match("To (Allies): go mid"));
    EXPECT_TRUE(OUTGOING_PREFIX_RE.is_match("对队友说: 走"));
    // Unlike a whisper target, an outgoing prefix needs no brackets, but it has to open the line:
    // "Alice: to (mid)" is someone else's message.
    EXPECT_TRUE(OUTGOING_PREFIX_RE.is_match("to all: gg"));
    EXPECT_TRUE(OUTGOING_PREFIX_RE.is_match("  TO PARTY: hi"));
    EXPECT_FALSE(OUTGOING_PREFIX_RE.is_match("Alice: to (mid)"));
}

TEST(ChatPatterns, Bullets) {
    // A bullet must be the first character and be followed by a blank, which may be a tab, a
    // no-break space or U+3000. The letter O and the digit 0 count as bullets, so the blank is
    // what keeps "Ogg" out.
    for (const char* yes : {"• gg", "O gg", "0 gg", "●\tgg", "▶\u00A0x", "®\u3000x"}) {
        EXPECT_TRUE(starts_with_bullet(yes)) << yes;
    }
    for (const char* no : {"•gg", "Ogg", "•", "", " • gg", "x gg"}) {
        EXPECT_FALSE(starts_with_bullet(no)) << no;
    }
}

TEST(ChatPatterns, MessageStripMarker) {
    struct Case {
        std::string in;
        std::string out;
        bool stripped;
    };
    // A marker goes if enough text remains: "(1) push now" loses it, "(1) k" keeps it. A bare 0 is
    // taken as a marker before Chinese text but not in "0 mid". Decoration and number can go in
    // one call, as in "▶ ① well played".
    const std::vector<Case> cases = {
        {"(1) push now", "push now", true},
        {"(1) k", "(1) k", false},
        {"0我们赢了", "我们赢了", true},
        {"0 mid", "0 mid", false},
        {"@Alex come", "Alex come", true},
        {"))", "))", false},
        {"のこと", "のこと", false},
        {"の猫", "の猫", false},  // rest too short: one letter
        {"の猫です", "猫です", true},
        {"▶ ① well played", "well played", true},
        {" » > gg wp ", "gg wp", false},  // decoration alone does not count as stripped
        {"3) go go", "go go", true},
        {"（９）好的好的", "好的好的", true},
        {"(", "(", false},
        {"", "", false},
        {"）  ok", "ok", true},
    };
    for (const auto& c : cases) {
        // Text and flag are checked apart because the text can change while stripped stays false.
        const auto r = message_strip_marker(c.in);
        EXPECT_EQ(r.text, c.out) << c.in;
        EXPECT_EQ(r.stripped, c.stripped) << c.in;
    }
}

TEST(ChatPatterns, JoinOcrFragments) {
    struct Case {
        std::vector<std::string> parts;
        std::string out;
    };
    // Chinese fragments join directly, Korean ones get a space. No space goes before "!" or after
    // an opening bracket. Empty fragments are skipped before spacing, so "", "a", "", "b" gives
    // one space, not three.
    const std::vector<Case> cases = {
        {{"我们", "走吧"}, "我们走吧"},
        {{"hello", "world"}, "hello world"},
        {{"你好", "!"}, "你好!"},
        {{"(", "x"}, "(x"},
        {{"안녕", "하세요"}, "안녕 하세요"},
        {{"", "a", "", "b"}, "a b"},
        {{"a ", "b"}, "a  b"},  // fragments are not trimmed
        {{"【", "队友"}, "【队友"},
        {{"ok", "好"}, "ok 好"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(join_ocr_fragments(c.parts), c.out) << c.out;
}

TEST(ChatPatterns, CraftedLongLinesAreBoundedNoMatches) {
    // Lines built to make backtracking grow with the square of their length.
    std::string name_message = "a:";
    for (int i = 0; i < 3000; ++i) name_message += " b";
    name_message += "\n";
    std::string console = "[ALL] ";
    for (int i = 0; i < 2000; ++i) console += "a: ";
    console += "\n";
    std::string ping = "attack ";
    for (int i = 0; i < 3000; ++i) ping += "(x";

    // The count is shared, so hits from earlier searches must be cleared for the 3 below to mean
    // these three searches.
    regex_limit_reset();
    EXPECT_FALSE(NAME_MESSAGE_RE.is_match(name_message));
    EXPECT_FALSE(CONSOLE_CHAT_RE.is_match(console));
    EXPECT_FALSE(is_game_system_line(ping));
    // A search stopped at the limit reports no match, just as an ordinary miss does. The count
    // proves that all three results came from the limit; a higher limit or a pattern that fails
    // faster would change it.
    EXPECT_EQ(regex_limit_hits(), 3u);
    regex_limit_reset();
}

}  // namespace
}  // namespace quillmar

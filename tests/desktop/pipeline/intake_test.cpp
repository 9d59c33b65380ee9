// The chat line intake against a real state: duplicates, own lines, the overlay and stream
// decisions, what reaches the feed, and the match statistics.
#include "quillmar/desktop/pipeline/intake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quillmar/core/chat/speaker.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/state.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the two predicates ----

TEST(LineDedup, KeysMatchByEqualitySimilarityOrRecentTextAcrossSpeakers) {
    const auto now = Clock::now();
    struct Case {
        std::string entry;  // the recent entry's key
        std::chrono::milliseconds age;
        std::string key;  // the new line's key
        bool matches;
    };
    const std::string long_text = "pushmidnowplease";  // 16 key characters
    const Case cases[] = {
        {"bob\x01hi", 0ms, "bob\x01hi", true},                   // equal keys, however short
        {"bob\x01hi", 0ms, "bo\x01hi", false},                   // short keys match only when equal
        {"bob\x01pushmidnow", 30s, "bob\x01pushmidnoww", true},  // similar enough
        // Another speaker within 20 s (the whole keys are far apart).
        {"bartholomew\x01" + long_text, 19s, "zzyzxqwvkj\x01" + long_text, true},
        {"bartholomew\x01" + long_text, 20s, "zzyzxqwvkj\x01" + long_text, false},
        {"bob\x01gogogogo", 1s, "annabella\x01gogogogo", false},  // text key under 10 characters
    };
    for (const Case& c : cases) {
        const RecentLineEntry entry{c.entry, now - c.age};
        EXPECT_EQ(line_dedup_matches(entry, c.key, line_key_text(c.key), now), c.matches)
            << c.entry << " / " << c.key;
    }
}

TEST(SentReply, MatchesSameOrSimilarTextForNinetySeconds) {
    const auto now = Clock::now();
    struct Case {
        std::string reply;
        std::chrono::milliseconds age;
        std::string text_key;
        bool matches;
    };
    const Case cases[] = {
        {"gg", 80s, "gg", true},
        {"gg", 90s, "gg", false},
        {"wardsonbot", 10s, "wardsonbott", true},  // 0.8 similar or more
        {"abcd", 10s, "abce", false},              // under 5 characters: only equal texts
        {"wardsonbot", 10s, "pushtopnow", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(line_matches_sent_reply({c.reply, now - c.age}, c.text_key, now), c.matches)
            << c.reply << " / " << c.text_key;
}

TEST(LineKey, SpeakerAndTextKeysAroundTheSeparator) {
    const ChatLine line{.speaker = "[TAG] Bob", .text = "Push MID, now!"};
    EXPECT_EQ(line_key(line),
              name_match_key("[TAG] Bob") + "\x01" + text_match_key("Push MID, now!"));
    EXPECT_EQ(line_key_text(line_key(ChatLine{.text = "gg wp"})), "ggwp");
}

// ---- the intake ----

class IntakeTest : public ::testing::Test {
  protected:
    test::TempDir dir{"quillmar-intake"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    EventBus::Receiver events = state->events.subscribe();

    bool take(ChatLine line, GameId game = GameId::dota2) {
        return pipeline_process_line(*state, "log", game, std::move(line), Clock::now());
    }
    static ChatLine line(std::string speaker, std::string text) {
        return ChatLine{
            .channel = ChatChannel::all, .speaker = std::move(speaker), .text = text, .raw = text};
    }
    std::vector<FeedItem> feed() { return feed_list(*state); }
    // Moves every remembered line `by` into the past.
    void age_recent(std::chrono::milliseconds by) {
        for (auto& e : *state->recent_lines.lock()) e.at -= by;
    }
    std::vector<std::string> line_events() {
        std::vector<std::string> out;
        while (auto got = events.try_recv())
            if (const auto* e = std::get_if<AppEvent>(&*got);
                e && std::holds_alternative<event::Line>(*e))
                out.push_back(std::get<event::Line>(*e).item.text);
        return out;
    }
};

TEST_F(IntakeTest, AForeignLineIsStoredAnnouncedAndPutOnTheStreamPage) {
    state->config.lock()->user_lang = Lang::en;
    ASSERT_TRUE(take(line("Вася [RU]", "го рошан, у них нет байбека")));
    const auto items = feed();
    ASSERT_EQ(items.size(), 1u);
    const FeedItem& item = items[0];
    EXPECT_EQ(item.source, "log");
    EXPECT_EQ(item.speaker, "Вася");  // the display speaker has no tag
    EXPECT_EQ(item.lang, Lang::ru);
    EXPECT_FALSE(item.is_self);
    EXPECT_TRUE(item.overlay);
    EXPECT_GT(item.ts, 0);
    EXPECT_EQ(line_events(), std::vector<std::string>{"го рошан, у них нет байбека"});
    const auto stream = stream_recent_list(*state);
    ASSERT_EQ(stream.size(), 1u);
    EXPECT_EQ(stream[0].id, item.id);
    EXPECT_EQ(stream[0].kind, "incoming");
    EXPECT_EQ(stream[0].original, item.text);
    EXPECT_FALSE(stream[0].done);
    EXPECT_EQ(state->lang_tracker.lock()->last, Lang::ru);
}

TEST_F(IntakeTest, BlankLinesAreNeitherStoredNorRemembered) {
    EXPECT_FALSE(take(line("Bob", "   \t ")));
    EXPECT_TRUE(state->recent_lines.lock()->empty());
    EXPECT_TRUE(feed().empty());
}

TEST_F(IntakeTest, RepeatsWithinSixtySecondsAreDroppedAndOlderEntriesForgotten) {
    const ChatLine repeat = line("Bob", "где наш керри вообще");
    ASSERT_TRUE(take(repeat));
    age_recent(59s);
    EXPECT_FALSE(take(repeat));
    age_recent(2s);  // 61 s now
    EXPECT_TRUE(take(repeat));
    EXPECT_EQ(state->recent_lines.lock()->size(), 1u) << "the old entry is removed";
    // The same long text under another name within 20 s is the same line read again.
    EXPECT_FALSE(take(line("Bobby", "где наш керри вообще")));
    EXPECT_EQ(feed().size(), 2u);
}

TEST_F(IntakeTest, RepliesThePlayerSentCountAsOwnLinesForNinetySeconds) {
    const std::string text = "мы идем на рошана";
    state->sent_replies.lock()->push_back({text_match_key(text), Clock::now() - 80s});
    ASSERT_TRUE(take(line("Me", text)));
    EXPECT_TRUE(feed().back().is_self);
    EXPECT_TRUE(stream_recent_list(*state).empty()) << "own lines are not on the stream page";
    EXPECT_FALSE(state->lang_tracker.lock()->last) << "own lines do not teach the tracker";

    state->recent_lines.lock()->clear();
    state->sent_replies.lock()->front().at = Clock::now() - 95s;
    ASSERT_TRUE(take(line("Me", text)));
    EXPECT_FALSE(feed().back().is_self);
}

TEST_F(IntakeTest, TheConfiguredNameMarksOwnLinesWithTheOverlayFlagComputedAsUsual) {
    state->config.lock()->games[GameId::dota2].my_name = "Nightfall";
    ASSERT_TRUE(take(line("Nightfall", "gg")));  // a stock phrase in English, user reads zh
    const FeedItem item = feed().back();
    EXPECT_TRUE(item.is_self);
    ASSERT_TRUE(take(line("Nightfall", "你好 我们走吧")));  // already in the player's language
    EXPECT_TRUE(feed().back().is_self);
    EXPECT_FALSE(feed().back().overlay);
}

TEST_F(IntakeTest, OnlyTranslatedDropsLinesInThePlayersLanguageButRemembersThem) {
    {
        auto settings = state->config.lock();
        settings->user_lang = Lang::en;
        settings->stream.enabled = false;
    }
    EXPECT_FALSE(
        take(line("Bob", "I think we should all go together to the bottom lane right now")));
    EXPECT_TRUE(feed().empty());
    EXPECT_TRUE(line_events().empty());
    EXPECT_FALSE(
        take(line("Bob", "I think we should all go together to the bottom lane right now")));
    EXPECT_EQ(state->recent_lines.lock()->size(), 1u);

    // With every line shown, game-generated lines are stored too.
    state->config.lock()->overlay.only_translated = false;
    ChatLine wheel = line("Bob", "Well played!");
    wheel.chat_wheel = true;
    EXPECT_TRUE(take(wheel));
    EXPECT_TRUE(feed().back().overlay);
}

TEST_F(IntakeTest, AStreamLanguageOfItsOwnPutsEvenHiddenLinesOnTheStreamPage) {
    {
        auto settings = state->config.lock();
        settings->user_lang = Lang::en;
        settings->stream.lang = Lang::ru;
    }
    ASSERT_TRUE(
        take(line("Bob", "I think we should all go together to the bottom lane right now")));
    EXPECT_FALSE(feed().back().overlay);
    EXPECT_EQ(stream_recent_list(*state).size(), 1u);
}

// The assessment reads the stock phrases of the translator in effect, so an override of the
// data folder takes effect for both with the same rebuild. "zz" and "qz" are not words: only
// the phrase book makes them worth showing.
TEST_F(IntakeTest, StockPhrasesComeFromTheTranslatorInEffect) {
    {
        auto settings = state->config.lock();
        settings->user_lang = Lang::en;
        settings->stream.enabled = false;
    }
    EXPECT_TRUE(take(line("Bob", "zz")));   // a phrase of the built-in book
    EXPECT_FALSE(take(line("Bob", "qz")));  // none

    test::TempDir data{"quillmar-intake-data"};
    std::filesystem::create_directories(data.path() / "glossary");
    std::ofstream(data.path() / "glossary" / "phrases.json")
        << R"({"phrases":[{"keys":["qz"],"tr":{"en":"quiz"}}]})";
    const test::ScopedEnv override_dir("QUILLMAR_DATA_DIR", data.path().string());
    translator_rebuild(*state);
    EXPECT_TRUE(take(line("Ann", "qz")));
    EXPECT_FALSE(take(line("Ann", "zz")));  // the book in effect no longer has it
}

TEST_F(IntakeTest, TheFeedKeepsThreeHundredItems) {
    for (int i = 0; i < 301; ++i) {
        state->recent_lines.lock()->clear();  // similar texts are not duplicates here
        take(line("Bob", "сообщение номер " + std::to_string(i)));
    }
    const auto items = feed();
    ASSERT_EQ(items.size(), 300u);
    EXPECT_EQ(items.front().id, 2u);
}

// A line longer than a chat box holds is cut on a character boundary with "…" as its last
// character, and so is an over-long name; the duplicate test keeps only the newest lines.
TEST_F(IntakeTest, OverlongLinesAndNamesAreCutAndTheDuplicateListIsBounded) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "я";
    const std::string name(300, 'N');
    ASSERT_TRUE(take(line(name, text)));
    const FeedItem item = feed().back();
    EXPECT_EQ(text_char_count(item.text), kChatLineMaxChars);
    ASSERT_TRUE(item.text.ends_with("…"));
    EXPECT_TRUE(text.starts_with(item.text.substr(0, item.text.size() - std::string("…").size())));
    ASSERT_TRUE(item.speaker);
    EXPECT_LE(text_char_count(*item.speaker), kSpeakerMaxChars);
    EXPECT_TRUE(item.speaker->starts_with(std::string(kSpeakerMaxChars - 1, 'N')));
    EXPECT_EQ(stream_recent_list(*state).back().original, item.text);
    EXPECT_FALSE(take(line(name, text))) << "the same line again is a duplicate";

    std::mt19937 random(11);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (std::size_t i = 0; i < 2 * kRecentLinesMax; ++i) {
        std::string words;
        for (int c = 0; c < 24; ++c) words += static_cast<char>(letter(random));
        take(line("Bob", words));
    }
    EXPECT_EQ(state->recent_lines.lock()->size(), kRecentLinesMax);
}

TEST_F(IntakeTest, MatchResetForgetsColoursAndLanguagesButNotThePlayersLanguage) {
    state->speaker_colors.lock()->push_back({Rgb{1, 2, 3}, {{"Bob", 1}}});
    ASSERT_TRUE(take(line("Bob", "го рошан, у них нет байбека")));
    ASSERT_FALSE(state->lang_tracker.lock()->weights.empty());
    const Lang user = state->lang_tracker.lock()->user_lang;
    match_state_reset(*state);
    EXPECT_TRUE(state->speaker_colors.lock()->empty());
    const auto tracker = state->lang_tracker.lock();
    EXPECT_TRUE(tracker->weights.empty());
    EXPECT_TRUE(tracker->channel_langs.empty());
    EXPECT_FALSE(tracker->last);
    EXPECT_EQ(tracker->user_lang, user);
}

}  // namespace
}  // namespace quillmar::desktop

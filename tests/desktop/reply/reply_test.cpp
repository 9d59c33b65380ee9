// The reply language, the composer's context, the records of a reply and the checks of a
// send, against a real application state in a temp folder and a fake provider on
// 127.0.0.1. The paste into a game window is tested under X (reply_x11_test.cpp).
#include "quillmar/desktop/reply/reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "command_caller.hpp"
#include "fake_providers.hpp"
#include "quillmar/core/chat/text.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/state.hpp"
#include "scoped_env.hpp"

namespace quillmar::desktop {
namespace {

using quillmar::test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes what is already waiting in the receiver, without blocking, until try_recv comes back
// empty. Reading consumes: a second call returns only events sent since the first, which the
// counts in the tests below rely on.
std::vector<std::string> drain(EventBus::Receiver& rx) {
    std::vector<std::string> out;
    while (auto got = rx.try_recv())
        if (const auto* event = std::get_if<AppEvent>(&*got)) out.push_back(app_event_to_json(*event));
    return out;
}

// Works on the inherited state directly, so a test can put the settings and the language tracker
// into an exact condition without running any chat through the program.
class ReplyTest : public ::testing::Test, protected testing::CommandCaller {
  protected:
    // The config lock is a temporary that lives until the whole statement ends, so the change runs
    // with the lock held and must not lock the config itself.
    void settings(const std::function<void(AppConfig&)>& change) { change(*state->config.lock()); }
    // Mimics one detected chat line. The channel's language and the last language are replaced,
    // while the weight adds up, so the order of calls decides what counts as last.
    void seen(ChatChannel channel, Lang lang, float weight) {
        auto tracker = state->lang_tracker.lock();
        tracker->channel_langs[channel] = lang;
        tracker->last = lang;
        tracker->weights[lang] += weight;
    }
};

TEST_F(ReplyTest, TheReplyLanguageFollowsTheChatUnlessThePlayerFixedIt) {
    // Nothing seen: Russian for an English-speaking player, English for everyone else.
    settings([](AppConfig& c) { c.user_lang = Lang::en; });
    // No channel is a valid question too: nullopt falls back to the same default as a named
    // channel.
    EXPECT_EQ(reply_target_lang(*state, std::nullopt), Lang::ru);
    EXPECT_EQ(reply_target_lang(*state, ReplyChannel::team), Lang::ru);
    settings([](AppConfig& c) { c.user_lang = Lang::ru; });
    EXPECT_EQ(reply_target_lang(*state, ReplyChannel::all), Lang::en);

    // Team chat in German, then all chat in Spanish.
    seen(ChatChannel::team, Lang::de, 1.0f);
    // Being the second call, this makes es the last language seen, although de has the greater
    // weight, 1.0 against 0.5.
    seen(ChatChannel::all, Lang::es, 0.5f);
    EXPECT_EQ(reply_target_lang(*state, ReplyChannel::team), Lang::de);
    EXPECT_EQ(reply_target_lang(*state, ReplyChannel::all), Lang::es);
    EXPECT_EQ(reply_target_lang(*state, std::nullopt), Lang::es);

    // A chat not seen yet takes the language seen last; without one, the greatest weight,
    // of equal weights the first in language order.
    state->lang_tracker.lock()->channel_langs.erase(ChatChannel::team);
    // Team has lost its own entry. The answer is es and not de, which shows that the last language
    // is asked before the weights.
    EXPECT_EQ(reply_target_lang(*state, ReplyChannel::team), Lang::es);
    {
        // The block releases the tracker's lock before reply_target_lang has to read the same
        // tracker.
        auto tracker = state->lang_tracker.lock();
        tracker->channel_langs.clear();
        tracker->last.reset();
        // ko is written before fr at the same 0.7, so an answer of fr comes from the language
        // order and not from the order written here.
        tracker->weights = {{Lang::ko, 0.7f}, {Lang::fr, 0.7f}, {Lang::de, 0.2f}};
    }
    EXPECT_EQ(reply_target_lang(*state, ReplyChannel::all), Lang::fr);

    // The player's fixed reply language wins whatever was seen.
    settings([](AppConfig& c) { c.translation.outgoing_target = Lang::ko; });
    // The tracker still favours fr, so ko can only come from the fixed setting, with or without a
    // channel.
    for (auto channel : {std::optional(ReplyChannel::team), std::optional(ReplyChannel::all),
                         std::optional<ReplyChannel>()})
        EXPECT_EQ(reply_target_lang(*state, channel), Lang::ko);
}

TEST_F(ReplyTest, ComposerContextCommand) {
    settings([](AppConfig& c) {
        c.user_lang = Lang::ru;
        c.game = GameId::lol;
    });
    const testing::Answer fresh = call("composer_context");
    ASSERT_TRUE(fresh.ok) << fresh.text;
    // The text is compared whole, so the order of the keys matters as well. With nothing seen, all
    // three targets are en, the default for a player who does not use English.
    EXPECT_EQ(fresh.text,
              R"({"target":"en","target_team":"en","target_all":"en","user_lang":"ru",)"
              R"("langs":["en","zh","es"],"channel":"team","game":"lol","can_paste":false})");

    seen(ChatChannel::team, Lang::de, 1.0f);
    seen(ChatChannel::all, Lang::fr, 0.5f);
    settings([](AppConfig& c) {
        c.reply.default_channel = ReplyChannel::all;
        c.game = GameId::cs2;
    });
    // Each channel now has its own target, and the seen languages de and fr join the list behind
    // the three that were there from the start. Changing the game to cs2 turns can_paste to true.
    EXPECT_EQ(call("composer_context").text,
              R"({"target":"fr","target_team":"de","target_all":"fr","user_lang":"ru",)"
              R"("langs":["en","zh","es","de","fr"],"channel":"all","game":"cs2","can_paste":true})");
    settings([](AppConfig& c) { c.translation.outgoing_target = Lang::ko; });
    // ko was never seen in chat; it is in the list because it is the fixed reply language, and it
    // comes last.
    EXPECT_EQ(composer_context(*state).langs,
              (std::vector<Lang>{Lang::en, Lang::zh, Lang::es, Lang::de, Lang::fr, Lang::ko}));
}

// The composer page is tested against the golden answer of the page tests: the same state
// answers it natively.
TEST_F(ReplyTest, ComposerContextMatchesTheGoldenAnswerOfThePageTests) {
    std::ifstream file(std::string(QUILLMAR_FIXTURES_DIR) + "/pages/commands.json");
    const auto golden = nlohmann::json::parse(file).at("composer_context");
    settings([](AppConfig& c) { c.user_lang = Lang::en; });
    // These calls rebuild the state behind the stored answer. A change to the languages, or to the
    // order, which leaves ru as the last one seen, may need the fixture changed with it.
    seen(ChatChannel::all, Lang::es, 0.5f);
    seen(ChatChannel::team, Lang::ru, 1.0f);
    const testing::Answer answer = call("composer_context");
    ASSERT_TRUE(answer.ok) << answer.text;
    // Both sides are parsed, so key order and spacing do not count here, unlike in the test above.
    EXPECT_EQ(nlohmann::json::parse(answer.text), golden);
}

TEST_F(ReplyTest, ARecordedReplyReachesEveryListenerAndTheRecentListKeepsThirty) {
    settings([](AppConfig& c) {
        c.log_sessions = true;
        c.game = GameId::cs2;
    });
    // Both subscriptions come before the reply is recorded, so that its event and its stream item
    // are there to be read.
    auto events = state->events.subscribe();
    auto stream = state->stream_tx.subscribe();
    // Read before the call because the stream item is expected to take this very number.
    const std::uint64_t id = state->next_id.load();
    reply_record_outgoing(*state, "gg wp", "ГГ ВП", Lang::ru, ChatChannel::all, true);

    EXPECT_THAT(drain(events),
                ElementsAre(R"({"type":"outgoing","source":"gg wp","text":"ГГ ВП","target":"ru",)"
                            R"("channel":"all","sent":true})"));
    const auto item = stream.try_recv();
    ASSERT_TRUE(item);
    EXPECT_EQ(std::get<std::shared_ptr<const StreamUpdate>>(*item)->item,
              (StreamItem{.id = id, .kind = "outgoing", .channel = ChatChannel::all,
                          .speaker = "ME", .original = "gg wp", .text = "ГГ ВП", .done = true}));
    const auto files = std::vector(std::filesystem::directory_iterator(data.path() / "sessions"),
                                   std::filesystem::directory_iterator());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream file(files[0].path());
    std::string line;
    std::getline(file, line);
    // The log names things differently from the event: "source" is the kind of line, "text" the
    // player's original and "translation" what came out. Only the time varies, hence the pattern,
    // which must match the whole line.
    EXPECT_THAT(line, ::testing::MatchesRegex(
                          R"(\{"channel":"all","game":"cs2","source":"outgoing","target":"ru",)"
                          R"("text":"gg wp","translation":"ГГ ВП","ts":"[-0-9T:.]+\+00:00"\})"));

    // Without the player's own lines on the stream page: no stream item.
    settings([](AppConfig& c) { c.stream.include_outgoing = false; });
    // With the reply recorded above this makes 31, one more than the list keeps.
    for (int i = 0; i < 30; ++i)
        reply_record_outgoing(*state, "x", "reply " + std::to_string(i), Lang::en,
                              ChatChannel::unknown, false);
    EXPECT_FALSE(stream.try_recv());
    // Exactly 30, because the earlier drain already took the event of the first reply. The events
    // go out even with the stream item switched off.
    EXPECT_EQ(drain(events).size(), 30u);
    const auto replies = state->sent_replies.lock();
    ASSERT_EQ(replies->size(), 30u);
    // "gg wp" was the oldest and has dropped out, so the front is reply 0. Entries hold the match
    // key of the text, not the text as sent.
    EXPECT_EQ(replies->front().text, text_match_key("reply 0"));
    EXPECT_EQ(replies->back().text, text_match_key("reply 29"));
}

TEST_F(ReplyTest, NotifyShowsANoticeThenAToast) {
    auto events = state->events.subscribe();
    reply_notify(*state, "info", "Translating…");
    // The level appears only in the toast; the notice has the text and its ms value.
    EXPECT_THAT(drain(events),
                ElementsAre(R"({"type":"notice","text":"Translating…","ms":3000})",
                            R"({"type":"toast","level":"info","message":"Translating…"})"));
}

// The provider of every direction: an OpenAI-style service on 127.0.0.1.
class ReplySendTest : public ReplyTest {
  protected:
    // Declared first because base below needs the server's url. Members are destroyed in reverse,
    // so the variables are restored before the server goes.
    quillmar::test::FakeProviderServer server{quillmar::test::WireFormat::openai, "sk-test"};
    ScopedEnv provider{"QUILLMAR_PROVIDER", "gpt-6-luna"};
    ScopedEnv key{"OPENAI_API_KEY", "sk-test"};
    ScopedEnv base{"openai_base_url", server.url() + "/v1"};
    void SetUp() override {
        settings([](AppConfig& c) { c.user_lang = Lang::en; });
        // The inherited state exists before the variables above are set, so the translator is
        // built again once they and the user language are in place.
        translator_rebuild(*state);
    }
};

// A translation handed in by the caller is checked as well: a refusal in its place fails the
// command, with no event and no entry in the recent replies.
TEST_F(ReplySendTest, ASuppliedPreviewThatIsARefusalIsNotSentNorRecorded) {
    auto events = state->events.subscribe();
    const testing::Answer refused =
        call("composer_send", R"({"text":"you are bad","channel":"all","target":"ru",)"
                              R"("translated":"I'm sorry, but I can't translate that."})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, ui_error_text(*state, "backend.not_sent"));
    EXPECT_THAT(drain(events), IsEmpty());
    EXPECT_TRUE(state->sent_replies.lock()->empty());
    EXPECT_TRUE(server.http().requests().empty());  // the preview was not translated again
}

TEST_F(ReplySendTest, APreviewTranslatesIntoTheLanguageOfAnyChannel) {
    seen(ChatChannel::team, Lang::de, 1.0f);
    seen(ChatChannel::all, Lang::es, 1.0f);
    server.answer(quillmar::test::openai_stream({"hola", " a todos"}));
    // A null target leaves the choice to the tracker. No channel is given and es was seen last, so
    // es is used although de weighs the same. The two streamed pieces come back joined as one
    // text.
    const testing::Answer preview = call("composer_preview", R"({"text":"hi all","target":null})");
    ASSERT_TRUE(preview.ok) << preview.text;
    EXPECT_EQ(preview.text, R"({"text":"hola a todos","target":"es","suspect":null})");
    // An assertion and not an expectation, since the next line indexes the first request.
    ASSERT_EQ(server.http().requests().size(), 1u);
    EXPECT_THAT(server.http().requests()[0].body, ::testing::HasSubstr("hi all"));
}

TEST_F(ReplySendTest, APreviewOfOnlySpacesIsTranslatedAfresh) {
    server.answer(quillmar::test::openai_stream({"привет"}));
    auto events = state->events.subscribe();
    // No UI toolkit runs in this program, so the clipboard cannot be written: the send
    // fails after translating, and nothing is recorded.
    const testing::Answer sent =
        call("main_send", R"({"text":"hi","channel":"team","translated":"   "})");
    // The one request shows that the three spaces were treated as no translation at all and not
    // passed on as the reply.
    EXPECT_EQ(server.http().requests().size(), 1u);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.text, "clipboard unavailable: no display");
    EXPECT_THAT(drain(events), IsEmpty());
}

}  // namespace
}  // namespace quillmar::desktop

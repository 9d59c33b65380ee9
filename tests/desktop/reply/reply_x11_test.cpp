// Replies into a window that behaves like the game's chat, on an X server of the test's
// own: the typed reply pasted with the game's chat key, the clipboard given back, the
// translation left on the clipboard when the window is gone, the chat-box hotkey replacing
// the chat box's text, and the composer opened over the game and closed back onto it.
#include <X11/keysym.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <nlohmann/json.hpp>

#include "app_commands.hpp"
#include "fake_providers.hpp"
#include "game_chat_window.hpp"
#include "quillmar/desktop/controls/hotkeys.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/shell/clipboard.hpp"
#include "quillmar/win/window.hpp"
#include "scoped_env.hpp"
#include "window_x11_support.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using quillmar::test::GameChatState;
using quillmar::test::GameChatWindow;
using quillmar::test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new PrivateServers);

// The provider of every direction: an OpenAI-style service on 127.0.0.1.
struct FakeTranslation {
    explicit FakeTranslation(std::initializer_list<std::vector<std::string>> answers) {
        for (const auto& pieces : answers) server.answer(quillmar::test::openai_stream(pieces));
    }
    quillmar::test::FakeProviderServer server{quillmar::test::WireFormat::openai, "sk-test"};
    ScopedEnv provider{"QUILLMAR_PROVIDER", "gpt-6-luna"};
    ScopedEnv key{"OPENAI_API_KEY", "sk-test"};
    ScopedEnv base{"openai_base_url", server.url() + "/v1"};
};

std::vector<std::string> of_type(EventLog& events, std::string_view type) {
    std::vector<std::string> out;
    for (const auto& text : events.texts())
        if (text.starts_with(fmt::format(R"({{"type":"{}")", type))) out.push_back(text);
    return out;
}

bool clipboard_holds(const std::string& text) {
    return pump_until([&] { return clipboard_get_text() == text; }, 5s);
}

// The program starts on Dota 2 whatever the settings say; the game is chosen afterwards.
void choose_game(RunningApp& app, GameId game) {
    app.state().config.lock()->game = game;
}

constexpr const char* kEnglish = R"({"version":6,"ui_lang":"en","user_lang":"en"})";

TEST(TypedReply, MainSendOpensTheAllChatPastesAndSendsThenGivesTheClipboardBack) {
    FakeTranslation translation({{"привет", " всем"}});
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    choose_game(app, GameId::cs2);
    AppCommands commands(app);
    GameChatWindow game;
    game.own_clipboard("the player's own text");
    app.shell().focus("main");  // the game is behind: the send brings it forward
    pump_for(200ms);
    EventLog events(app.state());

    const Answer sent = commands.call("main_send", R"({"text":"hi all","channel":"all"})");
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.text, R"({"text":"привет всем","target":"ru","pasted":true})");
    EXPECT_EQ(app.state().reply_window.load(), static_cast<std::uint64_t>(game.handle()));

    // The all-chat key opened the chat and was not typed; the line went out with Enter.
    ASSERT_TRUE(game.wait_for([](const GameChatState& s) { return !s.sent.empty(); }));
    const GameChatState seen = game.state();
    EXPECT_THAT(seen.keys, ElementsAre("y", "ctrl+v", "Return"));
    EXPECT_EQ(seen.opened_by, "y");
    EXPECT_THAT(seen.sent, ElementsAre("привет всем"));
    EXPECT_FALSE(seen.input_open);
    EXPECT_TRUE(clipboard_holds("the player's own text"));

    EXPECT_THAT(of_type(events, "outgoing"),
                ElementsAre(R"({"type":"outgoing","source":"hi all","text":"привет всем",)"
                            R"("target":"ru","channel":"all","sent":true})"));
    EXPECT_THAT(of_type(events, "notice"), IsEmpty());
    const auto request = nlohmann::json::parse(translation.server.http().requests().at(0).body);
    EXPECT_THAT(request.dump(), ::testing::HasSubstr("hi all"));
}

TEST(TypedReply, AReplyWindowGoneBeforeThePasteLeavesTheTranslationOnTheClipboard) {
    FakeTranslation translation({{"привет"}});
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    choose_game(app, GameId::cs2);
    AppCommands commands(app);
    GameChatWindow witness({.title = "Notes", .class_name = "notes", .x = 900});
    witness.focus();
    {
        GameChatWindow game;
        app.state().reply_window = static_cast<std::uint64_t>(game.handle());
        game.destroy();
    }
    EventLog events(app.state());

    const Answer sent = commands.call("composer_send", R"({"text":"hi","channel":"team"})");
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.text, R"({"text":"привет","target":"ru","pasted":false})");
    EXPECT_TRUE(clipboard_holds("привет"));
    pump_for(300ms);
    EXPECT_THAT(witness.state().keys, IsEmpty());  // no key went anywhere

    const std::string copied = i18n_lookup(Lang::en, "backend.copied");
    EXPECT_THAT(of_type(events, "outgoing"),
                ElementsAre(R"({"type":"outgoing","source":"hi","text":"привет",)"
                            R"("target":"ru","channel":"team","sent":false})"));
    EXPECT_THAT(of_type(events, "notice"),
                ElementsAre(fmt::format(R"({{"type":"notice","text":"{}","ms":3000}})", copied)));
}

// The input bar with no window of the game: the reply waits on the clipboard all the same.
TEST(TypedReply, MainSendWithoutTheGameLeavesTheTranslationOnTheClipboard) {
    FakeTranslation translation({{"thanks"}});
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    choose_game(app, GameId::dota2);
    AppCommands commands(app);
    GameChatWindow cs2;  // a game, but not the configured one
    cs2.focus();
    app.state().reply_window = static_cast<std::uint64_t>(cs2.handle());

    const Answer sent =
        commands.call("main_send", R"({"text":"спасибо","channel":"all","target":"en"})");
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.text, R"({"text":"thanks","target":"en","pasted":false})");
    EXPECT_EQ(app.state().reply_window.load(), 0u);
    EXPECT_TRUE(clipboard_holds("thanks"));
    EXPECT_THAT(cs2.state().keys, IsEmpty());
}

TEST(ChatboxHotkey, ReplacesTheChatBoxTextWithTheTranslation) {
    FakeTranslation translation({{"привет"}});
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    choose_game(app, GameId::cs2);
    const auto state = app.state_handle();
    ASSERT_THAT(hotkeys_register(state, HotkeySettings{}), IsEmpty());
    GameChatWindow game;
    game.own_clipboard("the player's own text");
    game.open_input("hello");
    game.focus();
    EventLog events(app.state());

    for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Return}) x_key(k, true);
    for (KeySym k : {XK_Return, XK_Alt_L, XK_Control_L}) x_key(k, false);

    ASSERT_TRUE(pump_until([&] { return game.state().input == "привет"; }, 20s))
        << game.state().input;
    const GameChatState seen = game.state();
    EXPECT_TRUE(seen.input_open);  // Enter is pressed only with automatic Enter on
    EXPECT_THAT(seen.sent, IsEmpty());
    EXPECT_THAT(seen.keys, ElementsAre("ctrl+a", "ctrl+c", "ctrl+a", "ctrl+v"));
    EXPECT_TRUE(clipboard_holds("the player's own text"));
    ASSERT_TRUE(pump_until([&] { return !of_type(events, "outgoing").empty(); }, 5s));
    EXPECT_THAT(of_type(events, "outgoing"),
                ElementsAre(R"({"type":"outgoing","source":"hello","text":"привет",)"
                            R"("target":"ru","channel":"unknown","sent":false})"));

    // A chat box of spaces is an empty one: nothing to translate, the clipboard given back.
    game.open_input("   ");
    for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Return}) x_key(k, true);
    for (KeySym k : {XK_Return, XK_Alt_L, XK_Control_L}) x_key(k, false);
    const std::string empty = i18n_lookup(Lang::en, "backend.chatbox_empty");
    const std::string toast =
        fmt::format(R"({{"type":"toast","level":"error","message":"{}"}})", empty);
    ASSERT_TRUE(pump_until(
        [&] {
            const auto toasts = of_type(events, "toast");
            return !toasts.empty() && toasts.back() == toast;
        },
        10s));
    EXPECT_EQ(game.state().input, "   ");
    EXPECT_TRUE(clipboard_holds("the player's own text"));
    EXPECT_EQ(translation.server.http().requests().size(), 1u);
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

// League of Legends does not take typed input by default: the hotkey opens the composer,
// once however long it is held, and no key reaches the game.
TEST(ChatboxHotkey, WithoutAutomaticSendingAHeldPressOpensTheComposerOnce) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    choose_game(app, GameId::lol);
    const auto state = app.state_handle();
    ASSERT_THAT(hotkeys_register(state, HotkeySettings{}), IsEmpty());
    GameChatWindow game({.title = "League of Legends (TM) Client", .class_name = "lol"});
    game.focus();
    EventLog events(app.state());

    for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Return}) x_key(k, true);
    pump_for(1500ms);  // past the server's repeat delay
    for (KeySym k : {XK_Return, XK_Alt_L, XK_Control_L}) x_key(k, false);
    pump_for(300ms);

    EXPECT_THAT(of_type(events, "toast"),
                ElementsAre(R"({"type":"toast","level":"composer_open","message":""})"));
    EXPECT_TRUE(x_viewable(app.shell().native_handle("composer")));
    EXPECT_THAT(game.state().keys, IsEmpty());
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

TEST(Composer, TheHotkeyOverTheGameMakesItTheReplyWindowAndClosingGivesItTheFocusBack) {
    RunningApp app(kEnglish);
    ASSERT_TRUE(app.app);
    choose_game(app, GameId::cs2);
    AppCommands commands(app);
    const auto state = app.state_handle();
    ASSERT_THAT(hotkeys_register(state, HotkeySettings{}), IsEmpty());
    GameChatWindow game;
    game.focus();
    const auto game_window = static_cast<std::uint64_t>(game.handle());

    for (KeySym k : {XK_Control_L, XK_Alt_L, XK_c}) x_key(k, true);
    for (KeySym k : {XK_c, XK_Alt_L, XK_Control_L}) x_key(k, false);
    const std::uint64_t composer = [&] {
        pump_until([&] { return x_viewable(app.shell().native_handle("composer")); }, 5s);
        return app.shell().native_handle("composer");
    }();
    ASSERT_TRUE(x_viewable(composer));
    EXPECT_EQ(app.state().reply_window.load(), game_window);
    EXPECT_TRUE(pump_until(
        [&] { return static_cast<std::uint64_t>(win::foreground_window()) == composer; }, 5s));

    // Opened again from the program's own window: the game stays the reply window.
    app.shell().focus("main");
    pump_until([&] { return win::foreground_window() != static_cast<win::WindowHandle>(composer); },
               2s);
    ASSERT_TRUE(commands.call("composer_open").ok);
    pump_for(200ms);
    EXPECT_EQ(app.state().reply_window.load(), game_window);

    ASSERT_TRUE(commands.call("composer_close").ok);
    EXPECT_TRUE(pump_until([&] { return !x_viewable(composer); }, 5s));
    EXPECT_TRUE(pump_until(
        [&] { return static_cast<std::uint64_t>(win::foreground_window()) == game_window; }, 5s));
    EXPECT_THAT(game.state().keys, IsEmpty());
    hotkeys_register(state, HotkeySettings{"", "", "", "", ""});
}

}  // namespace
}  // namespace quillmar::desktop

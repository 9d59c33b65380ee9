// The command dispatcher against a real application state in a temp folder and the real
// runtime threads.
#include "quillmar/desktop/commands/commands.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "command_caller.hpp"
#include "fake_providers.hpp"
#include "quillmar/core/settings/settings.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/provider.hpp"
#include "quillmar/desktop/account/cloud.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/reply/reply.hpp"
#include "quillmar/desktop/state.hpp"
#include "reply_probe.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
using quillmar::test::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Answer;
using testing::ReplyProbe;

// Calls commands by name through a dispatcher over an application state kept in a temporary
// folder, and checks the answer's exact text together with the stored settings, the saved file,
// the feed and the events. JSON arguments go in, the command runs inline or on a runtime thread,
// and its reply comes back with a success flag, a text and the name of the answering thread. Tests
// arrange the shared state through its locks and subscribe to events before the command they
// watch. Those that start a pipeline or the stream server first lend the runtime's tasks to the
// state and take them back at the end.
class CommandsTest : public ::testing::Test, protected testing::CommandCaller {};

TEST(CommandTable, FiftyNineNamesWithTheirRunModes) {
    const auto names = command_names();
    ASSERT_EQ(names.size(), 59u);
    // Putting the names in a set drops repeats, so an equal count proves that no name is listed
    // twice, which the size check alone would miss.
    EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 59u);
    // The bounds are tight: \"logout\" has 6 characters and \"reset_overlay_position\" has 22. A
    // shorter or longer new name needs them widened.
    for (auto name : names) {
        EXPECT_GE(name.size(), 6u) << name;
        EXPECT_LE(name.size(), 22u) << name;
    }
    // Saving the settings and starting or stopping reading wait on the disk: never on the UI
    // thread either.
    const std::set<std::string_view> tasks = {
        "translate_text",     "main_send",     "composer_send",  "composer_preview",
        "account_methods",    "login_browser", "login_email_start", "login_email_verify",
        "account_me",         "account_cn_consent", "account_delete", "logout",
        "update_check",       "update_install", "export_diagnostics", "save_config",
        "start_pipeline",     "stop_pipeline", "reset_overlay_position"};
    // Storing a key may wait on a keyring prompt: never on the UI thread.
    const std::set<std::string_view> blocking = {"ocr_test", "snapshot", "set_api_key"};
    // A name in neither set is expected to run inline. With 19 task names and 3 blocking ones, at
    // least 37 of the 59 are inline, so a new command that waits on something has to be added to
    // one of the sets.
    for (auto name : names) {
        const RunMode expected = tasks.contains(name)      ? RunMode::task
                                 : blocking.contains(name) ? RunMode::blocking
                                                           : RunMode::inline_;
        EXPECT_EQ(command_run_mode(name), expected) << name;
    }
    // The lookup is case-sensitive, and an unknown name gives no mode at all instead of falling
    // back to inline.
    EXPECT_EQ(command_run_mode("get_Config"), std::nullopt);
}

// The page tests answer the pages from tests/fixtures/pages/commands.json; every command
// that answers natively today answers exactly that on a fresh state.
TEST_F(CommandsTest, AnswersMatchTheGoldenFilesOfThePageTests) {
    std::ifstream file(std::string(QUILLMAR_FIXTURES_DIR) + "/pages/commands.json");
    const auto golden = nlohmann::json::parse(file);
    for (const char* name :
         {"get_config", "get_feed", "get_metrics", "hotkey_status", "stream_url", "clear_feed",
          "reset_overlay_position", "stop_pipeline", "recording_status", "window_notices"}) {
        SCOPED_TRACE(name);
        const Answer answer = call(name);
        ASSERT_TRUE(answer.ok) << answer.text;
        // Parsed values are compared, not strings, so key order and spacing in the fixture do not
        // matter.
        EXPECT_EQ(nlohmann::json::parse(answer.text), golden.at(name));
    }
    // app_info differs only in the paths of the test's data folder.
    const Answer info = call("app_info");
    ASSERT_TRUE(info.ok) << info.text;
    auto expected = golden.at("app_info");
    auto actual = nlohmann::json::parse(info.text);
    EXPECT_EQ(actual["version"], expected["version"]);
    EXPECT_EQ(actual["stream_url"], expected["stream_url"]);
}

TEST_F(CommandsTest, UnknownNamesAreLeftToTheShell) {
    // Each name is a near miss: another case, a trailing space, nothing at all, or a known name
    // with more letters after it. Only a whole, exact match may be taken.
    for (const char* name : {"get_Config", "get_config ", "", "GET_CONFIG", "get_configuration"}) {
        ReplyProbe probe;
        CommandCall c{.name = name, .reply = probe.reply()};
        EXPECT_FALSE(dispatcher.invoke(c)) << name;
        // A declined call must leave its reply unanswered, because whoever handles the name next
        // still has to use it.
        EXPECT_TRUE(c.reply.pending()) << name;
    }
}

TEST_F(CommandsTest, InlineCommandsAnswerBeforeReturningOnTheCallingThread) {
    ReplyProbe probe;
    CommandCall c{.name = "get_config", .reply = probe.reply()};
    ASSERT_TRUE(dispatcher.invoke(c));
    // The probe is asked without waiting, so an answer can only be there if the command replied
    // before invoke returned.
    const auto answer = probe.answer();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->text, app_config_to_json(state->config.copy()));
    EXPECT_EQ(answer->thread, current_thread_name());
}

TEST_F(CommandsTest, ArgumentErrorsHaveTheExactTexts) {
    struct Case {
        std::string_view command;
        std::string_view args;
        std::string_view text;
    };
    // Every argument refusal names the key, the command and the reason. An array in place of the
    // object has no keys, so its argument counts as missing, while an explicit null is present and
    // fails on its type instead.
    const Case cases[] = {
        {"show_overlay", "{}",
         "invalid args `visible` for command `show_overlay`: command show_overlay missing "
         "required key visible"},
        {"show_overlay", "[true]",
         "invalid args `visible` for command `show_overlay`: command show_overlay missing "
         "required key visible"},
        {"show_overlay", R"({"visible":"yes"})",
         "invalid args `visible` for command `show_overlay`: invalid type: string \"yes\", "
         "expected a boolean"},
        {"show_overlay", R"({"visible":null})",
         "invalid args `visible` for command `show_overlay`: invalid type: null, expected a boolean"},
        {"save_config", "{}",
         "invalid args `config` for command `save_config`: command save_config missing required "
         "key config"},
        {"start_pipeline", R"({"game":"dota3"})",
         "invalid args `game` for command `start_pipeline`: unknown variant `dota3`, expected one "
         "of `dota2`, `cs2`, `lol`"},
        {"start_pipeline", R"({"game":"Dota2"})",
         "invalid args `game` for command `start_pipeline`: unknown variant `Dota2`, expected one "
         "of `dota2`, `cs2`, `lol`"},
        {"glossary_search", R"({"game":"cs2"})",
         "invalid args `query` for command `glossary_search`: command glossary_search missing "
         "required key query"},
        // Reading stops at the first argument that fails.
        {"glossary_search", R"({"game":1,"query":2})",
         "invalid args `game` for command `glossary_search`: invalid type: integer `1`, expected "
         "string or map"},
        {"ocr_test", R"({"game":"lol","roi":{"x":0.1}})",
         "invalid args `roi` for command `ocr_test`: missing field `y`"},
        {"main_send", R"({"text":"hi"})",
         "invalid args `channel` for command `main_send`: command main_send missing required key "
         "channel"},
        {"tray_menu_show", R"({"width":240,"height":"320"})",
         "state `AppHandle` is not registered for command `tray_menu_show`"},
        {"update_status", "{}", "state `Updates` is not registered for command `update_status`"},
    };
    // The tray_menu_show case also has a height of the wrong type, yet its answer names the
    // missing state: that is reported ahead of the bad argument.
    for (const auto& c : cases) {
        const Answer a = call(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << " " << c.args;
        EXPECT_EQ(a.text, c.text) << c.command << " " << c.args;
    }
    // The refused start changed nothing.
    EXPECT_EQ(state->config.read()->game, GameId::dota2);
}

TEST_F(CommandsTest, OptionalArgumentsMayBeMissingOrNull) {
    // Read alike: both get as far as the translation, which has no provider to reach here.
    const Answer missing = call("main_send", R"({"text":"hi","channel":"team"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_THAT(missing.text, Not(HasSubstr("invalid args")));
    // The channel differs from the first call on purpose. The failure text does not depend on it,
    // so equal texts still show that null and a missing key are read alike.
    EXPECT_EQ(call("main_send", R"({"text":"hi","translated":null,"target":null,"channel":"all"})").text,
              missing.text);
    // Optional does not mean unchecked: a target that is present must be a known language.
    EXPECT_THAT(call("main_send", R"({"text":"hi","target":"xx","channel":"all"})").text,
                StartsWith("invalid args `target` for command `main_send`: unknown variant `xx`"));
    // No League of Legends window is shown: the region was read, missing or null alike.
    const std::string no_window =
        ui_error_text(*state, "backend.window_not_found", {{"game", "League of Legends"}});
    EXPECT_EQ(call("ocr_test", R"({"game":"lol","roi":null})").text, no_window);
    EXPECT_EQ(call("ocr_test", R"({"game":"lol"})").text, no_window);
}

TEST_F(CommandsTest, TaskAndBlockingCommandsAnswerFromTheRuntime) {
    const std::tuple<const char*, const char*, std::string> cases[] = {
        {"translate_text", R"({"args":{}})",
         "invalid args `args` for command `translate_text`: missing field `text`"},
        {"set_api_key", R"({"name":"Openai","key":"k"})", "unknown key 'Openai'"},
    };
    for (const auto& [name, args, text] : cases) {
        ReplyProbe probe;
        CommandCall c{.name = name, .args = nlohmann::json::parse(args), .reply = probe.reply()};
        // True only means that the call was accepted. The answer comes later from another thread,
        // which is why the probe waits here.
        ASSERT_TRUE(dispatcher.invoke(c));
        const auto answer = probe.wait();
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(answer->text, text);
        // The cases cover one command of each mode, translate_text as a task and set_api_key as
        // blocking, and both have to answer from a runtime thread.
        EXPECT_THAT(answer->thread, StartsWith("quillmar-rt-")) << name;
    }
    // Argument errors of a task arrive the same way.
    const Answer bad = call("login_email_verify", R"({"email":"x"})");
    EXPECT_EQ(bad.text,
              "invalid args `code` for command `login_email_verify`: command login_email_verify "
              "missing required key code");
    EXPECT_THAT(bad.thread, StartsWith("quillmar-rt-"));
}

TEST_F(CommandsTest, CommandsWithoutTheirStateAreRefused) {
    // This dispatcher gets only the context and the runtime, so any command that looks up a
    // registered state finds none.
    Dispatcher bare{context, runtime};
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"get_config", "state `AppState` is not registered for command `get_config`"},
        {"account_me", "state `AppState` is not registered for command `account_me`"},
        {"tray_menu", "state `AppHandle` is not registered for command `tray_menu`"},
    };
    for (const auto& [name, text] : cases) {
        ReplyProbe probe;
        CommandCall c{.name = std::string(name), .reply = probe.reply()};
        // A known command without its state is still taken and answered with a refusal, unlike an
        // unknown name, for which invoke returns false.
        ASSERT_TRUE(bare.invoke(c));
        const auto answer = probe.wait();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->text, text);
    }
}

TEST_F(CommandsTest, AppInfoAndStreamAddress) {
    const std::string url = "http://127.0.0.1:17890/overlay";
    EXPECT_EQ(call("stream_url").text, "\"" + url + "\"");
    // An argument the command does not know is ignored, not refused.
    const Answer info = call("app_info", R"({"ignored":true})");
    EXPECT_TRUE(info.ok);
    // The paths are inserted as they are, so the comparison relies on a temporary folder whose
    // name needs no JSON escaping. Doubled braces are how the formatter writes a single one.
    EXPECT_EQ(info.text, fmt::format(R"({{"version":"0.1.3","config_path":"{}","data_dir":"{}","stream_url":"{}"}})",
                                     (data.path() / "config.json").string(), data.path().string(), url));

    // The address follows the port, whether or not the stream page is on.
    state->config.lock()->stream = StreamSettings{.enabled = false, .port = 18001};
    EXPECT_EQ(call("stream_url").text, "\"http://127.0.0.1:18001/overlay\"");
}

TEST_F(CommandsTest, FeedListingAndClearing) {
    EXPECT_EQ(call("get_feed").text, "[]");
    auto item = [&](std::string text) {
        // Ids are drawn from the state's counter, so the two lines below get 1 and 2. That is why
        // the id taken after clearing has to be 3.
        return FeedItem{.id = take_next_id(*state), .source = "demo", .text = std::move(text)};
    };
    feed_push(*state, item("first"));
    feed_push(*state, item("second"));
    const Answer listed = call("get_feed", R"({"x":1})");
    EXPECT_EQ(listed.text, json::to_json(feed_list(*state)));
    // The listing runs from the oldest line to the newest.
    EXPECT_LT(listed.text.find("first"), listed.text.find("second"));

    EXPECT_EQ(call("clear_feed").text, "null");
    EXPECT_EQ(call("get_feed").text, "[]");
    // Clearing keeps the id counter: the next line gets a higher id.
    EXPECT_EQ(take_next_id(*state), 3u);
}

TEST_F(CommandsTest, MetricsRightAfterStart) {
    // Without samples the count is 0, but the percentiles, mean and maximum are null, so an empty
    // series cannot be mistaken for one measured as zero.
    const std::string empty = R"({"count":0,"p50":null,"p95":null,"mean":null,"max":null})";
    EXPECT_EQ(call("get_metrics").text,
              fmt::format(R"({{"first_token":{0},"total":{0},"screen_to_done":{0},"ocr":{0},)"
                          R"("lines":0,"llm":0,"phrase":0,"cache":0,"skipped":0,"errors":0,"cost_usd":0.0,"dropped":0}})",
                          empty));
    // With a single sample of 7, both percentiles, the mean and the maximum are all that sample.
    metrics_ocr_sample(*state->metrics.lock(), 7);
    EXPECT_THAT(call("get_metrics").text,
                HasSubstr(R"("ocr":{"count":1,"p50":7,"p95":7,"mean":7,"max":7})"));
}

TEST_F(CommandsTest, ResetOverlayPositionSavesAndAnnounces) {
    {
        // The block ends the guard's life before the command runs. Held any longer, it would keep
        // the command waiting for the same settings.
        auto config = state->config.lock();
        config->overlay.x = 100;
        config->overlay.y = 200;
        config->overlay.width = 640;
    }
    auto events = state->events.subscribe();
    for (int round = 0; round < 2; ++round) {  // also when already unset
        EXPECT_EQ(call("reset_overlay_position").text, "null");
        const auto overlay = state->config.read()->overlay;
        EXPECT_FALSE(overlay.x);
        EXPECT_FALSE(overlay.y);
        // Only the position is reset. The width set above has to survive in memory and, as checked
        // below, in the file.
        EXPECT_EQ(overlay.width, 640u);
        // The receive does not wait, so the event must have been sent before the command answered.
        // One is expected in each round, even when the second has nothing left to reset.
        const auto event = events.try_recv();
        ASSERT_TRUE(event);
        ASSERT_TRUE(std::holds_alternative<AppEvent>(*event));
        EXPECT_EQ(app_event_type(std::get<AppEvent>(*event)), "config_changed");
    }
    std::ifstream file(data.path() / "config.json");
    std::stringstream text;
    text << file.rdbuf();
    // Reading the file back through the settings parser shows that the reset reached the disk and
    // not only the state in memory.
    const auto saved = app_config_from_json(text.str());
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->overlay.x);
    EXPECT_EQ(saved->overlay.width, 640u);
}

// The pipeline commands, with HOME in the temp folder so that no Steam folder is found.
TEST_F(CommandsTest, StartPipelineStoresTheGameThenStartsAndPushDemoFillsTheFeed) {
    // The variable is set for the length of this test and put back afterwards.
    test::ScopedEnv home{"HOME", data.path().string()};
    *state->task_executor.lock() = runtime.tasks();
    state->config.lock()->overlay.enabled = false;
    // One refusal below is compared with literal English text, so the interface language is fixed
    // here.
    state->config.lock()->ui_lang = Lang::en;
    auto events = state->events.subscribe();

    EXPECT_EQ(call("pipeline_status").text,
              R"({"running":false,"game":null,"window_found":false,"window_title":null,)"
              R"("sources":"","log_path":null,"ocr_engines":[],"message":null})");
    // Before the player has accepted the terms nothing is read, stored or announced.
    const auto refused = call("start_pipeline", R"({"game":"cs2"})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text,
              "\u2063Accept the Terms of Service and the Privacy Policy in the main window first");
    // Consent is checked before the requested game is stored: cs2 was asked for, and the state
    // still holds dota2.
    EXPECT_EQ(state->config.read()->game, GameId::dota2);
    EXPECT_FALSE(state->pipeline.lock()->has_value());
    EXPECT_FALSE(events.try_recv());

    state->config.lock()->consent = Consent{.version = 3, .accepted_at = "2026-12-01T10:00:00Z"};

    // No gateway and no key for the chosen provider: every line would fail, so nothing
    // starts and the player reads where translation is set up. The game is stored.
    const Answer no_provider = call("start_pipeline", R"({"game":"lol"})");
    EXPECT_FALSE(no_provider.ok);
    EXPECT_EQ(no_provider.text,
              ui_error_text(
                  *state, "backend.no_provider",
                  {{"where", settings_place_text(state_ui_lang(*state), "settings.translation")}}));
    EXPECT_FALSE(pipeline_status_snapshot(*state).running);
    // In contrast to the refusal for missing consent, this one comes after the game was stored, so
    // lol stays in the settings although nothing runs.
    EXPECT_EQ(state->config.read()->game, GameId::lol);
    // Empties the queue of what the failed start announced, so that the first event read after the
    // next start belongs to that start.
    while (events.try_recv()) {
    }
    // A provider that needs no key can translate.
    state->config.lock()->translation.incoming = "mock";
    // Writing to the settings directly does not reach the translator. The routes are handed over
    // by hand here, a step that save_config takes care of itself.
    translator_current(*state)->set_routes(routes_from_config(state->config.copy()));

    EXPECT_EQ(call("start_pipeline", R"({"game":"cs2"})").text, "null");
    EXPECT_EQ(state->config.read()->game, GameId::cs2);
    std::vector<std::string> sent;
    while (auto got = events.try_recv())
        if (const auto* e = std::get_if<AppEvent>(&*got)) sent.push_back(app_event_to_json(*e));
    // The running status may be followed by the reading thread's own reports.
    ASSERT_GE(sent.size(), 2u);
    // The order matters: the changed game is announced first, and only then the status of the
    // pipeline running for it.
    EXPECT_EQ(sent[0], R"({"type":"config_changed"})");
    for (std::size_t i = 1; i < sent.size(); ++i)
        EXPECT_THAT(sent[i], StartsWith(R"({"type":"status","status":{"running":true,"game":"cs2")"));
    EXPECT_THAT(call("pipeline_status").text, StartsWith(R"({"running":true,"game":"cs2")"));
    EXPECT_EQ(call("stop_pipeline").text, "null");

    // The demo of the configured game (cs2: three lines, 900 ms apart).
    EXPECT_EQ(call("push_demo").text, "null");
    // The demo lines arrive from other threads after the command has answered, so the feed is
    // polled. Their spacing adds up to about two seconds, well within the limit, and a demo that
    // stalls fails the size check below instead of hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (feed_list(*state).size() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const auto feed = nlohmann::json::parse(call("get_feed").text);
    ASSERT_EQ(feed.size(), 3u);
    EXPECT_EQ(feed[0]["text"], "раш б, флешки кидайте");
    EXPECT_EQ(feed[0]["source"], "demo");
    EXPECT_EQ(feed[2]["speaker"], "Lumeko");
    *state->task_executor.lock() = std::nullopt;
}

// The five commands that answer now no longer refuse as unavailable; those that need no
// state answer without one.
TEST_F(CommandsTest, WindowOcrSettingsAndTranslateCommandsAnswer) {
    Dispatcher bare{context, runtime};
    // What these commands find depends on the machine's windows and installed languages. The
    // checks therefore rule out two refusals and say nothing about success.
    for (const char* name : {"detect_game", "list_windows", "ocr_languages"}) {
        ReplyProbe probe;
        CommandCall c{.name = name, .reply = probe.reply()};
        ASSERT_TRUE(bare.invoke(c));
        const auto answer = probe.wait();
        ASSERT_TRUE(answer);
        EXPECT_THAT(answer->text, Not(HasSubstr("not available yet"))) << name;
        EXPECT_THAT(answer->text, Not(HasSubstr("is not registered"))) << name;
    }
    EXPECT_THAT(call("save_config", R"({"config":{}})").text, Not(HasSubstr("not available yet")));
    EXPECT_THAT(call("translate_text", R"({"args":{"text":"hi","target":"en"}})").text,
                Not(HasSubstr("not available yet")));
    // The reply and composer commands: the sends and the preview reach the translation.
    for (const auto& [name, args] : std::initializer_list<std::pair<const char*, const char*>>{
             {"main_send", R"({"text":"hi","channel":"all"})"},
             {"composer_send", R"({"text":"hi","channel":"team"})"},
             {"composer_preview", R"({"text":"hi"})"},
             {"composer_context", "{}"},
             {"composer_open", "{}"},
             {"composer_close", "{}"}})
        EXPECT_THAT(call(name, args).text, Not(HasSubstr("not available yet"))) << name;
}

// translate_text asks the provider on every call (the cache is bypassed) and leaves the
// feed, the events and the metrics alone; a failure rejects with the player's text naming
// the provider as the catalogue does, and while the mainland-China route waits for consent
// the gateway is not asked at all.
TEST_F(CommandsTest, TranslateTextReachesTheProviderEveryTimeAndTouchesNothingElse) {
    quillmar::test::FakeProviderServer provider(quillmar::test::WireFormat::openai, "");
    // Two answers are queued for two identical calls. If the second were served from a cache, the
    // provider would have counted one request instead of two.
    for (int i = 0; i < 2; ++i)
        provider.answer(quillmar::test::openai_stream({"Пушим", " башню"}, "stop",
                                                      {.prompt = 10, .completion = 2}));
    ProviderConfig local;
    local.id = "local";
    local.kind = ProviderKind::openai_compatible;
    local.model = "m";
    local.label = "Local model";
    local.base_url = provider.url() + "/v1";
    const auto no_keys = [](std::string_view) { return std::optional<std::string>{}; };
    *state->translator.lock() =
        translator_new({local}, Routes{"local", "local", "local", {}, std::nullopt}, no_keys);
    // The subscription and the copy of the metrics are taken before the first translation, so that
    // anything the command adds to either shows up afterwards.
    auto events = state->events.subscribe();
    const std::string metrics = call("get_metrics").text;

    const char* args = R"({"args":{"text":"push the tower now","target":"ru"}})";
    for (int i = 0; i < 2; ++i) {
        const Answer answer = call("translate_text", args);
        ASSERT_TRUE(answer.ok) << answer.text;
        // The provider streams the translation in two pieces, and the answer carries them joined,
        // with the space that began the second piece.
        EXPECT_THAT(answer.text, StartsWith(R"({"text":"Пушим башню","route":{"kind":"llm",)"
                                            R"("provider":"local","model":"m","fallback":false},)"));
        const auto value = nlohmann::json::parse(answer.text);
        EXPECT_EQ(value["usage"]["input_tokens"], 10);
        EXPECT_EQ(value["suspect"], nullptr);
    }
    EXPECT_EQ(provider.http().request_count(), 2u);
    EXPECT_EQ(call("get_feed").text, "[]");
    // The metrics are compared as whole text, so a change to any counter or timing would show.
    EXPECT_EQ(call("get_metrics").text, metrics);
    EXPECT_EQ(events.try_recv(), std::nullopt);

    const Answer failed = call("translate_text", args);  // nothing queued: 500
    EXPECT_FALSE(failed.ok);
    // The player's message names the provider by its label, \"Local model\", and not by its id,
    // \"local\".
    EXPECT_EQ(failed.text, "\u2063Local model ran into a problem. Try again shortly");

    quillmar::test::FakeHttpServer gateway;
    // The second translator has no providers of its own, only the default routes and a gateway, so
    // a request that got through would have to arrive at the fake server.
    auto cloud = translator_new({}, routes_default(), no_keys);
    cloud->set_gateway(gateway_client_new(gateway.url(), "tok", "0.1.0"));
    *state->translator.lock() = cloud;
    state->cn_consent_required = true;
    const Answer refused = call("translate_text", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text,
              cloud_error_to_ui(*state, ProviderError::cloud(
                                            CloudErrorKind::other("cn_consent_required"))));
    EXPECT_THAT(refused.text, StartsWith("\u2063"));
    // No request at all shows that the refusal is decided locally, before any text leaves the
    // program.
    EXPECT_EQ(gateway.request_count(), 0u);
}

// The reader of translate_text's argument, from text (where a key given twice is seen) and
// through the dispatcher (an already parsed value).
TEST(TranslateArgsForm, ObjectsArraysAndRefusals) {
    // An empty read marks a case that must be refused. The error then applies to both readers,
    // unless text_error gives a different one for reading from text.
    struct Case {
        std::string_view json;
        std::optional<TranslateArgs> read;
        std::string_view error;       // a part of the refusal
        std::string_view text_error;  // from text, when it differs
    };
    // The target may be a plain string or an object with the variant as its only key. Arrays are
    // read by position and may stop after the two required values, so two elements pass while one
    // is too short and six are too many.
    const Case cases[] = {
        {R"({"text":"gg","target":"en"})", TranslateArgs{"gg", Lang::en, {}, {}, {}}, ""},
        {R"({"target":{"ru":null},"text":"gg"})", TranslateArgs{"gg", Lang::ru, {}, {}, {}}, ""},
        {R"({"text":"gg","target":"en","direction":null,"game":null,"provider":null})",
         TranslateArgs{"gg", Lang::en, {}, {}, {}}, ""},
        {R"({"text":"gg","target":"de","direction":"trash_talk","game":"lol","provider":"mock"})",
         TranslateArgs{"gg", Lang::de, Direction::trash_talk, GameId::lol, "mock"}, ""},
        {R"({"text":"gg","target":"en","extra":[1,{"a":2}]})",
         TranslateArgs{"gg", Lang::en, {}, {}, {}}, ""},
        {R"(["gg","ko"])", TranslateArgs{"gg", Lang::ko, {}, {}, {}}, ""},
        {R"(["gg","ko",null,"cs2",null])", TranslateArgs{"gg", Lang::ko, {}, GameId::cs2, {}}, ""},
        {R"({"text":"gg","target":"EN"})", std::nullopt, "unknown variant `EN`"},
        {R"({"text":"gg","target":"en","direction":"trashtalk"})", std::nullopt,
         "unknown variant `trashtalk`"},
        {R"({"text":"gg","target":"en","target":"ru"})", std::nullopt, "duplicate field `target`"},
        {R"({"text":"gg"})", std::nullopt, "missing field `target`"},
        {R"({"target":"en"})", std::nullopt, "missing field `text`"},
        {R"({"text":null,"target":"en"})", std::nullopt, "invalid type: null, expected a string"},
        {R"(["gg"])", std::nullopt,
         "invalid length 1, expected struct TranslateArgs with 5 elements"},
        // Text is read as it streams: the seventh value is text left over.
        {R"(["gg","en",null,null,null,null])", std::nullopt,
         "invalid length 6, expected fewer elements in array", "trailing characters"},
        {R"("gg")", std::nullopt, "expected struct TranslateArgs"},
        {R"(7)", std::nullopt, "expected struct TranslateArgs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Read straight from text, the input still has both copies of a repeated key. The parsed
        // value used further down has kept only one of them.
        const auto from_text = json::from_json<TranslateArgs>(c.json);
        if (c.read) {
            ASSERT_TRUE(from_text) << from_text.error().text();
            EXPECT_EQ(*from_text, *c.read);
        } else {
            ASSERT_FALSE(from_text);
            EXPECT_THAT(from_text.error().text(),
                        HasSubstr(c.text_error.empty() ? c.error : c.text_error));
        }
        // A parsed value cannot hold a key twice; every other case reads the same.
        if (c.error.starts_with("duplicate")) continue;
        const auto from_value = json::from_value<TranslateArgs>(nlohmann::json::parse(c.json));
        // Both readers must agree on whether the input is accepted before the value or the error
        // is looked at.
        ASSERT_EQ(from_value.has_value(), c.read.has_value());
        if (c.read)
            EXPECT_EQ(*from_value, *c.read);
        else
            EXPECT_THAT(from_value.error().text(), HasSubstr(c.error));
    }
}

TEST_F(CommandsTest, TranslateTextRefusesUnreadableArgumentsBeforeTranslating) {
    EXPECT_EQ(call("translate_text", R"({"args":{"text":"gg"}})").text,
              "invalid args `args` for command `translate_text`: missing field `target`");
    // The array form reaches the command too, so its refusal carries the same prefix with the
    // command and the argument name.
    EXPECT_EQ(call("translate_text", R"({"args":["gg"]})").text,
              "invalid args `args` for command `translate_text`: invalid length 1, expected "
              "struct TranslateArgs with 5 elements");
    EXPECT_EQ(call("translate_text", "{}").text,
              "invalid args `args` for command `translate_text`: command translate_text missing "
              "required key args");
}

TEST(TranslateTextRequest, NoCacheIntensityTwoAndTheSettingsDefaults) {
    AppConfig settings = app_config_default();
    settings.game = GameId::cs2;
    settings.user_lang = Lang::pl;
    // Only the text and the target are given. The game and the player's language then come from
    // the settings, and the direction falls back to incoming.
    const TranslateRequest plain =
        translate_text_request(TranslateArgs{"gg wp", Lang::ru, {}, {}, {}}, settings);
    EXPECT_EQ(plain, (TranslateRequest{.text = "gg wp",
                                       .context = {},
                                       .speaker = std::nullopt,
                                       .provider = std::nullopt,
                                       .no_cache = true,
                                       .direction = Direction::incoming,
                                       .game = GameId::cs2,
                                       .channel = std::nullopt,
                                       .target = Lang::ru,
                                       .user_lang = Lang::pl,
                                       .intensity = 2}));
    // Explicit arguments win over the settings: lol replaces the cs2 set above. The intensity of 2
    // and the bypassed cache stay as they are, whatever the caller chose.
    const TranslateRequest chosen = translate_text_request(
        TranslateArgs{"ez", Lang::en, Direction::trash_talk, GameId::lol, "mock"}, settings);
    EXPECT_EQ(chosen.direction, Direction::trash_talk);
    EXPECT_EQ(chosen.intensity, 2);
    EXPECT_EQ(chosen.game, GameId::lol);
    EXPECT_EQ(chosen.provider, "mock");
    EXPECT_TRUE(chosen.no_cache);
}

TEST(ReplyForms, CompactWithEveryMember) {
    EXPECT_EQ(reply_send_result_to_json({"привет", Lang::ru, true}),
              R"({"text":"привет","target":"ru","pasted":true})");
    // A missing suspect is written as null and not left out, so a reader finds the same keys in
    // every preview.
    EXPECT_EQ(reply_preview_to_json({"hola", Lang::es, std::nullopt}),
              R"({"text":"hola","target":"es","suspect":null})");
    EXPECT_EQ(reply_preview_to_json({"x", Lang::zh_tw, "echo"}),
              R"({"text":"x","target":"zh-tw","suspect":"echo"})");
}

// ---- save_config ----

class SaveConfigTest : public CommandsTest {
  protected:
    // Removes the variable for each test. As the routes test below shows, it overrides the
    // providers in the settings, so a value from the developer's shell would change the results.
    ScopedEnv provider_{"QUILLMAR_PROVIDER", std::nullopt};
};

TEST_F(SaveConfigTest, StoresWithTheOverlayGeometryKeptAndVersionSix) {
    {
        // The geometry is put in place directly, and the guard is gone again before the command
        // needs the settings.
        auto config = state->config.lock();
        config->overlay.x = 10;
        config->overlay.y = 20;
        config->overlay.width = 600;
        config->overlay.height = 300;
    }
    auto rx = state->events.subscribe();
    // The request carries another position and size next to a new font size and opacity. Only the
    // last two may be taken: x stays 10 although -5 was sent, and the width stays 600 although 1
    // was sent.
    const Answer saved = call(
        "save_config",
        R"({"config":{"version":3,"user_lang":"de","overlay":{"x":-5,"y":null,"width":1,"height":2,"font_size":22,"opacity":0.5}}})");
    ASSERT_TRUE(saved.ok) << saved.text;
    const AppConfig stored = state->config.copy();
    EXPECT_EQ(stored.version, 6u);
    EXPECT_EQ(stored.user_lang, Lang::de);
    EXPECT_EQ(stored.overlay.x, 10);
    EXPECT_EQ(stored.overlay.y, 20);
    EXPECT_EQ(stored.overlay.width, 600u);
    EXPECT_EQ(stored.overlay.height, 300u);
    EXPECT_EQ(stored.overlay.font_size, 22u);
    // One half has an exact binary form, so comparing the floats for equality is reliable here.
    EXPECT_EQ(stored.overlay.opacity, 0.5f);
    // The answer is the configuration as stored, not as sent, so the caller learns which of its
    // values were replaced.
    EXPECT_EQ(saved.text, app_config_to_json(stored));
    EXPECT_EQ(saved_file(), app_config_to_json_pretty(stored));
    EXPECT_THAT(events_of(rx), ElementsAre(R"({"type":"config_changed"})"));

    // A missing version reads as 0 and is stored as 6; saving the same again still saves
    // and announces.
    std::filesystem::remove(data.path() / "config.json");
    EXPECT_TRUE(call("save_config", R"({"config":{"user_lang":"de"}})").ok);
    EXPECT_EQ(state->config.read()->version, 6u);
    // The file was deleted just before, so content here can only come from the second save.
    EXPECT_FALSE(saved_file().empty());
    EXPECT_THAT(events_of(rx), ElementsAre(R"({"type":"config_changed"})"));
}

// Texts longer than a page lets the player type, or than any the program writes, are cut
// before they are stored, as a file's are: neither the file nor the stream page's settings
// ever carry more.
TEST_F(SaveConfigTest, LongFreeTextsAreCutBeforeTheyAreStored) {
    // Both texts go in far longer than allowed, and the expected results are built from the limit
    // constants, so changing a limit does not break the test.
    const Answer saved = call("save_config", with([](AppConfig& c) {
                                  c.stream.brand_text = std::string(5000, 'b');
                                  c.games[GameId::dota2].my_name = std::string(100, 'n');
                              }));
    ASSERT_TRUE(saved.ok) << saved.text;
    const AppConfig stored = state->config.copy();
    EXPECT_EQ(stored.stream.brand_text, std::string(kConfigBrandMaxChars, 'b'));
    EXPECT_EQ(stored.games.at(GameId::dota2).my_name, std::string(kConfigNameMaxChars, 'n'));
    // The answer and the file are compared with the stored settings as well, so the uncut text
    // cannot survive in either of them.
    EXPECT_EQ(saved.text, app_config_to_json(stored));
    EXPECT_EQ(saved_file(), app_config_to_json_pretty(stored));
}

TEST_F(SaveConfigTest, RoutesChangeInPlaceUnlessAProviderOverridesThem) {
    // Keeping this pointer also keeps the translator alive. A replacement could therefore never
    // get the same address, which makes the equality checks below meaningful.
    const std::shared_ptr<Translator> before = translator_current(*state);
    ASSERT_TRUE(
        call("save_config", with([](AppConfig& c) { c.translation.incoming = "deepl"; })).ok);
    EXPECT_EQ(translator_current(*state), before);  // the same translator, cache and all
    EXPECT_EQ(before->routes().incoming, "deepl");
    EXPECT_EQ(before->routes(), routes_from_config(state->config.copy()));

    // Set after the fixture removed the variable and destroyed before the fixture's own guard, so
    // the two restore it in the right order.
    ScopedEnv provider("QUILLMAR_PROVIDER", "mock");
    // Building the routes again with the variable set turns incoming into mock. This is the state
    // that the next save has to leave alone.
    before->set_routes(routes_from_config(state->config.copy()));
    const Routes overridden = before->routes();
    EXPECT_EQ(overridden.incoming, "mock");
    ASSERT_TRUE(call("save_config", with([](AppConfig& c) {
                         c.translation.incoming = "gpt-6-luna-fast";
                         c.translation.outgoing = "deepl";
                     }))
                    .ok);
    EXPECT_EQ(translator_current(*state), before);
    // The saved providers are stored but not applied: as long as the variable names a provider,
    // the translator's routes do not move.
    EXPECT_EQ(before->routes(), overridden);
}

// A combo the hotkeys cannot read, or one another action has, is refused with the reason
// the hotkey page shows, and nothing is stored; one that came from the file earlier does
// not block other changes.
TEST_F(SaveConfigTest, AnUnreadableOrTakenHotkeyIsRefusedAndNothingIsStored) {
    // A language other than English shows that the reasons follow the interface language of the
    // state.
    state->config.lock()->ui_lang = Lang::de;
    const AppConfig before = state->config.copy();
    auto rx = state->events.subscribe();
    const auto invalid = [](const char* combo) {
        return i18n_lookup(Lang::de, "backend.hotkey_invalid", {{"combo", combo}});
    };
    const std::string toggle = i18n_lookup(Lang::de, "hotkeys.toggle_overlay");
    // The combos fail for different reasons: no known key, no key after the modifiers, a repeated
    // modifier, and an unknown key behind a valid one. The last is readable but taken: alt+ctrl+o
    // equals the toggle's ctrl+alt+o, so combos are compared by meaning and not by spelling, while
    // the message quotes the one entered.
    const std::pair<const char*, std::string> cases[] = {
        {"banana", invalid("banana")},
        {"ctrl+alt+", invalid("ctrl+alt+")},
        {"ctrl+ctrl+c", invalid("ctrl+ctrl+c")},
        {"alt+banana", invalid("alt+banana")},
        {"alt+ctrl+o",
         i18n_lookup(Lang::de, "hotkeys.taken", {{"action", toggle}, {"combo", "alt+ctrl+o"}})},
    };
    for (const auto& [combo, reason] : cases) {
        const Answer refused =
            call("save_config", with([&](AppConfig& c) { c.hotkeys.composer = combo; }));
        EXPECT_FALSE(refused.ok) << combo;
        EXPECT_EQ(refused.text, "\u2063" + reason);
    }
    // The whole configuration is compared, so a refused save may not leave even a part of itself
    // behind.
    EXPECT_EQ(state->config.copy(), before);
    EXPECT_THAT(events_of(rx), IsEmpty());

    // Writing to the state directly skips the check, as a value loaded from the file would. The
    // save that follows carries this combo along unchanged and must still go through.
    state->config.lock()->hotkeys.mark = "nonsense";
    EXPECT_TRUE(call("save_config", with([](AppConfig& c) { c.overlay.font_size = 20; })).ok);
    EXPECT_EQ(state->config.read()->hotkeys.mark, "nonsense");
}

TEST_F(SaveConfigTest, TheTrackerTakesTheNewPlayerLanguage) {
    // Gives the tracker something to lose: if saving replaced it with a new one, this language
    // would be gone.
    state->lang_tracker.lock()->last = Lang::ko;
    ASSERT_TRUE(call("save_config", with([](AppConfig& c) { c.user_lang = Lang::ru; })).ok);
    const auto tracker = state->lang_tracker.lock();
    EXPECT_EQ(tracker->user_lang, Lang::ru);
    EXPECT_EQ(tracker->last, Lang::ko);  // the rest stays
}

// Switching recording restarts a running pipeline for its game; nothing else does, and
// nothing restarts when no pipeline runs. HOME is the temp folder so that no Steam folder
// is found.
TEST_F(SaveConfigTest, RecordingSwitchRestartsARunningPipeline) {
    test::ScopedEnv home{"HOME", data.path().string()};
    // Offline translation: a start's check of the translation route has nothing to report.
    ScopedEnv mock{"QUILLMAR_PROVIDER", "mock"};
    *state->translator.lock() = translator_from_config(state->config.copy(), env_key_lookup);
    *state->task_executor.lock() = runtime.tasks();
    state->config.lock()->overlay.enabled = false;
    auto rx = state->events.subscribe();
    // No pipeline runs yet, so the switch gives a single event and starts nothing. It also decides
    // that the pipeline started next will record.
    ASSERT_TRUE(call("save_config", with([](AppConfig& c) { c.record = !c.record; })).ok);
    EXPECT_THAT(events_of(rx), ElementsAre(R"({"type":"config_changed"})"));
    EXPECT_FALSE(pipeline_status_snapshot(*state).running);

    ASSERT_TRUE(pipeline_start(*state, GameId::cs2));
    // The token is a copy that shares the stop state, so it can still be asked after the restart
    // has destroyed the pipeline it came from.
    const std::stop_token first_stop = state->pipeline.lock()->value().stop.get_token();
    // Throws away the events of the start, so that the next check sees only what the save caused.
    events_of(rx);
    ASSERT_TRUE(call("save_config", with([](AppConfig& c) { c.game = GameId::lol; })).ok);
    // The running pipeline's reading thread reports its own statuses meanwhile.
    std::vector<std::string> others;
    // Status events come from the reading thread at times the test does not control. They are
    // filtered out and the rest is compared exactly.
    for (std::string& event : events_of(rx))
        if (!event.starts_with(R"({"type":"status")")) others.push_back(std::move(event));
    EXPECT_THAT(others, ElementsAre(R"({"type":"config_changed"})"));
    EXPECT_FALSE(first_stop.stop_requested());

    // The second switch turns recording off again, so the old pipeline has a recording to finish
    // and its successor has none to begin.
    ASSERT_TRUE(call("save_config", with([](AppConfig& c) { c.record = !c.record; })).ok);
    EXPECT_TRUE(first_stop.stop_requested());  // the old one ended
    const PipelineStatus now = pipeline_status_snapshot(*state);
    EXPECT_TRUE(now.running);
    EXPECT_EQ(now.game, GameId::cs2);  // the game it was started for, not the saved one
    // The pipeline that recorded saved its recording; the new one records nothing.
    std::vector<std::string> toasts;
    // Only toasts are kept: the restart also sends status and settings events, whose number is not
    // fixed.
    for (std::string& event : events_of(rx))
        if (event.starts_with(R"({"type":"toast")")) toasts.push_back(std::move(event));
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_THAT(toasts[0], StartsWith(R"({"type":"toast","level":"ok")"));
    EXPECT_FALSE(*state->recorder.lock());
    ASSERT_TRUE(state->last_recording.copy());
    // The path outlives the recorder, and the summary in that folder shows that the recording was
    // completed and not just dropped.
    EXPECT_TRUE(std::filesystem::exists(*state->last_recording.copy() / "summary.json"));
    // The pipeline is stopped while the state still has the executor it was started with; only
    // then is that taken away.
    pipeline_stop(*state);
    *state->task_executor.lock() = std::nullopt;
}

// Tries a TCP connection to the loopback address and reports whether something accepted it. The
// descriptor is closed either way, so repeated polling does not use up descriptors. If no socket
// can be made, connecting fails as well and the port counts as closed.
bool port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

// Polls up to 300 times with pauses of 10 ms, so it gives up after about three seconds plus the
// time the checks themselves take. A condition that already holds returns without sleeping, and
// one last check follows the final pause.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// A free loopback port now.
std::uint16_t free_port() {
    // The port in the address stays zero, which lets the system choose an unused one at bind. The
    // chosen number is then read back from the socket.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The length goes in as the size of the buffer and comes back as the size written, so it needs
    // a variable of its own.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The number arrives in network byte order and is converted for the caller. The socket is
    // already closed at this point, which leaves the port free for the server under test to bind.
    return ntohs(addr.sin_port);
}

TEST_F(SaveConfigTest, StreamChangesRestartTheStreamServer) {
    *state->task_executor.lock() = runtime.tasks();
    const std::uint16_t first = free_port();
    ASSERT_TRUE(call("save_config", with([&](AppConfig& c) {
                         c.stream.enabled = true;
                         c.stream.port = first;
                     }))
                    .ok);
    // The save can answer before the server is listening, so the port is polled instead of tried
    // once.
    EXPECT_TRUE(wait_for([&] { return port_open(first); }));

    // The page's look and texts are read at each request: the server serving goes on.
    auto rx = state->events.subscribe();
    ASSERT_TRUE(call("save_config", with([&](AppConfig& c) {
                         c.stream.brand_text = "new badge";
                         c.stream.font_size = 40;
                         c.stream.show_original = !c.stream.show_original;
                         c.stream.lang = Lang::de;
                     }))
                    .ok);
    EXPECT_THAT(events_of(rx), ElementsAre(R"({"type":"config_changed"})"));

    const std::uint16_t second = free_port();
    ASSERT_TRUE(call("save_config", with([&](AppConfig& c) { c.stream.port = second; })).ok);
    // Both halves are needed: the new port must accept connections and the old one must have
    // stopped, or two servers would be left running.
    EXPECT_TRUE(wait_for([&] { return port_open(second) && !port_open(first); }));

    ASSERT_TRUE(call("save_config", with([&](AppConfig& c) { c.stream.enabled = false; })).ok);
    // Turning the page off has to close the port for good, without another change of settings.
    EXPECT_TRUE(wait_for([&] { return !port_open(second); }));
    *state->task_executor.lock() = std::nullopt;
}

}  // namespace
}  // namespace quillmar::desktop

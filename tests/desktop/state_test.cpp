#include "quillmar/desktop/state.hpp"

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "enum_print.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/config.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/session_log.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> tree(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path());
    return out;
}

TEST(AppStateNew, WithoutSettingsFileStartsFromDefaultsAndWritesNothing) {
    test::TempDir dir("quillmar-state");
    const auto state = app_state_new(nullptr, dir.path());

    EXPECT_EQ(state->config_path, dir.path() / "config.json");
    EXPECT_EQ(state->data_dir, dir.path());
    EXPECT_EQ(*state->config.read(), app_config_default());
    const auto& t = app_config_default().translation;
    EXPECT_EQ(translator_current(*state)->routes(),
              (Routes{t.incoming, t.outgoing, t.trashtalk, {}, t.fallback}));
    EXPECT_EQ(state->lang_tracker.lock()->user_lang, app_config_default().user_lang);
    EXPECT_EQ(*state->screen_phase.lock(), ScreenPhase::playing);
    EXPECT_TRUE(feed_list(*state).empty());
    EXPECT_TRUE(stream_recent_list(*state).empty());
    EXPECT_FALSE(state->pipeline.lock()->has_value());
    EXPECT_FALSE(state->session_log.lock()->is_open());
    EXPECT_EQ(state->next_id.load(), 1u);
    EXPECT_EQ(state->events.receiver_count(), 0u);
    EXPECT_EQ(state->stream_tx.receiver_count(), 0u);
    EXPECT_TRUE(tree(dir.path()).empty());
}

TEST(AppStateNew, BuildsTrackerAndTranslatorFromTheStoredSettings) {
    test::TempDir dir("quillmar-state");
    AppConfig stored = app_config_default();
    stored.user_lang = Lang::ru;
    stored.translation.incoming = "deepseek-flash";
    stored.translation.fallback.reset();
    ASSERT_TRUE(config_save(stored, dir.path() / "config.json"));

    const auto state = app_state_new(nullptr, dir.path());
    EXPECT_EQ(state->config.read()->user_lang, Lang::ru);
    EXPECT_EQ(state->lang_tracker.lock()->user_lang, Lang::ru);
    EXPECT_EQ(translator_current(*state)->routes().incoming, "deepseek-flash");
    EXPECT_EQ(translator_current(*state)->routes().fallback, std::nullopt);
}

// Settings that could not be used are gone for this run: the first window tells the player
// once where the old file is, in every language (a reset leaves no language chosen: the
// welcome screen shows the desktop's and follows the one the player picks).
TEST(AppStateNew, SettingsThatCouldNotBeReadAreToldOnceWhereTheOldFileIs) {
    const test::ScopedEnv env[] = {{"LANGUAGE", std::nullopt},
                                   {"LC_ALL", std::nullopt},
                                   {"LC_MESSAGES", std::nullopt},
                                   {"LANG", "ru_RU.UTF-8"}};
    test::TempDir dir("quillmar-state");
    const fs::path file = dir.path() / "config.json";
    const std::string folder = dir.path().string();
    const struct {
        std::string name;
        std::function<void()> make;
        std::function<std::string(Lang)> told;
    } cases[] = {
        {"no file: a first start", [] {}, {}},
        {"valid", [&] { ASSERT_TRUE(config_save(app_config_default(), file)); }, {}},
        {"not a settings record",
         [&] { std::ofstream(file) << R"({"stream":{"port":70000}})"; },
         [&](Lang lang) {
             return i18n_lookup(lang, "notice.config_reset",
                                {{"file", "config.json.bad"}, {"folder", folder}});
         }},
        {"too large to read: kept aside all the same",
         [&] {
             std::ofstream(file) << R"({"stream":{"brand_text":")"
                                 << std::string(kConfigFileMaxBytes, 'q') << R"("}})";
         },
         [&](Lang lang) {
             return i18n_lookup(lang, "notice.config_reset",
                                {{"file", "config.json.bad"}, {"folder", folder}});
         }},
        {"cannot be read: no copy to speak of",
         [&] { fs::create_directory(file); },
         [&](Lang lang) {
             return i18n_lookup(lang, "notice.config_unreadable", {{"path", file.string()}});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(file);
        fs::remove_all(dir.path() / "config.json.bad");
        c.make();
        const auto state = app_state_new(nullptr, dir.path());
        EXPECT_EQ(state->config_reset.has_value(), static_cast<bool>(c.told));
        const auto notices = window_notices_take(*state);
        if (c.told) {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0].size(), enum_values<Lang>().size());
            for (const Lang lang : enum_values<Lang>())
                EXPECT_EQ(notices[0].at(std::string(enum_word(lang))), c.told(lang));
            EXPECT_NE(notices[0].at("ru"), notices[0].at("en"));
        } else {
            EXPECT_THAT(notices, ::testing::IsEmpty());
        }
        EXPECT_THAT(window_notices_take(*state), ::testing::IsEmpty()) << "told once";
    }
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.bad")) << "nothing to copy at the last";
}

// A notice added while the program runs is announced, so that a page already showing takes
// it; the page takes each text once, oldest first.
TEST(AppStateNotices, AddedOnesAreAnnouncedAndTakenOnceInOrder) {
    test::TempDir dir("quillmar-state");
    const auto state = app_state_new(nullptr, dir.path());
    auto events = state->events.subscribe();
    for (const std::string text : {"first", "second"})
        window_notice_add(*state, [&](Lang lang) { return text + " " + std::string(enum_word(lang)); });
    int announced = 0;
    while (auto got = events.try_recv())
        if (const auto* e = std::get_if<AppEvent>(&*got))
            announced += std::holds_alternative<event::WindowNotices>(*e);
    EXPECT_EQ(announced, 2);
    const auto notices = window_notices_take(*state);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].at("zh-tw"), "first zh-tw");
    EXPECT_EQ(notices[1].at("en"), "second en");
    EXPECT_THAT(window_notices_take(*state), ::testing::IsEmpty());
}

TEST(AppStateIds, NoIdRepeatsAcrossThreads) {
    test::TempDir dir("quillmar-state");
    const auto state = app_state_new(nullptr, dir.path());
    EXPECT_EQ(take_next_id(*state), 1u);
    EXPECT_EQ(take_next_id(*state), 2u);

    std::vector<std::vector<std::uint64_t>> taken(4);
    {
        std::vector<std::jthread> threads;
        for (auto& ids : taken)
            threads.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) ids.push_back(take_next_id(*state));
            });
    }
    std::set<std::uint64_t> all;
    for (const auto& ids : taken) all.insert(ids.begin(), ids.end());
    EXPECT_EQ(all.size(), 4000u);
    EXPECT_EQ(*all.begin(), 3u);
    EXPECT_EQ(*all.rbegin(), 4002u);
}

// Before the player picks the interface's language it is the desktop's, as on the pages;
// the language translated into (Chinese by default) is no such choice.
TEST(AppStateText, UiLanguageFallsBackToTheSystemLanguage) {
    test::TempDir dir("quillmar-state");
    const auto state = app_state_new(nullptr, dir.path());
    {
        auto c = state->config.lock();
        c->ui_lang.reset();
        c->user_lang = Lang::zh;
    }
    state->system_lang = Lang::ru;
    const I18nParam port{"port", "17890"};
    const auto ru = ui_text(*state, "backend.stream_port_busy", {port});
    EXPECT_EQ(ru, i18n_lookup(Lang::ru, "backend.stream_port_busy", {port}));
    EXPECT_NE(ru, i18n_lookup(Lang::en, "backend.stream_port_busy", {port}));
    EXPECT_NE(ru.find("17890"), std::string::npos);

    const auto error = ui_error_text(*state, "backend.finding_window");
    EXPECT_EQ(error, "\u2063" + i18n_lookup(Lang::ru, "backend.finding_window"));

    state->config.lock()->ui_lang = Lang::en;
    EXPECT_EQ(ui_text(*state, "backend.finding_window"), "Looking for the game window…");
    EXPECT_TRUE(ui_error_text(*state, "backend.finding_window").starts_with("\u2063Looking"));
}

TEST(AppStateConfig, ChangeSavesAndAnnouncesIt) {
    test::TempDir dir("quillmar-state");
    const auto state = app_state_new(nullptr, dir.path());
    auto events = state->events.subscribe();
    state_change_config(*state, [](AppConfig& c) { c.game = GameId::lol; c.log_sessions = true; });

    EXPECT_EQ(state->config.read()->game, GameId::lol);
    // The file holds the change (the game is not restored on load, the rest is).
    EXPECT_TRUE(config_load(state->config_path).log_sessions);
    auto got = events.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<event::ConfigChanged>(std::get<AppEvent>(*got)));
}

// A failed save reaches the player as an error toast with its cause, once for as long as
// saves keep failing for that cause; a save that succeeds, or another cause, starts over.
TEST(AppStateConfig, FailedSaveIsShownOnceWithItsCause) {
    test::TempDir dir("quillmar-state");
    const fs::path data = dir.path() / "data";
    const auto state = app_state_new(nullptr, data);
    state->config.lock()->ui_lang = Lang::en;
    auto events = state->events.subscribe();
    const auto toasts = [&] {
        std::vector<std::string> out;
        while (auto got = events.try_recv())
            if (const auto* e = std::get_if<AppEvent>(&*got))
                if (const auto* toast = std::get_if<event::Toast>(e))
                    out.push_back(toast->level + " " + toast->message);
        return out;
    };
    const auto fail_with_a_folder = [&] {
        fs::remove_all(data);
        fs::create_directories(data / "config.json");  // a folder where the file goes
    };

    fail_with_a_folder();
    state_save_config(*state);
    state_save_config(*state);
    EXPECT_EQ(toasts(), std::vector<std::string>{"error Couldn't save the settings: Is a directory"});

    fs::remove(data / "config.json");
    state_save_config(*state);
    EXPECT_TRUE(toasts().empty());
    EXPECT_TRUE(fs::is_regular_file(data / "config.json"));
    fail_with_a_folder();
    state_save_config(*state);
    EXPECT_EQ(toasts().size(), 1u) << "a failure after a save that succeeded";

    fs::remove_all(data);
    std::ofstream(data) << "x";  // the data folder became a file
    state_save_config(*state);
    const auto other = toasts();
    ASSERT_EQ(other.size(), 1u) << "a failure for another cause";
    EXPECT_TRUE(other[0].starts_with("error Couldn't save the settings: ")) << other[0];
    EXPECT_NE(other[0], "error Couldn't save the settings: Is a directory");
    EXPECT_EQ(state->config.read()->ui_lang, Lang::en);
}

// A handle with one thread that runs until the pipeline's stop flag is set.
PipelineHandle handle_waiting_for_stop(std::atomic<int>& ended) {
    PipelineHandle handle;
    handle.threads.push_back(
        spawn_thread("quillmar-test", [stop = handle.stop.get_token(), &ended] {
            while (!stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++ended;
        }));
    return handle;
}

TEST(PipelineSlot, AHandleDroppedWithoutStoppingStillEndsItsThreads) {
    test::TempDir dir("quillmar-state");
    auto state = app_state_new(nullptr, dir.path());
    std::atomic<int> ended = 0;

    *state->pipeline.lock() = handle_waiting_for_stop(ended);
    // Replacing the handle in the slot stops and joins the old one's threads.
    *state->pipeline.lock() = handle_waiting_for_stop(ended);
    EXPECT_EQ(ended, 1);
    // So does the state going away with a pipeline still in its slot.
    state.reset();
    EXPECT_EQ(ended, 2);
}

// A data folder below a regular file: nothing can be created in it, not even by root.
class UnwritableDataFolder : public ::testing::Test {
protected:
    test::TempDir dir{"quillmar-state"};
    fs::path blocker = dir.path() / "not-a-folder";
    fs::path data = blocker / "data";
    test::LogCapture log;
    std::shared_ptr<AppState> state;

    void SetUp() override {
        std::ofstream(blocker) << "x";
        state = app_state_new(nullptr, data);
    }
};

TEST_F(UnwritableDataFolder, SavingWarnsOncePerCallAndChangesNothingElse) {
    state->config.lock()->user_lang = Lang::de;
    state_save_config(*state);
    state_save_config(*state);
    const auto warnings = log.find(spdlog::level::warn, "");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].message.starts_with("saving config failed: ")) << warnings[0].message;
    EXPECT_EQ(warnings[0].target, "quillmar_desktop::state");
    EXPECT_EQ(state->config.read()->user_lang, Lang::de);
    EXPECT_FALSE(fs::exists(data));
}

TEST_F(UnwritableDataFolder, SessionLogIsSkippedAndEverythingElseGoesOn) {
    state->config.lock()->log_sessions = true;
    auto events = state->events.subscribe();

    const auto id = take_next_id(*state);
    feed_push(*state, FeedItem{.id = id, .text = "gg"});
    session_log_append(*state, {{"text", "gg"}});
    session_log_append(*state, {{"text", "wp"}});
    feed_item_set_translation(*state, id, "good game", "cache", std::chrono::steady_clock::now());
    emit_event(*state, event::Translated{.id = id, .text = "good game", .route = "cache"});

    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(state->session_log.lock()->is_open());
    EXPECT_EQ(feed_list(*state).at(0).translation, "good game");
    int received = 0;
    while (events.try_recv()) ++received;
    EXPECT_EQ(received, 2);  // line, translated
    EXPECT_TRUE(log.events().empty());
}

}  // namespace
}  // namespace quillmar::desktop

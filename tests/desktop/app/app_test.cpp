// Start-up's pieces without a display: environment switches, the folders and the move of an
// earlier data folder, a refused autostart, whether the app is in use, what closing a
// window does, and which addresses may be opened.
#include "quillmar/desktop/app/app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "quillmar/core/chat/text.hpp"
#include "quillmar/desktop/config.hpp"
#include "quillmar/desktop/controls/main_window.hpp"
#include "quillmar/desktop/environment.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/launch.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;

EnvLookup fake_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// Sets (or, with nothing, removes) an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set(value);
    }
    ~ScopedEnv() { set(old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(EnvSwitch, OnWhenSetAndValidUtf8WhateverTheValue) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"", true},      {"0", true}, {"yes", true},
        {"caf\xc3\xa9", true}, {"\xff", false},
    };
    for (const auto& [value, on] : cases) {
        std::map<std::string, std::string> vars;
        if (value) vars["QUILLMAR_DEMO"] = *value;
        EXPECT_EQ(env_switch_on(fake_env(vars), "QUILLMAR_DEMO"), on) << value.value_or("(unset)");
    }
}

TEST(AppFolders, QuillmarHomeElseTheUserDataFolder) {
    constexpr std::string_view id = "com.quillmarai.desktop";
    struct Case {
        std::map<std::string, std::string> env;
        std::string data;
        bool migrate;
    };
    const Case cases[] = {
        // QUILLMAR_HOME, unchanged, for both folders; nothing is moved then.
        {{{"QUILLMAR_HOME", "/q"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/q", false},
        {{{"QUILLMAR_HOME", "rel/dir"}}, "rel/dir", false},
        {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/com.quillmarai.desktop", true},
        // Empty or relative XDG_DATA_HOME is ignored.
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share/com.quillmarai.desktop", true},
        {{{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}, "/h/.local/share/com.quillmarai.desktop", true},
        {{{"HOME", "/h"}}, "/h/.local/share/com.quillmarai.desktop", true},
    };
    for (const auto& c : cases) {
        const auto folders = app_folders_resolve(fake_env(c.env), id);
        ASSERT_TRUE(folders) << c.data;
        EXPECT_EQ(folders->data_dir, c.data);
        EXPECT_EQ(folders->log_root, c.data);
        EXPECT_EQ(folders->migrate, c.migrate) << c.data;
    }
    EXPECT_FALSE(app_folders_resolve(fake_env({}), id));
    EXPECT_FALSE(app_folders_resolve(fake_env({{"HOME", ""}}), id));
}

class DataFolderMigrate : public ::testing::Test {
  protected:
    fs::path at(std::string_view name) const { return dir_.path() / name; }
    fs::path data() const { return at("com.quillmarai.desktop"); }
    void make_folder(std::string_view name) {
        fs::create_directories(at(name));
        std::ofstream(at(name) / "config.json") << name;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::TempDir dir_{"quillmar-migrate"};
};

TEST_F(DataFolderMigrate, MovesOnlyTheFirstEarlierFolder) {
    make_folder("ai.morvel.desktop");
    make_folder("app.tovenik.desktop");
    const auto moved = data_folder_migrate(data());
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->from, at("ai.morvel.desktop"));
    EXPECT_EQ(moved->to, data());
    EXPECT_EQ(moved->error, "");
    EXPECT_EQ(read(data() / "config.json"), "ai.morvel.desktop");
    EXPECT_FALSE(fs::exists(at("ai.morvel.desktop")));
    EXPECT_TRUE(fs::is_directory(at("app.tovenik.desktop")));
}

TEST_F(DataFolderMigrate, AnEarlierNameThatIsAFileIsPassedOver) {
    std::ofstream(at("ai.morvel.desktop")) << "file";
    make_folder("app.tovenik.desktop");
    const auto moved = data_folder_migrate(data());
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->from, at("app.tovenik.desktop"));
    EXPECT_EQ(read(data() / "config.json"), "app.tovenik.desktop");
    EXPECT_TRUE(fs::is_regular_file(at("ai.morvel.desktop")));
}

TEST_F(DataFolderMigrate, NothingMovesOntoAnExistingDataFolderOrFile) {
    make_folder("ai.morvel.desktop");
    fs::create_directories(data());
    EXPECT_FALSE(data_folder_migrate(data()));
    fs::remove(data());
    std::ofstream(data()) << "file";
    EXPECT_FALSE(data_folder_migrate(data()));
    fs::remove(data());
    fs::create_symlink(at("nowhere"), data());
    EXPECT_FALSE(data_folder_migrate(data()));
    EXPECT_TRUE(fs::is_directory(at("ai.morvel.desktop")));
}

TEST_F(DataFolderMigrate, NothingToMoveAndAFailedMove) {
    EXPECT_FALSE(data_folder_migrate(data()));
    // A name longer than the file system takes: the rename fails and says why.
    make_folder("ai.morvel.desktop");
    const auto moved = data_folder_migrate(at(std::string(300, 'a')));
    ASSERT_TRUE(moved);
    EXPECT_NE(moved->error, "");
    EXPECT_TRUE(fs::is_directory(at("ai.morvel.desktop")));
}

class AppInUse : public ::testing::Test {
  protected:
    std::shared_ptr<AppState> state(bool consent) {
        AppConfig config = app_config_default();
        if (consent) config.consent = Consent{.version = 1, .accepted_at = "2026-01-01T00:00:00Z"};
        EXPECT_TRUE(config_save(config, dir_.path() / "config.json"));
        return app_state_new(nullptr, dir_.path());
    }

    test::TempDir dir_{"quillmar-in-use"};
    ScopedEnv provider_{"QUILLMAR_PROVIDER", std::nullopt};
    ScopedEnv token_{"QUILLMAR_TOKEN", std::nullopt};
    // A gateway to sign in to (never contacted); this build names none of its own.
    ScopedEnv gateway_{"QUILLMAR_GATEWAY_URL", "http://127.0.0.1:9"};
};

TEST_F(AppInUse, ConsentAndEitherDirectProvidersOrAToken) {
    struct Case {
        bool consent;
        std::optional<std::string> provider, token;
        bool in_use;
        std::optional<std::string> gateway = "http://127.0.0.1:9";
    };
    const Case cases[] = {
        {true, std::nullopt, std::nullopt, false},
        {true, " \t ", std::nullopt, false},
        {true, "mock", std::nullopt, true},
        {true, "\xff", std::nullopt, false},  // not valid UTF-8: as if unset
        {true, std::nullopt, " tok ", true},
        {true, std::nullopt, "  ", false},
        {false, "mock", "tok", false},
        // No gateway to sign in to: the player's own providers, with consent alone.
        {true, std::nullopt, std::nullopt, true, std::nullopt},
        {true, std::nullopt, std::nullopt, true, " / "},
        {false, std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedEnv provider("QUILLMAR_PROVIDER", c.provider);
        ScopedEnv token("QUILLMAR_TOKEN", c.token);
        ScopedEnv gateway("QUILLMAR_GATEWAY_URL", c.gateway);
        EXPECT_EQ(app_in_use(*state(c.consent)), c.in_use)
            << c.consent << " " << c.provider.value_or("-") << " " << c.token.value_or("-") << " "
            << c.gateway.value_or("-");
    }
}

TEST_F(AppInUse, SessionTokenIsTrimmedAndNoneWhenBlank) {
    EXPECT_EQ(session_token(), std::nullopt);
    {
        ScopedEnv token("QUILLMAR_TOKEN", "\n secret-token \t");
        EXPECT_EQ(session_token(), "secret-token");
    }
    ScopedEnv blank("QUILLMAR_TOKEN", "\u3000");
    EXPECT_EQ(session_token(), std::nullopt);
}

// A shell without a toolkit that records what it is asked to do.
class RecordingShell final : public Shell {
  public:
    explicit RecordingShell(const AppContext& context) : Shell(context, {}) {}

    std::vector<std::pair<std::string, WindowOp>> ops;
    std::optional<int> exit_code;

  protected:
    void eval_impl(std::string_view, const std::string&, bool) override {}
    void window_op_impl(std::string_view label, WindowOp op, ResizeEdge) override {
        ops.emplace_back(std::string(label), op);
    }
    bool is_visible_impl(std::string_view) const override { return true; }
    std::uint64_t native_handle_impl(std::string_view) const override { return 0; }
    std::string current_url_impl(std::string_view) const override { return {}; }
    int run_impl() override { return 0; }
    void quit_impl(int code) override { exit_code = code; }
};

class WindowClose : public AppInUse {
  protected:
    const AppContext context_ = app_context_build([](std::string_view) { return std::nullopt; });
    RecordingShell shell_{context_};
};

// The overlay with a state goes through overlay_set_visible (the X11 test of the overlay
// follows that path); without one it is hidden like the others.
TEST_F(WindowClose, OtherWindowsAreOnlyHidden) {
    const auto s = state(false);
    for (const char* label : {"composer", "tray"}) main_window_close(shell_, s, label, true);
    main_window_close(shell_, nullptr, "overlay", true);
    EXPECT_THAT(shell_.ops,
                ElementsAre(Pair("composer", WindowOp::hide), Pair("tray", WindowOp::hide),
                            Pair("overlay", WindowOp::hide)));
    EXPECT_EQ(shell_.exit_code, std::nullopt);
}

TEST_F(WindowClose, MainEndsTheProgramWithoutState) {
    main_window_close(shell_, nullptr, "main", true);
    EXPECT_EQ(shell_.exit_code, 0);
    EXPECT_TRUE(shell_.ops.empty());
}

TEST_F(WindowClose, MainInUseIsHiddenAndThePipelineRuns) {
    ScopedEnv provider("QUILLMAR_PROVIDER", "mock");
    const auto s = state(true);
    s->pipeline.lock()->emplace();
    main_window_close(shell_, s, "main", true);
    EXPECT_THAT(shell_.ops, ElementsAre(Pair("main", WindowOp::hide)));
    EXPECT_EQ(shell_.exit_code, std::nullopt);
    EXPECT_TRUE(s->pipeline.lock()->has_value());
}

// Not in use, or in use with no tray icon to come back through: the program ends. The close
// only ends the loop: the pipeline stops as the application ends, after it, since a start
// under way may hold the pipeline's lifecycle lock through a long scan of the console log.
TEST_F(WindowClose, MainNotInUseOrWithoutATrayIconEndsTheProgramWithoutWaitingForThePipeline) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, true},  // consent, but neither provider nor token
        {"mock", false},       // in use, no tray icon
    };
    for (const auto& [provider_override, tray_icon] : cases) {
        SCOPED_TRACE(provider_override.value_or("-"));
        ScopedEnv provider("QUILLMAR_PROVIDER", provider_override);
        RecordingShell shell(context_);
        const auto s = state(true);
        std::atomic<bool> reader_ended{false};
        {
            PipelineHandle handle;
            handle.threads.emplace_back([stop = handle.stop.get_token(), &reader_ended] {
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                reader_ended = true;
            });
            *s->pipeline.lock() = std::move(handle);
        }
        // A start under way holds the lifecycle lock (for at most 10 s here).
        std::promise<void> closed;
        std::promise<void> held;
        std::jthread start([&, closed_future = closed.get_future()] {
            std::lock_guard lifecycle(s->pipeline_lifecycle);
            held.set_value();
            closed_future.wait_for(std::chrono::seconds(10));
        });
        held.get_future().wait();
        main_window_close(shell, s, "main", tray_icon);
        EXPECT_FALSE(reader_ended) << "the close waited for the start, then stopped the pipeline";
        closed.set_value();
        start.join();
        EXPECT_EQ(shell.exit_code, 0);
        EXPECT_TRUE(shell.ops.empty());
        pipeline_stop(*s);  // as the application's end does
        EXPECT_TRUE(reader_ended);
    }
}

TEST(MainWindowShow, UnminimizesShowsAndFocusesInThatOrder) {
    const AppContext context = app_context_build([](std::string_view) { return std::nullopt; });
    RecordingShell shell(context);
    main_window_show(shell);
    EXPECT_THAT(shell.ops,
                ElementsAre(Pair("main", WindowOp::unminimize), Pair("main", WindowOp::show),
                            Pair("main", WindowOp::set_focus)));
}

// Whether a letter in capitals follows a colon (blanks between), as in "automatically: Accept".
bool capital_after_colon(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8_next(text, i);
        if (c != U':' && c != U'\uFF1A') continue;
        std::size_t next = i;
        char32_t after = 0;
        while (next < text.size() &&
               ((after = utf8_next(text, next)) == U' ' || after == U'\u00A0' || after == U'\u202F')) {
        }
        std::string letter;
        utf8_append(letter, after);
        if (text_to_lower(letter) != letter) return true;
    }
    return false;
}

// A refused autostart is told in the main window in every language, so that the notice can
// follow the one the player picks on the welcome screen; its reason reads as a sentence of
// its own, never as a capital after a colon.
TEST(Autostart, ARefusalIsANoticeInEveryLanguage) {
    quillmar::test::TempDir dir("quillmar-autostart");
    const auto state = app_state_new(nullptr, dir.path());
    const struct {
        const char* name;
        std::function<void()> make;
        std::function<std::string(Lang)> why;
    } cases[] = {
        {"the terms not accepted", [] {},
         [](Lang lang) { return i18n_lookup(lang, "backend.consent_needed"); }},
        {"no provider that can translate",
         [&] {
             state->config.lock()->consent =
                 Consent{.version = 3, .accepted_at = "2026-12-01T10:00:00Z"};
         },
         [](Lang lang) {
             return i18n_lookup(
                 lang, "backend.no_provider",
                 {{"where", settings_place_text(lang, "settings.translation")}});
         }},
    };
    EXPECT_TRUE(capital_after_colon("Translation didn't start automatically: Accept the terms"));
    EXPECT_TRUE(capital_after_colon("Перевод не запустился автоматически: Сначала примите"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        autostart_run(*state);
        const auto notices = window_notices_take(*state);
        ASSERT_EQ(notices.size(), 1u);
        for (const Lang lang : enum_values<Lang>()) {
            const std::string code(enum_word(lang));
            const std::string& text = notices[0].at(code);
            EXPECT_EQ(text, i18n_lookup(lang, "notice.autostart_refused", {{"why", c.why(lang)}}));
            EXPECT_FALSE(capital_after_colon(text)) << code << ": " << text;
        }
        EXPECT_FALSE(state->pipeline.lock()->has_value());
    }
}

TEST(OpenUrl, OnlyHttpAndHttpsAddressesWithAHost) {
    const std::pair<std::string_view, bool> cases[] = {
        {"https://quillmar.example/login?lang=en", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://QUILLMAR.EXAMPLE/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:someone@example.com", false},
        {"ftp://example.com/", false},
        {"https://", false},
        {"http:/path-only", false},
        {"-https://example.com", false},
        {"", false},
    };
    for (const auto& [url, ok] : cases) EXPECT_EQ(url_openable(url), ok) << url;
    // Refused before anything is started.
    const auto opened = open_url("file:///etc/passwd");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), kOpenUrlRefused);
}

}  // namespace
}  // namespace quillmar::desktop

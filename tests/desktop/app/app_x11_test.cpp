// The program as a process under Xvfb: its folders and first log line, the single instance
// on a private session bus, closing the main window, the delayed demo feed, the overlay's
// start notice, the stream page on its port, the OCR models found beside the program, and the
// clean failures without a display or a data folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_windows.hpp"
#include "child_process.hpp"
#include "fake_http_server.hpp"
#include "loopback_client.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/win/capture.hpp"
#include "servers_environment.hpp"
#include "session_bus.hpp"
#include "temp_dir.hpp"
#include "test_window.hpp"
#include "tray_host.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::AppWindows;
using quillmar::test::ChildProcess;
using quillmar::test::count_of;
using quillmar::test::EnvChanges;
using quillmar::test::wait_until;
using ::testing::HasSubstr;

constexpr std::string_view kDataFolderName = "com.quillmarai.desktop";
// A translation server's address that nothing answers.
const std::string kNoGateway =
    "http://127.0.0.1:" + std::to_string(quillmar::test::closed_loopback_port());
// The program is built with the test's build type.
#ifdef NDEBUG
constexpr std::string_view kStarting =
    "INFO quillmar_desktop: Quillmar AI starting version=0.1.3 release=true";
#else
constexpr std::string_view kStarting =
    "INFO quillmar_desktop: Quillmar AI starting version=0.1.3 release=false";
#endif

bool have_display() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

// Where the desktop's tray host takes registrations: a name the test owns on the session bus
// stands in for the tray, which is what the program looks for before it creates its tray
// icon. The items' registrations are not answered; the program does not wait for them.
constexpr const char* kTrayWatcher = "org.kde.StatusNotifierWatcher";

// The player's acceptance of the terms, as the welcome screen stores it: without it no start
// path reads the game.
constexpr std::string_view kConsentField =
    R"("consent":{"version":3,"accepted_at":"2026-12-01T10:00:00.000Z"})";

// The program grabs its hotkeys, raises its windows and claims its name on the session bus:
// an X server and a bus of this test alone keep that away from the tests running beside it.
// It reads its sign-in token at start: a keyring of the test's own answers (else the bus
// would start one with the machine's home folder).
const auto* const kServers = ::testing::AddGlobalTestEnvironment(
    new quillmar::test::ServersEnvironment(quillmar::test::Servers::x_bus_and_keyring));

// One test's world: a temp folder with a home folder.
class AppProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_display()) GTEST_SKIP() << "no X display";
        ASSERT_TRUE(x_.connected());
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "no session bus";
        fs::create_directories(home());
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path home_data() const { return home() / ".local" / "share" / kDataFolderName; }
    fs::path quillmar_home() const { return dir_.path() / "data"; }

    // The program with the test's home folder, none of its switches set, and the sanitizers
    // told about the toolkit's lasting allocations.
    std::unique_ptr<ChildProcess> start(const EnvChanges& changes = {}) {
        const std::string supp = std::string(QUILLMAR_SOURCE_DIR) + "/tests/desktop/";
        EnvChanges env = {
            {"HOME", home().string()},
            {"NO_AT_BRIDGE", "1"},
            {"LSAN_OPTIONS", "suppressions=" + supp + "lsan-webkit.supp"},
            {"UBSAN_OPTIONS",
             "print_stacktrace=1:halt_on_error=1:suppressions=" + supp + "ubsan-webkit.supp"},
        };
        for (const char* name :
             {"QUILLMAR_HOME", "XDG_DATA_HOME", "QUILLMAR_PROVIDER", "QUILLMAR_TOKEN",
              "QUILLMAR_GATEWAY_URL", "QUILLMAR_AUTOSTART", "QUILLMAR_DEMO", "SPDLOG_LEVEL"})
            env[name] = std::nullopt;
        for (const auto& [name, value] : changes) env[name] = value;
        auto child =
            std::make_unique<ChildProcess>(std::vector<std::string>{QUILLMAR_BINARY}, env,
                                           dir_.path() / ("run" + std::to_string(++runs_)));
        EXPECT_TRUE(child->started());
        return child;
    }

    // The text of the day's log file under `data`.
    static std::string log_text(const fs::path& data) {
        std::string text;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "logs", ec))
            text += quillmar::test::file_text(e.path());
        return text;
    }

    static void write_consent(const fs::path& data) {
        fs::create_directories(data);
        std::ofstream(data / "config.json")
            << R"({"version":6,"consent":{"version":1,"accepted_at":"2026-01-01T00:00:00Z"}})";
    }

    quillmar::test::TempDir dir_{"quillmar-app"};
    AppWindows x_;
    int runs_ = 0;
};

TEST_F(AppProcess, FirstStartCreatesItsFoldersAndClosingWithoutConsentEnds) {
    auto app = start();
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << "no main window; stderr: " << app->error_output();

    EXPECT_TRUE(fs::is_directory(home_data()));
    EXPECT_TRUE(fs::is_directory(home_data() / "logs"));
    const std::string log = log_text(home_data());
    EXPECT_EQ(count_of(log, kStarting), 1u) << log;
    EXPECT_EQ(count_of(log, "DEBUG"), 0u) << "the default filter is INFO";

    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0) << app->error_output();
}

TEST_F(AppProcess, AnEarlierDataFolderMovesInOnFirstStart) {
    const fs::path share = home() / ".local" / "share";
    fs::create_directories(share / "ai.morvel.desktop");
    fs::create_directories(share / "app.tovenik.desktop");
    std::ofstream(share / "ai.morvel.desktop" / "marker") << "morvel";

    auto app = start();
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    EXPECT_EQ(quillmar::test::file_text(home_data() / "marker"), "morvel");
    EXPECT_FALSE(fs::exists(share / "ai.morvel.desktop"));
    EXPECT_TRUE(fs::is_directory(share / "app.tovenik.desktop"));
    // Told once logging runs.
    EXPECT_THAT(log_text(home_data()),
                HasSubstr("INFO quillmar_desktop: moved " + (share / "ai.morvel.desktop").string() +
                          " to " + home_data().string()));
    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0);
}

TEST_F(AppProcess, SecondStartBringsTheFirstBackAndEnds) {
    quillmar::test::SessionBusConnection tray_host;
    ASSERT_TRUE(tray_host.own_name(kTrayWatcher));
    write_consent(quillmar_home());
    const EnvChanges in_use = {{"QUILLMAR_HOME", quillmar_home().string()},
                               {"QUILLMAR_PROVIDER", "mock"}};
    auto first = start(in_use);
    const auto main = x_.wait_for_main(first->pid());
    ASSERT_TRUE(main) << first->error_output();

    // In use, with a tray icon: closing only hides the window.
    x_.request_close(*main);
    ASSERT_TRUE(wait_until([&] { return !x_.viewable(*main); }, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(first->running());

    auto second = start(in_use);
    EXPECT_EQ(second->wait(60s), 0) << second->error_output();
    EXPECT_TRUE(wait_until([&] { return x_.viewable(*main); }, 20s))
        << "the first instance did not come back";
    EXPECT_TRUE(first->running());
    EXPECT_EQ(count_of(log_text(quillmar_home()), "Quillmar AI starting"), 1u)
        << "the second start ran start-up";
    first->terminate();
}

TEST_F(AppProcess, ASignInTokenInTheKeyringKeepsItRunningWhenTheMainWindowCloses) {
    // The entry as the credential store writes it, put there by the desktop's own tool.
    auto store = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "printf stored-token | secret-tool store --label=session "
                                 "xdg:schema com.quillmarai.desktop.Credential "
                                 "target 'Quillmar AI/session'"},
        EnvChanges{}, dir_.path() / "secret-tool");
    ASSERT_EQ(store->wait(30s), 0) << store->error_output();

    quillmar::test::SessionBusConnection tray_host;
    ASSERT_TRUE(tray_host.own_name(kTrayWatcher));
    write_consent(quillmar_home());
    // A server to sign in to (never reached): without one the player's own keys translate and
    // no sign-in is needed.
    auto app =
        start({{"QUILLMAR_HOME", quillmar_home().string()}, {"QUILLMAR_GATEWAY_URL", kNoGateway}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    std::this_thread::sleep_for(1s);  // the token is read beside the window's start

    x_.request_close(*main);
    ASSERT_TRUE(wait_until([&] { return !x_.viewable(*main); }, 20s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app->running()) << "closing ended a signed-in app";
    app->terminate();
}

// Without a tray host there is no icon to bring a hidden window back: closing the main
// window ends the program even while it is in use.
TEST_F(AppProcess, InUseWithoutATrayHostClosingTheMainWindowEnds) {
    write_consent(quillmar_home());
    auto app = start({{"QUILLMAR_HOME", quillmar_home().string()}, {"QUILLMAR_TOKEN", "tok"}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    EXPECT_EQ(count_of(log_text(quillmar_home()),
                       "WARN quillmar_desktop: no tray icon: no StatusNotifier host on the "
                       "session bus"),
              1u)
        << log_text(quillmar_home());
    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0) << app->error_output();
}

// A first start on an English desktop: no language chosen, the terms not accepted. The tray
// host shows the logo and a menu in English (not in Chinese, the default language translated
// into), and neither the autostart switch nor the tray's Start reads anything.
TEST_F(AppProcess, BeforeConsentNothingStartsAndTheTrayShowsTheLogoInTheDesktopsLanguage) {
    quillmar::test::FakeTrayHost host;
    const auto data = quillmar_home();
    auto app = start({{"QUILLMAR_HOME", data.string()},
                      {"QUILLMAR_AUTOSTART", ""},
                      {"LANG", "en_US.UTF-8"},
                      {"LANGUAGE", std::nullopt},
                      {"LC_ALL", std::nullopt},
                      {"LC_MESSAGES", std::nullopt}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    ASSERT_TRUE(host.wait_for_item(90s)) << log_text(data);

    // The icon is a picture the host can read: a PNG of the logo where the item says.
    const auto name = host.item_text("IconName");
    const auto folder = host.item_text("IconThemePath");
    ASSERT_TRUE(name && folder);
    const std::string png = quillmar::test::file_text(fs::path(*folder) / (*name + ".png"));
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x40\0\0\0\x40", 8)) << "64 x 64";

    // Every entry of the menu in English, but the reply languages, which carry their own names.
    std::vector<std::string> labels, languages;
    const auto collect = [&](const auto& self, const quillmar::test::TrayMenuEntry& entry,
                             std::vector<std::string>& into) -> void {
        if (!entry.label.empty()) into.push_back(entry.label);
        for (const auto& child : entry.children)
            self(self, child, entry.label == "Reply language" ? languages : into);
    };
    collect(collect, host.menu(), labels);
    EXPECT_THAT(labels, ::testing::Contains("Start translating"));
    EXPECT_THAT(labels, ::testing::Contains("Quit"));
    for (const auto& label : labels)
        EXPECT_TRUE(std::ranges::all_of(label, [](char c) { return c > 0; })) << label;
    EXPECT_THAT(languages, ::testing::IsSupersetOf({"English", "Русский", "Español"}));

    // Picks run in order: once the overlay shown after Start is there, Start has run.
    ASSERT_TRUE(host.click("Start translating"));
    ASSERT_TRUE(host.click("Show translation box"));
    std::optional<std::uint64_t> overlay;
    ASSERT_TRUE(wait_until(
        [&] {
            return (overlay = x_.find(app->pid(), "Quillmar AI Overlay")) && x_.viewable(*overlay);
        },
        60s));
    // The autostart runs once the stored keys have been read.
    const std::string refused =
        "WARN quillmar_desktop: autostart failed: Accept the Terms of Service and the Privacy "
        "Policy in the main window first";
    EXPECT_TRUE(wait_until([&] { return count_of(log_text(data), refused) == 1; }, 60s))
        << log_text(data);
    EXPECT_EQ(count_of(log_text(data), "pipeline started"), 0u) << log_text(data);

    // Not in use: closing the main window ends it.
    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0) << app->error_output();
}

// The OCR engine's thread pool reads its limit only when it is loaded: the program started
// without one starts itself again with the limit in its environment. Process lists still name
// it after itself, not after the "/proc/self/exe" it ran the second time.
TEST_F(AppProcess, StartedWithoutAnOpenMpThreadLimitItRunsWithOne) {
    auto app =
        start({{"QUILLMAR_HOME", quillmar_home().string()}, {"OMP_THREAD_LIMIT", std::nullopt}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    const std::string proc = "/proc/" + std::to_string(app->pid());
    const std::string environ_text = quillmar::test::file_text(proc + "/environ");
    EXPECT_NE(environ_text.find(std::string("OMP_THREAD_LIMIT=1") + '\0'), std::string::npos);
    EXPECT_EQ(count_of(log_text(quillmar_home()), kStarting), 1u);

    EXPECT_EQ(quillmar::test::file_text(proc + "/comm"), "quillmar\n");
    const std::string cmdline = quillmar::test::file_text(proc + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), QUILLMAR_BINARY);
    ChildProcess ps({"ps", "-o", "comm=,args=", "-p", std::to_string(app->pid())}, {},
                    dir_.path() / "ps");
    ASSERT_EQ(ps.wait(30s), 0) << ps.error_output();
    std::istringstream listed(ps.output());
    std::string name, arg0;
    listed >> name >> arg0;
    EXPECT_EQ(name, "quillmar") << ps.output();
    EXPECT_EQ(arg0, QUILLMAR_BINARY) << ps.output();
    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0);
}

// The overlay's see-through view is composited, which the web engine does only when the
// program's own process can use GL: kept from its driver, the overlay fell back to painting
// in software and left the lines it had shown on the window. The web processes it starts get
// the GL environment it was started with.
TEST_F(AppProcess, ItsOwnProcessLoadsTheGlDriverAndItsWebProcessGetsTheSameEnvironment) {
    const std::string vendors = "/usr/share/glvnd/egl_vendor.d/50_mesa.json";
    for (const std::optional<std::string>& earlier :
         {std::optional<std::string>(), std::optional(vendors)}) {
        SCOPED_TRACE(earlier.value_or("no GL driver list set"));
        auto app = start({{"QUILLMAR_HOME", quillmar_home().string()},
                          {"__EGL_VENDOR_LIBRARY_FILENAMES", earlier},
                          {"GDK_GL", std::nullopt}});
        const auto main = x_.wait_for_main(app->pid());
        ASSERT_TRUE(main) << app->error_output();
        const std::string proc = "/proc/" + std::to_string(app->pid());
        std::string web;  // the web process's /proc folder
        ASSERT_TRUE(wait_until(
            [&] {
                std::istringstream children(quillmar::test::file_text(
                    proc + "/task/" + std::to_string(app->pid()) + "/children"));
                for (std::string child; children >> child;)
                    if (quillmar::test::file_text("/proc/" + child + "/comm")
                            .starts_with("WebKitWebProces"))
                        web = "/proc/" + child;
                return !web.empty();
            },
            60s));
        // The main page's process lives on with it.
        std::this_thread::sleep_for(3s);
        EXPECT_NE(quillmar::test::file_text(proc + "/maps").find("libEGL_mesa"), std::string::npos)
            << "the web engine found no GL display in the program's own process";
        const std::string web_env = quillmar::test::file_text(web + "/environ");
        EXPECT_EQ(web_env.find("GDK_GL="), std::string::npos);
        if (earlier)
            EXPECT_NE(web_env.find(std::string(1, '\0') +
                                   "__EGL_VENDOR_LIBRARY_FILENAMES=" + *earlier + '\0'),
                      std::string::npos);
        else
            EXPECT_EQ(web_env.find("__EGL_VENDOR_LIBRARY_FILENAMES="), std::string::npos);
        EXPECT_FALSE(quillmar::test::file_text(web + "/comm").empty()) << "the web process ended";
        EXPECT_EQ(log_text(quillmar_home()).find("web process of a page ended"), std::string::npos);
        x_.request_close(*main);
        EXPECT_EQ(app->wait(30s), 0);
    }
}

TEST_F(AppProcess, DemoFeedStartsOnceAboutFourSecondsAfterStartUpAndFailedStepsOnlyWarn) {
    // The intake keeps all four Dota 2 demo lines for a player who reads English (the English
    // one is gaming slang, not judged to be in the player's language).
    constexpr std::size_t kDemoLinesKept = 4;
    const auto data = quillmar_home();
    fs::create_directories(data);
    std::ofstream(data / "config.json")
        << R"({"version":6,"user_lang":"en","hotkeys":{"translate_chatbox":"","composer":"",
        "toggle_overlay":"","overlay_edit":"","mark":"ctrl+nonsense"},)"
        << kConsentField << "}";
    // Both switches are on with an empty value.
    auto app = start({{"QUILLMAR_HOME", data.string()},
                      {"QUILLMAR_DEMO", ""},
                      {"QUILLMAR_AUTOSTART", ""},
                      {"QUILLMAR_PROVIDER", "mock"},
                      {"SPDLOG_LEVEL", "debug"}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    constexpr std::string_view kDemo = "demo feed start";
    ASSERT_TRUE(wait_until([&] { return count_of(log_text(data), kDemo) > 0; }, 30s));
    // The four Dota 2 lines come 900 ms apart; those the intake keeps reach the feed.
    std::this_thread::sleep_for(3500ms);
    const std::string log = log_text(data);
    EXPECT_EQ(count_of(log, kDemo), 1u) << log;
    EXPECT_EQ(count_of(log, " from demo stored"), kDemoLinesKept) << log;

    // Lines start with their UTC time, "2026-03-01T18:04:05.123456Z".
    const auto seconds_at = [&](std::string_view part) {
        const auto at = log.find(part);
        const auto line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const std::string_view time =
            std::string_view(log).substr(line + 11, 15);  // 18:04:05.123456
        return std::stoi(std::string(time.substr(0, 2))) * 3600.0 +
               std::stoi(std::string(time.substr(3, 2))) * 60.0 +
               std::stod(std::string(time.substr(6)));
    };
    // The hotkeys are registered shortly before the demo task is spawned.
    const double delay = seconds_at(kDemo) - seconds_at("hotkeys not registered");
    EXPECT_GE(delay, 3.9);
    EXPECT_LT(delay, 8.0);
    // The pipeline starts for the configured game; a hotkey is not taken, start-up goes on.
    EXPECT_EQ(count_of(log, "autostart failed"), 0u) << log;
    EXPECT_EQ(count_of(log, "INFO quillmar_desktop::pipeline: pipeline started for dota2 (ocr)"),
              1u)
        << log;
    EXPECT_EQ(
        count_of(
            log,
            R"x(WARN quillmar_desktop: hotkeys not registered: ["ctrl+nonsense (invalid format)"])x"),
        1u)
        << log;

    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0);
}

// Loading the settings resets their game to Dota 2, so the autostart reads the game whose
// window is open, as the main window's start button does; without one, the settings' game.
TEST_F(AppProcess, AutostartReadsTheGameWhoseWindowIsOpen) {
    struct Case {
        std::string_view stored_game;
        std::string window_title;  // empty: no game window
        std::string_view started;
    };
    const Case cases[] = {
        {"cs2", "Counter-Strike 2", "cs2"},
        {"lol", "League of Legends (TM) Client", "lol"},
        {"cs2", "", "dota2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window_title);
        std::optional<quillmar::test::TestWindow> game;
        if (!c.window_title.empty())
            game.emplace(
                quillmar::test::TestWindowOptions{.title = c.window_title, .x = 40, .y = 40});
        const fs::path data = quillmar_home() / c.started;
        fs::create_directories(data);
        std::ofstream(data / "config.json")
            << R"({"version":6,"game":")" << c.stored_game << R"(","overlay":{"enabled":false},)"
            << kConsentField << "}";
        auto app = start({{"QUILLMAR_HOME", data.string()},
                          {"QUILLMAR_AUTOSTART", ""},
                          {"QUILLMAR_PROVIDER", "mock"}});
        const auto main = x_.wait_for_main(app->pid());
        ASSERT_TRUE(main) << app->error_output();
        const std::string started =
            "INFO quillmar_desktop::pipeline: pipeline started for " + std::string(c.started);
        EXPECT_TRUE(wait_until([&] { return count_of(log_text(data), started) == 1; }, 60s))
            << log_text(data);
        EXPECT_EQ(count_of(log_text(data), "pipeline started for"), 1u) << log_text(data);
        x_.request_close(*main);
        EXPECT_EQ(app->wait(30s), 0) << app->error_output();
    }
}

// Without a server, the autostart translates with the player's stored key: it waits until
// the keys are read from the keyring; with no provider that can translate it starts nothing
// and says where translation is set up.
TEST_F(AppProcess, AutostartWaitsForTheStoredKeyAndStartsNothingWithoutOne) {
    for (const bool stored : {false, true}) {
        SCOPED_TRACE(stored);
        if (stored) {
            // The entry as the credential store writes it, put there by the desktop's own tool.
            auto store = std::make_unique<ChildProcess>(
                std::vector<std::string>{"sh", "-c",
                                         "printf sk-stored | secret-tool store --label=deepseek "
                                         "xdg:schema com.quillmarai.desktop.Credential "
                                         "target 'Quillmar AI/deepseek'"},
                EnvChanges{}, dir_.path() / "secret-tool");
            ASSERT_EQ(store->wait(30s), 0) << store->error_output();
        }
        const fs::path data = quillmar_home() / (stored ? "stored" : "none");
        fs::create_directories(data);
        std::ofstream(data / "config.json")
            << R"({"version":6,"ui_lang":"en","consent":{"version":3,"accepted_at":"2026-01-01T00:00:00Z"},)"
            << R"("overlay":{"enabled":false},"translation":{"incoming":"deepseek-flash","fallback":null}})";
        // The provider's address is one nothing answers.
        auto app = start({{"QUILLMAR_HOME", data.string()},
                          {"QUILLMAR_AUTOSTART", ""},
                          {"DEEPSEEK_API_KEY", std::nullopt},
                          {"deepseek_base_url", kNoGateway}});
        const auto main = x_.wait_for_main(app->pid());
        ASSERT_TRUE(main) << app->error_output();
        const std::string expected =
            stored ? "INFO quillmar_desktop::pipeline: pipeline started for dota2"
                   : "WARN quillmar_desktop: autostart failed: Choose a translation provider "
                     "and add its API key in Settings \u2192 Translation to start translating";
        EXPECT_TRUE(wait_until([&] { return count_of(log_text(data), expected) == 1; }, 60s))
            << log_text(data);
        EXPECT_EQ(count_of(log_text(data), "pipeline started for"), stored ? 1u : 0u);
        x_.request_close(*main);
        EXPECT_EQ(app->wait(30s), 0) << app->error_output();
    }
    auto clear = std::make_unique<ChildProcess>(
        std::vector<std::string>{"secret-tool", "clear", "xdg:schema",
                                 "com.quillmarai.desktop.Credential", "target",
                                 "Quillmar AI/deepseek"},
        EnvChanges{}, dir_.path() / "secret-tool-clear");
    EXPECT_EQ(clear->wait(30s), 0) << clear->error_output();
}

// The notice naming the overlay keys goes out while start-up starts the pipeline, before the
// overlay's page has loaded; it still shows on the overlay (its pill in the notice colour).
TEST_F(AppProcess, AutostartShowsTheOverlayKeysNoticeOnTheOverlay) {
    const fs::path data = quillmar_home();
    fs::create_directories(data);
    std::ofstream(data / "config.json") << R"({"version":6,"game":"dota2",)" << kConsentField << "}";
    auto app = start({{"QUILLMAR_HOME", data.string()},
                      {"QUILLMAR_AUTOSTART", ""},
                      {"QUILLMAR_PROVIDER", "mock"}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    std::optional<std::uint64_t> overlay;
    ASSERT_TRUE(wait_until(
        [&] {
            return (overlay = x_.find(app->pid(), "Quillmar AI Overlay")) && x_.viewable(*overlay);
        },
        60s));
    // The pill is rgb(255, 181, 71).
    const auto notice_pixels = [&] {
        auto image = quillmar::win::capture_frame_once(static_cast<std::int64_t>(*overlay), 10s);
        if (!image) return std::size_t{0};
        std::size_t n = 0;
        for (std::size_t i = 0; i + 3 < image->data.size(); i += 4) {
            const auto near = [&](std::size_t c, int want) {
                return std::abs(image->data[i + c] - want) <= 12;
            };
            if (near(2, 255) && near(1, 181) && near(0, 71)) ++n;
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return notice_pixels() > 500; }, 60s)) << log_text(data);
    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0) << app->error_output();
}

// The share of the window's pixels in the main page's background colour (0x121b2d); 0 when
// the window cannot be captured.
double main_page_share(std::uint64_t window) {
    auto image = quillmar::win::capture_frame_once(static_cast<std::int64_t>(window), 10s);
    if (!image || image->data.empty()) return 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < image->data.size(); i += 4)
        if (std::abs(image->data[i + 2] - 0x12) <= 4 && std::abs(image->data[i + 1] - 0x1b) <= 4 &&
            std::abs(image->data[i] - 0x2d) <= 4)
            ++n;
    return static_cast<double>(n) / static_cast<double>(image->data.size() / 4);
}

// A FIFO where the console log should be: the autostart on the UI thread neither waits for a
// writer nor reads it, the main window paints, and the program ends as usual.
TEST_F(AppProcess, AFifoAsTheConsoleLogLeavesTheWindowResponsive) {
    const fs::path data = quillmar_home();
    fs::create_directories(data);
    const fs::path fifo = dir_.path() / "console.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(data / "config.json")
        << R"({"version":6,"game":"dota2","overlay":{"enabled":false},)"
        << R"("games":{"dota2":{"source":"log","console_log":")" << fifo.string() << R"("}},)"
        << kConsentField << "}";
    auto app = start({{"QUILLMAR_HOME", data.string()},
                      {"QUILLMAR_AUTOSTART", ""},
                      {"QUILLMAR_PROVIDER", "mock"}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    EXPECT_TRUE(wait_until(
        [&] { return count_of(log_text(data), "pipeline started for dota2 (log)") == 1; }, 60s))
        << log_text(data);
    EXPECT_TRUE(wait_until([&] { return main_page_share(*main) > 0.5; }, 60s))
        << "the main page did not paint";
    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0) << app->error_output();
}

// The page streaming software shows comes from the running program, on the port and with
// the settings of its config.json.
TEST_F(AppProcess, WithTheStreamPageOnItAnswersOnItsPortAfterStartUp) {
    const std::uint16_t port = quillmar::test::closed_loopback_port();
    ASSERT_NE(port, 0);
    const auto data = quillmar_home();
    fs::create_directories(data);
    std::ofstream(data / "config.json") << R"({"version":6,"stream":{"enabled":true,"port":)"
                                        << port << R"(,"brand_text":"Tonight's stream"}})";
    auto app = start({{"QUILLMAR_HOME", data.string()}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();

    std::string page;
    ASSERT_TRUE(wait_until(
        [&] { return !(page = quillmar::test::loopback_get(port, "/overlay")).empty(); }, 60s))
        << "nothing answers on " << port << "; log: " << log_text(data);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 300);
    EXPECT_THAT(page, HasSubstr("Content-Type: text/html; charset=utf-8\r\n"));
    EXPECT_THAT(page, HasSubstr("<title>Quillmar AI Stream Overlay</title>"));
    EXPECT_THAT(quillmar::test::loopback_get(port, "/api/config"),
                HasSubstr(R"("brand_text":"Tonight's stream")"));
    const std::string started =
        "INFO quillmar_desktop::stream: stream overlay at "
        "http://127.0.0.1:" +
        std::to_string(port) + "/overlay";
    // The port listens a moment before the line is written.
    EXPECT_TRUE(wait_until([&] { return count_of(log_text(data), started) == 1; }, 10s))
        << log_text(data);

    x_.request_close(*main);
    EXPECT_EQ(app->wait(30s), 0) << app->error_output();
}

// Asked to end by a signal, the program ends as through the tray's Quit: the running
// recording is saved before the process goes.
TEST_F(AppProcess, TerminationSignalsQuitCleanlyAndSaveTheRecording) {
    for (const auto& [signal, name] :
         {std::pair{SIGTERM, "term"}, std::pair{SIGINT, "int"}, std::pair{SIGHUP, "hup"}}) {
        SCOPED_TRACE(name);
        const fs::path data = quillmar_home() / name;
        fs::create_directories(data);
        std::ofstream(data / "config.json")
            << R"({"version":6,"game":"lol","record":true,"overlay":{"enabled":false},)"
            << kConsentField << "}";
        auto app = start({{"QUILLMAR_HOME", data.string()},
                          {"QUILLMAR_AUTOSTART", "1"},
                          {"QUILLMAR_PROVIDER", "mock"}});
        const auto main = x_.wait_for_main(app->pid());
        ASSERT_TRUE(main) << app->error_output();
        fs::path recording;
        ASSERT_TRUE(wait_until(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(data / "recordings", ec))
                    if (fs::exists(e.path() / "meta.json")) recording = e.path();
                return !recording.empty();
            },
            60s));

        ::kill(app->pid(), signal);
        EXPECT_EQ(app->wait(30s), 0) << app->error_output();
        const std::string events = quillmar::test::file_text(recording / "events.jsonl");
        EXPECT_NE(events.rfind(R"("type":"stop"})"), std::string::npos) << events;
        EXPECT_TRUE(fs::exists(recording / "summary.json"));
        EXPECT_EQ(count_of(log_text(data), "INFO quillmar_desktop: asked to quit by a signal"), 1u);
    }
}

// The program built here finds the PP-OCR models that setup fetched beside itself: a first
// start with an empty data folder reads a game window with them, without a notice that they
// are missing.
TEST_F(AppProcess, BuiltHereItReadsWithTheModelsBesideIt) {
    const quillmar::GameInfo& dota = quillmar::game_info(quillmar::GameId::dota2);
    quillmar::test::TestWindow game({.title = std::string(dota.window_titles.front()),
                                     .class_name = dota.window_classes.empty()
                                                       ? "game"
                                                       : std::string(dota.window_classes.front()),
                                     .width = 640,
                                     .height = 480});
    fs::create_directories(quillmar_home());
    std::ofstream(quillmar_home() / "config.json")
        << R"({"version":6,"ui_lang":"en","user_lang":"en","expected_langs":["en","es"],)"
           R"("consent":{"version":3,"accepted_at":"2026-01-01T00:00:00Z"},"game":"dota2",)"
           R"("games":{"dota2":{"source":"ocr"}},"overlay":{"enabled":false}})";
    auto app = start({{"QUILLMAR_HOME", quillmar_home().string()},
                      {"QUILLMAR_AUTOSTART", "1"},
                      {"QUILLMAR_PROVIDER", "mock"}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    const std::string reading = "reading chat game=dota2 engine=";
    EXPECT_TRUE(wait_until([&] { return count_of(log_text(quillmar_home()), reading) > 0; }, 120s));
    const std::string log = log_text(quillmar_home());
    EXPECT_THAT(log, HasSubstr(reading + "paddle fallback=false")) << log;
    EXPECT_FALSE(fs::exists(quillmar_home() / "models"));
    app->terminate();
}

TEST_F(AppProcess, WithoutASessionBusItRunsAloneWithOneWarning) {
    const auto data = quillmar_home();
    auto app =
        start({{"QUILLMAR_HOME", data.string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()}});
    const auto main = x_.wait_for_main(app->pid());
    ASSERT_TRUE(main) << app->error_output();
    constexpr std::string_view kWarning = "WARN quillmar_desktop: no session bus";
    wait_until([&] { return count_of(log_text(data), kWarning) > 0; }, 60s);
    EXPECT_EQ(count_of(log_text(data), kWarning), 1u) << log_text(data);
    x_.request_close(*main);
    EXPECT_EQ(app->wait(120s), 0) << app->error_output();
}

TEST_F(AppProcess, AFolderThatCannotBeCreatedEndsStartUpWithOneLine) {
    // Running as root, a path under a regular file is what cannot be created.
    const fs::path file = dir_.path() / "file";
    std::ofstream(file) << "not a folder";
    const std::pair<EnvChanges, fs::path> cases[] = {
        {{{"HOME", (file / "home").string()}},
         file / "home" / ".local" / "share" / kDataFolderName},
        {{{"QUILLMAR_HOME", (file / "data").string()}}, file / "data"},
    };
    for (const auto& [env, folder] : cases) {
        auto app = start(env);
        const auto code = app->wait(60s);
        ASSERT_TRUE(code) << folder;
        EXPECT_GT(*code, 0) << folder;
        const std::string err = app->error_output();
        EXPECT_EQ(count_of(err, "error while running Quillmar AI: "), 1u) << err;
        EXPECT_THAT(err, HasSubstr("error while running Quillmar AI: cannot create the folder " +
                                   folder.string() + ": Not a directory\n"));
    }
}

TEST_F(AppProcess, WithoutADisplayItEndsWithTheRunError) {
    auto app = start({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
    const auto code = app->wait(60s);
    ASSERT_TRUE(code);
    EXPECT_GT(*code, 0);
    EXPECT_THAT(app->error_output(), HasSubstr("error while running Quillmar AI"));
    EXPECT_FALSE(fs::exists(home_data())) << "nothing is created before the display is known";
}

}  // namespace

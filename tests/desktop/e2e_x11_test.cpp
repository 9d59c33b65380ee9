// The whole road of chat lines, with the real program run as a process on an X server and a
// session bus of the test's own: a game-like window shows chat lines (and the game's console
// log grows, for the games that write one); the program reads them, translates them through
// a fake gateway on 127.0.0.1 and shows the translations in the overlay, the feed and the
// stream page, and writes them into the session log. A reply written in the composer (its
// hotkey and the typing sent with XTest) is pasted into the game window. Screenshots of the
// main window and the overlay go to build/test-artifacts/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_windows.hpp"
#include "chat_render.hpp"
#include "child_process.hpp"
#include "fake_http_server.hpp"
#include "loopback_client.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/win/capture.hpp"
#include "quillmar/win/image.hpp"
#include "quillmar/win/input.hpp"
#include "servers_environment.hpp"
#include "temp_dir.hpp"
#include "test_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillmar;
using test::count_of;
using test::file_text;
using test::wait_until;

const auto* const kServers = ::testing::AddGlobalTestEnvironment(
    new test::ServersEnvironment(test::Servers::x_bus_and_keyring));

constexpr unsigned kWidth = 1280, kHeight = 720;

// What the fake gateway makes of a text: visibly a translation, and tied to its original.
std::string translated(std::string_view text) {
    return "EN: " + std::string(text);
}

// The fake gateway: every translation streams in two pieces and ends with "done"; the ping
// succeeds; the account answers for the signed-in test user.
void serve_gateway(test::FakeHttpServer& gateway) {
    gateway.set_handler([](const test::FakeRequest& request) {
        if (request.method == "POST" && request.target == "/v1/translate") {
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            const std::string text =
                body.is_object() && body["text"].is_string() ? body["text"].get<std::string>() : "";
            const std::string out = translated(text);
            const nlohmann::json first = {{"text", out.substr(0, 4)}};
            const nlohmann::json done = {
                {"text", out}, {"route", "gateway"}, {"usage", 1}, {"remaining", 99}};
            return test::FakeResponse::sse(
                {"event: delta\ndata: " + first.dump() + "\n\n",
                 "event: delta\ndata: " + nlohmann::json{{"text", out.substr(4)}}.dump() + "\n\n",
                 "event: done\ndata: " + done.dump() + "\n\n"});
        }
        // The route check of every pipeline start: a failed ping is told to the player.
        if (request.method == "GET" && request.target == "/v1/ping")
            return test::FakeResponse::json(200, "{}");
        if (request.method == "GET" && request.target == "/v1/me") {
            return test::FakeResponse::json(
                200,
                R"({"user":"u_test","email":"test@127.0.0.1","logins":["email"],)"
                R"("usage":{"incoming":0,"outgoing":0},"limits":{"incoming":1000,"outgoing":100}})");
        }
        return test::FakeResponse::json(404, R"({"error":{"code":"not_found"}})");
    });
}

struct GameCase {
    GameId game;
    // Started by the start-up switch (Dota 2, whose window is open), or as a player starts
    // the other games, with the main window's start button; both take the game of the game
    // window they find.
    bool autostart = false;
    // A chat line as the game shows it, one the game writes to its console log (empty: the
    // game writes none), and what each says.
    test::ChatSampleLine shown;
    std::string logged;
    std::string logged_text;
    // The player's choice of typing replies into the game, where the game's default is off.
    std::optional<bool> auto_send;
};

std::string case_name(const ::testing::TestParamInfo<GameCase>& info) {
    return std::string(enum_word(info.param.game));
}

class EndToEnd : public ::testing::TestWithParam<GameCase> {
  protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display";
        ASSERT_TRUE(windows_.connected());
        serve_gateway(gateway_);
    }

    fs::path data() const { return dir_.path() / "data"; }

    // Consent given, the game's source and console log, the session log on, the stream page
    // on a free port, the player reading English.
    void write_config(const GameCase& c, std::uint16_t stream_port, const fs::path& console_log) {
        nlohmann::json game = {{"source", c.logged.empty() ? "ocr" : "auto"}};
        if (!c.logged.empty()) game["console_log"] = console_log.string();
        if (c.auto_send) game["auto_send"] = *c.auto_send;
        const nlohmann::json config = {
            {"version", 6},
            {"ui_lang", "en"},
            {"user_lang", "en"},
            {"consent", {{"version", 3}, {"accepted_at", "2026-01-01T00:00:00Z"}}},
            {"game", enum_word(c.game)},
            {"games", {{enum_word(c.game), game}}},
            {"log_sessions", true},
            {"stream", {{"enabled", true}, {"port", stream_port}}},
        };
        fs::create_directories(data());
        std::ofstream(data() / "config.json") << config.dump(2);
        // The program looks for the OCR models in its data folder.
        fs::create_directories(data() / "models");
        fs::create_directory_symlink(fs::path(QUILLMAR_MODELS_DIR) / "paddle",
                                     data() / "models" / "paddle");
    }

    // The game window: the game's title, the chat line in the game's chat region.
    std::unique_ptr<test::TestWindow> game_window(const GameCase& c) {
        const GameInfo& info = game_info(c.game);
        auto window = std::make_unique<test::TestWindow>(test::TestWindowOptions{
            .title = std::string(info.window_titles.front()),
            .class_name =
                info.window_classes.empty() ? "game" : std::string(info.window_classes.front()),
            .width = kWidth,
            .height = kHeight});
        const auto roi = info.default_roi;
        const auto rw = static_cast<std::uint32_t>(roi.w * kWidth);
        const auto rh = static_cast<std::uint32_t>(roi.h * kHeight);
        const auto chat = test::render_chat(
            {test::chat_say(c.shown.tag, c.shown.speaker, c.shown.color, c.shown.message)}, rw, rh);
        win::BgraImage picture{std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4, 0),
                               kWidth, kHeight};
        for (std::size_t i = 0; i < picture.data.size(); i += 4) {
            picture.data[i] = test::kChatBackground.b;
            picture.data[i + 1] = test::kChatBackground.g;
            picture.data[i + 2] = test::kChatBackground.r;
            picture.data[i + 3] = 255;
        }
        const auto x0 = static_cast<std::uint32_t>(roi.x * kWidth);
        const auto y0 = static_cast<std::uint32_t>(roi.y * kHeight);
        for (std::uint32_t y = 0; y < rh; ++y)
            std::memcpy(&picture.data[((y0 + y) * std::size_t{kWidth} + x0) * 4],
                        &chat.image.data[y * std::size_t{rw} * 4], std::size_t{rw} * 4);
        window->show(picture);
        return window;
    }

    // The start button's middle in the main window: the centre of its green, found in a
    // picture of the window.
    std::optional<std::pair<int, int>> start_button(std::uint64_t main) {
        auto image = win::capture_frame_once(static_cast<std::int64_t>(main), 10s);
        if (!image) return std::nullopt;
        std::uint64_t sx = 0, sy = 0, n = 0;
        for (std::uint32_t y = 0; y < image->height; ++y) {
            for (std::uint32_t x = 0; x < image->width; ++x) {
                const std::uint8_t* p = &image->data[(std::size_t{y} * image->width + x) * 4];
                const int b = p[0], g = p[1], r = p[2];
                if (g > 160 && r > 20 && r < 90 && b > 100 && b < 170) sx += x, sy += y, ++n;
            }
        }
        if (n < 500) return std::nullopt;
        return std::pair{static_cast<int>(sx / n), static_cast<int>(sy / n)};
    }

    std::string session_log() const {
        std::string text;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "sessions", ec))
            text += file_text(e.path());
        return text;
    }

    std::string app_log() const {
        std::string text;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data() / "logs", ec))
            text += file_text(e.path());
        return text;
    }

    // A screenshot of the program's window titled `title` into build/test-artifacts/.
    void screenshot(pid_t pid, std::string_view title, const std::string& file) {
        const auto window = windows_.find(pid, title);
        ASSERT_TRUE(window) << "no window " << title;
        auto image = win::capture_frame_once(static_cast<std::int64_t>(*window), 10s);
        ASSERT_TRUE(image) << image.error();
        auto png = win::image_encode_png(*image);
        ASSERT_TRUE(png) << png.error();
        const fs::path folder = QUILLMAR_ARTIFACTS_DIR;
        fs::create_directories(folder);
        std::ofstream(folder / file, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
    }

    test::TempDir dir_{"quillmar-e2e"};
    test::FakeHttpServer gateway_;
    test::AppWindows windows_;
};

TEST_P(EndToEnd, ReadsTranslatesShowsAndRepliesIntoTheGame) {
    const GameCase& c = GetParam();
    const std::uint16_t stream_port = test::closed_loopback_port();
    const fs::path console_log = dir_.path() / "console.log";
    write_config(c, stream_port, console_log);
    if (!c.logged.empty()) std::ofstream(console_log) << "Host_NewGame on map\n";
    auto game = game_window(c);

    const std::string supp = std::string(QUILLMAR_SOURCE_DIR) + "/tests/desktop/";
    test::ChildProcess app(
        {QUILLMAR_BINARY},
        {{"HOME", (dir_.path() / "home").string()},
         {"QUILLMAR_HOME", data().string()},
         {"QUILLMAR_AUTOSTART", c.autostart ? std::optional<std::string>("") : std::nullopt},
         {"QUILLMAR_GATEWAY_URL", gateway_.url()},
         {"QUILLMAR_TOKEN", "e2e-test-token"},
         {"QUILLMAR_PROVIDER", std::nullopt},
         {"QUILLMAR_DEMO", std::nullopt},
         {"XDG_DATA_HOME", std::nullopt},
         {"NO_AT_BRIDGE", "1"},
         {"LSAN_OPTIONS", "suppressions=" + supp + "lsan-webkit.supp"},
         {"UBSAN_OPTIONS",
          "print_stacktrace=1:halt_on_error=1:suppressions=" + supp + "ubsan-webkit.supp"}},
        dir_.path() / "app");
    const auto main = windows_.wait_for_main(app.pid());
    ASSERT_TRUE(main) << app.error_output();
    // Counter-Strike 2 is read from its console log alone when there is one.
    std::vector<std::string> expected;
    if (c.game != GameId::cs2 || c.logged.empty()) expected.push_back(translated(c.shown.message));
    if (!c.logged.empty()) expected.push_back(translated(c.logged_text));
    const auto all_in = [&](const std::string& text) {
        for (const std::string& e : expected)
            if (text.find(e) == std::string::npos) return false;
        return true;
    };
    // The stream page's event stream, listened to from before the first line until every
    // translation has come, once the stream server takes connections (it binds its port
    // beside the window's start, not before it).
    ASSERT_TRUE(wait_until(
        [&] { return !test::loopback_get(stream_port, "/api/recent", 2s, 5s).empty(); }, 60s));
    auto events_read = std::async(std::launch::async, [&] {
        return test::loopback_get(stream_port, "/events", 150s, 150s, all_in);
    });

    if (!c.autostart) {
        // The page is ready once its button is drawn.
        std::optional<std::pair<int, int>> button;
        ASSERT_TRUE(wait_until([&] { return (button = start_button(*main)).has_value(); }, 60s));
        ASSERT_TRUE(windows_.click(*main, button->first, button->second));
    }
    const std::string started = "pipeline started for " + std::string(enum_word(c.game));
    ASSERT_TRUE(wait_until([&] { return count_of(app_log(), started) > 0; }, 60s)) << app_log();
    // The console log grows once the program reads it from its end.
    if (!c.logged.empty()) {
        std::this_thread::sleep_for(2s);
        std::ofstream(console_log, std::ios::app) << c.logged << "\n";
    }

    EXPECT_TRUE(wait_until([&] { return all_in(session_log()); }, 120s))
        << "session log:\n"
        << session_log() << "\nprogram log:\n"
        << app_log();

    // The stream page's recent items and its event stream.
    const std::string recent = test::loopback_get(stream_port, "/api/recent");
    EXPECT_TRUE(all_in(recent)) << recent;
    const std::string events = events_read.get();
    EXPECT_TRUE(all_in(events)) << events;

    // The overlay shows, and both windows are kept as pictures.
    const auto overlay = windows_.find(app.pid(), "Quillmar AI Overlay");
    ASSERT_TRUE(overlay);
    EXPECT_TRUE(windows_.viewable(*overlay));
    const std::string name(enum_word(c.game));
    screenshot(app.pid(), "Quillmar AI", "e2e-" + name + "-main.png");
    screenshot(app.pid(), "Quillmar AI Overlay", "e2e-" + name + "-overlay.png");

    // A reply: the composer's hotkey pressed over the game, the text typed, Enter; the
    // translation is pasted into the game window with the game's chat key. The composer
    // replies into the window in front when its hotkey is pressed, and with no window
    // manager nothing brings the game forward but the game itself. The typing waits until the
    // composer has painted.
    game->focus();
    ASSERT_TRUE(win::send_key_combo("ctrl+alt+c"));
    ASSERT_TRUE(wait_until(
        [&] {
            const auto composer = windows_.find(app.pid(), "Quillmar AI Composer");
            if (!composer || !windows_.viewable(*composer)) return false;
            // Painted: its pixels are no longer all alike.
            const auto image = win::capture_frame_once(static_cast<std::int64_t>(*composer), 5s);
            if (!image) return false;
            const auto& px = image->data;
            for (std::size_t i = 4; i + 4 <= px.size(); i += 4)
                if (!std::equal(px.begin(), px.begin() + 4,
                                px.begin() + static_cast<std::ptrdiff_t>(i)))
                    return true;
            return false;
        },
        60s));
    std::this_thread::sleep_for(1s);
    for (const char* key : {"g", "g", "w", "p", "Return"}) {
        ASSERT_TRUE(win::send_key_combo(key));
        std::this_thread::sleep_for(50ms);
    }
    std::vector<test::TestKeyEvent> received;
    EXPECT_TRUE(wait_until(
        [&] {
            for (auto& e : game->key_events()) received.push_back(std::move(e));
            return count_of(session_log(), translated("ggwp")) > 0 &&
                   std::ranges::any_of(received, [](const test::TestKeyEvent& e) {
                       return e.press && e.key == "v";
                   });
        },
        60s))
        << "session log:\n"
        << session_log() << "\nprogram log:\n"
        << app_log();
    app.terminate();
}

INSTANTIATE_TEST_SUITE_P(
    Games, EndToEnd,
    ::testing::Values(GameCase{.game = GameId::dota2,
                               .shown = {.tag = "[Allies]",
                                         .speaker = "Pablo",
                                         .color = {0x33, 0x99, 0xff},
                                         .message = "vamos todos a mid ahora"},
                               .logged = "12/17 07:00:01 [All] Mia: hola a todos y buena suerte",
                               .logged_text = "hola a todos y buena suerte"},
                      GameCase{.game = GameId::cs2,
                               .shown = {.tag = "[ALL]",
                                         .speaker = "Pablo",
                                         .color = {0xea, 0xbe, 0x54},
                                         .message = "vamos a la zona B ahora"},
                               .logged = "12/17 07:00:01 [ALL] Mia: hola a todos y buena suerte",
                               .logged_text = "hola a todos y buena suerte"},
                      GameCase{.game = GameId::lol,
                               .shown = {.tag = "[All]",
                                         .speaker = "Pablo",
                                         .color = {0x33, 0x99, 0xff},
                                         .message = "vamos todos al dragon ahora"},
                               .auto_send = true}),
    case_name);

}  // namespace

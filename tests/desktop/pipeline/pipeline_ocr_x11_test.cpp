// The screen reader end to end: the pipeline harness as a child process reads a game-like
// window on an X server of the test's own, showing chat lines drawn by the chat renderer,
// with the system OCR engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chat_render.hpp"
#include "harness_process.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/win/capture.hpp"
#include "servers_environment.hpp"
#include "temp_dir.hpp"
#include "test_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillmar;
using quillmar::test::Harness;
using quillmar::test::of_type;
using quillmar::test::TestWindow;

const auto* const kServer =
    ::testing::AddGlobalTestEnvironment(new test::ServersEnvironment(test::Servers::x));

constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 240;
constexpr Rgb kBlueName{0x33, 0x99, 0xff};
constexpr Rgb kGreenName{0x66, 0xdd, 0x44};

// Settings of a data folder: the system engine, the whole window as the chat region.
fs::path data_home(const fs::path& root, std::string_view game) {
    const fs::path home = root / "data";
    fs::create_directories(home);
    std::ofstream(home / "config.json")
        << R"({"version":6,"ui_lang":"en","user_lang":"zh","overlay":{"enabled":false},)"
        << R"("ocr":{"engine":"windows","interval_ms":150},"games":{")" << game
        << R"(":{"source":"ocr","roi":{"x":0,"y":0,"w":1,"h":1}}}})";
    return home;
}

std::vector<std::string> line_texts(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> texts;
    for (const auto& l : of_type(lines, "line")) texts.push_back(l["item"]["text"]);
    return texts;
}

bool has_text(const std::vector<std::string>& texts, std::string_view text) {
    return std::ranges::any_of(texts, [&](const std::string& t) { return t == text; });
}

// The last status sent, or null.
nlohmann::json last_status(const std::vector<nlohmann::json>& lines) {
    const auto statuses = of_type(lines, "status");
    return statuses.empty() ? nlohmann::json() : statuses.back()["status"];
}

bool status_message_is(const std::vector<nlohmann::json>& lines, std::string_view text) {
    const auto s = last_status(lines);
    return s.is_object() && s["message"].is_string() && s["message"] == text;
}

TEST(PipelineOcr, ReadsChangingLinesOfTheGameWindowOnlyAndFollowsItsLifecycle) {
    test::TempDir dir{"quillmar-ocr-pipeline"};
    const fs::path home = data_home(dir.path(), "cs2");

    Harness harness({"--home", home.string(), "--game", "cs2", "--source", "ocr"}, dir.path());
    // No window yet: a status every two seconds, no window found, and the start's "looking
    // for the window" has given way to what the player should do.
    ASSERT_TRUE(harness.wait([](const auto& lines) {
        return of_type(lines, "status").size() >= 2 && last_status(lines)["window_found"] == false;
    }));
    EXPECT_EQ(of_type(harness.lines(), "status").front()["status"]["message"],
              "Looking for the game window…");
    EXPECT_TRUE(status_message_is(harness.lines(),
                                  "Waiting for the Counter-Strike 2 window (use borderless "
                                  "windowed mode)"))
        << last_status(harness.lines()).dump();

    auto game = std::make_unique<TestWindow>(test::TestWindowOptions{
        .title = "Counter-Strike 2", .x = 100, .y = 100, .width = kWidth, .height = kHeight});
    const std::vector<std::vector<std::string>> rounds = {
        {"Nightfall: push mid together now", "Вася: удачи всем ребята"},
        {"Pablo: vamos equipo otra partida", "Маша: хорошая игра всем"},
    };
    const auto show_round = [&](TestWindow& window, const std::vector<std::string>& texts) {
        std::vector<std::vector<test::ChatSpan>> lines;
        for (const std::string& text : texts) {
            const auto colon = text.find(':');
            lines.push_back(
                test::chat_say("", text.substr(0, colon), kBlueName, text.substr(colon + 2)));
        }
        window.show(test::render_chat(lines, kWidth, kHeight).image);
    };
    show_round(*game, rounds[0]);
    ASSERT_TRUE(harness.wait(
        [](const auto& lines) {
            const auto s = last_status(lines);
            return s.is_object() && s["window_found"] == true;
        },
        60s));
    {
        const auto s = last_status(harness.lines());
        EXPECT_EQ(s["window_title"], "Counter-Strike 2");
        EXPECT_FALSE(s["ocr_engines"].empty());
        EXPECT_TRUE(s["message"].is_null());
    }

    // Another client's window over the chat region never reaches the frames.
    TestWindow cover({.title = "notes", .x = 120, .y = 110, .width = 500, .height = 120});
    cover.show(
        test::render_chat({test::chat_say("", "Intruder", kGreenName, "this must never be read")},
                          500, 120)
            .image);
    cover.raise();

    for (std::size_t round = 0; round < rounds.size(); ++round) {
        if (round > 0) show_round(*game, rounds[round]);
        ASSERT_TRUE(harness.wait(
            [&](const auto& lines) {
                const auto texts = line_texts(lines);
                return std::ranges::all_of(rounds[round], [&](const std::string& shown) {
                    return has_text(texts, shown.substr(shown.find(':') + 2));
                });
            },
            60s))
            << ::testing::PrintToString(line_texts(harness.lines()));
        std::this_thread::sleep_for(2s);
    }
    for (const std::string& text : line_texts(harness.lines()))
        EXPECT_EQ(text.find("never"), std::string::npos) << text;
    {
        const auto lines = of_type(harness.lines(), "line");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front()["item"]["speaker"], "Nightfall");
    }

    // Unmapped: no frames arrive, and after five seconds the player is told.
    game->unmap();
    EXPECT_TRUE(harness.wait(
        [](const auto& lines) {
            return status_message_is(
                lines, "No picture from the game: is it minimized or in exclusive fullscreen?");
        },
        30s));
    // Closed: the window-closed text, which the window search keeps.
    game.reset();
    EXPECT_TRUE(harness.wait(
        [](const auto& lines) {
            const auto s = last_status(lines);
            return status_message_is(lines,
                                     "The game window was closed; waiting for it to open "
                                     "again…") &&
                   s["window_found"] == false;
        },
        30s));
    // A new window: reading resumes.
    TestWindow again(
        {.title = "Counter-Strike 2", .x = 100, .y = 100, .width = kWidth, .height = kHeight});
    const std::vector<std::string> last_round = {"Zed: one more round please"};
    show_round(again, last_round);
    EXPECT_TRUE(harness.wait(
        [&](const auto& lines) { return has_text(line_texts(lines), "one more round please"); },
        60s))
        << ::testing::PrintToString(line_texts(harness.lines()));
    EXPECT_EQ(last_status(harness.lines())["window_found"], true);

    // Stopping while frames are read returns once the read under way ends.
    EXPECT_GE(harness.run("stop"), 0);
}

TEST(PipelineOcr, Dota2KeepsLinesWithAColouredNameAfterTheChannelTagAndDropsAWhiteName) {
    test::TempDir dir{"quillmar-ocr-pipeline"};
    const fs::path home = data_home(dir.path(), "dota2");
    TestWindow game({.title = "Dota 2", .x = 50, .y = 50, .width = kWidth, .height = kHeight});
    game.show(test::render_chat(
                  {test::chat_say("[All]", "Nightfall", kBlueName, "glhf everyone have fun"),
                   test::chat_say("[Allies]", "Вася", kGreenName, "иду на мид сейчас"),
                   // A white name is no player's: the filter drops the line.
                   test::chat_say("[All]", "Ghost", test::kChatWhite, "nobody should see this")},
                  kWidth, kHeight)
                  .image);

    Harness harness({"--home", home.string(), "--game", "dota2", "--source", "ocr"}, dir.path());
    ASSERT_TRUE(harness.wait(
        [&](const auto& lines) {
            const auto texts = line_texts(lines);
            return has_text(texts, "glhf everyone have fun") &&
                   has_text(texts, "иду на мид сейчас");
        },
        60s))
        << ::testing::PrintToString(harness.lines());
    // The three lines came in the same frames; give the third the same time once more.
    std::this_thread::sleep_for(2s);
    const auto lines = of_type(harness.lines(), "line");
    EXPECT_EQ(lines.front()["item"]["speaker"], "Nightfall");
    for (const std::string& text : line_texts(lines))
        EXPECT_EQ(text.find("nobody"), std::string::npos) << text;
    EXPECT_GE(harness.run("stop"), 0);
}

// A Dota 2 window 1280 x 720 with the game's default chat regions, read once a second.
constexpr unsigned kDotaWidth = 1280;
constexpr unsigned kDotaHeight = 720;
constexpr auto kSlowInterval = 1000ms;

fs::path dota_phase_home(const fs::path& root) {
    const fs::path home = root / "data";
    fs::create_directories(home);
    std::ofstream(home / "config.json")
        << R"({"version":6,"ui_lang":"en","user_lang":"zh","overlay":{"enabled":false},)"
        << R"("ocr":{"engine":"windows","interval_ms":)" << kSlowInterval.count()
        << R"(},"games":{"dota2":{"source":"ocr"}}})";
    return home;
}

// `image` drawn into `frame` (a whole window) over the window rectangle `at`.
void draw_into(win::BgraImage& frame, const win::BgraImage& image, const win::PixelRect& at) {
    for (std::uint32_t y = 0; y < image.height && at.y + y < frame.height; ++y)
        std::copy_n(&image.data[std::size_t{y} * image.width * 4],
                    std::size_t{std::min(image.width, frame.width - at.x)} * 4,
                    &frame.data[(std::size_t{at.y + y} * frame.width + at.x) * 4]);
}

// The Dota 2 window: the chat input's channel prefix in the input strip of one screen (none
// during play), and one chat line near the top of the hero-pick chat region.
win::BgraImage dota_screen(const std::optional<RoiFrac>& strip, std::string_view pick_line) {
    win::BgraImage frame = test::render_chat({}, kDotaWidth, kDotaHeight).image;
    if (strip) {
        const win::PixelRect s = win::capture_crop_rect(kDotaWidth, kDotaHeight, *strip);
        const test::ChatStyle small{.font_px = 16, .line_px = 24, .left_px = 4};
        draw_into(frame, test::render_chat({{{"To (Allies): "}}}, s.w, s.h, small).image, s);
    }
    if (!pick_line.empty()) {
        const GameInfo& dota = game_info(GameId::dota2);
        win::PixelRect r = win::capture_crop_rect(kDotaWidth, kDotaHeight, *dota.default_draft_roi);
        r.y += 24;
        r.h = 40;
        draw_into(frame,
                  test::render_chat({test::chat_say("[All]", "Nightfall", kBlueName, pick_line)},
                                    r.w, r.h)
                      .image,
                  r);
    }
    return frame;
}

constexpr std::string_view kPick = "Hero pick: translating the chat below";
constexpr std::string_view kMenu = "Main menu: translating the chat below";
constexpr std::string_view kPlay = "Match started: translating in-game chat";

// The notices of screen changes (the route to the translation service has its own).
std::vector<std::string> phase_notices(const std::vector<nlohmann::json>& lines) {
    std::vector<std::string> texts;
    for (const auto& n : of_type(lines, "notice"))
        if (const std::string text = n["text"]; text == kPick || text == kMenu || text == kPlay)
            texts.push_back(text);
    return texts;
}

// The screen reader tells the hero-pick and main-menu screens by the channel prefix in their
// chat input strips, reads the region of the screen it saw, and goes back to play only after
// the third probe in a row that finds no prefix.
TEST(PipelineOcr, Dota2PhaseFollowsTheInputStripsAndPlayComesBackOnTheThirdMiss) {
    const GameInfo& dota = game_info(GameId::dota2);
    test::TempDir dir{"quillmar-ocr-phase"};
    const fs::path home = dota_phase_home(dir.path());
    TestWindow game(
        {.title = "Dota 2", .x = 0, .y = 0, .width = kDotaWidth, .height = kDotaHeight});
    // The line lies below the chat region of play: only the hero-pick region holds it.
    game.show(dota_screen(dota.draft_input_strip, "pick a support please"));

    Harness harness({"--home", home.string(), "--game", "dota2"}, dir.path());
    ASSERT_TRUE(harness.wait(
        [&](const auto& lines) { return has_text(line_texts(lines), "pick a support please"); },
        90s))
        << ::testing::PrintToString(harness.lines());
    EXPECT_EQ(phase_notices(harness.lines()), std::vector<std::string>{std::string(kPick)});

    game.show(dota_screen(dota.menu_input_strip, ""));
    ASSERT_TRUE(
        harness.wait([&](const auto& lines) { return phase_notices(lines).size() == 2; }, 60s));

    // Three probes need two frame intervals at least after the first frame without a
    // prefix; a slow machine only makes the wait longer.
    const auto plain_since = std::chrono::steady_clock::now();
    game.show(dota_screen(std::nullopt, ""));
    std::optional<std::chrono::steady_clock::duration> back_after;
    while (!back_after && std::chrono::steady_clock::now() - plain_since < 60s) {
        if (phase_notices(harness.lines()).size() == 3)
            back_after = std::chrono::steady_clock::now() - plain_since;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(back_after) << ::testing::PrintToString(phase_notices(harness.lines()));
    EXPECT_GE(*back_after, 2 * kSlowInterval);

    // Every further miss leaves play as it is: nothing more is said.
    std::this_thread::sleep_for(3 * kSlowInterval);
    EXPECT_EQ(
        phase_notices(harness.lines()),
        (std::vector<std::string>{std::string(kPick), std::string(kMenu), std::string(kPlay)}));
    EXPECT_GE(harness.run("stop"), 0);
}

// Once the console log tells the screen, the input strips are no longer probed.
TEST(PipelineOcr, Dota2ScreenIsLeftToTheConsoleLogOnceItTells) {
    const GameInfo& dota = game_info(GameId::dota2);
    test::TempDir dir{"quillmar-ocr-phase"};
    const fs::path home = dota_phase_home(dir.path());
    const fs::path log = dir.path() / "console.log";
    std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";
    TestWindow game(
        {.title = "Dota 2", .x = 0, .y = 0, .width = kDotaWidth, .height = kDotaHeight});
    game.show(dota_screen(std::nullopt, ""));

    Harness harness(
        {"--home", home.string(), "--game", "dota2", "--source", "auto", "--log", log.string()},
        dir.path());
    ASSERT_TRUE(harness.wait(
        [](const auto& lines) {
            const auto s = last_status(lines);
            return s.is_object() && s["window_found"] == true;
        },
        60s));
    std::ofstream(log, std::ios::app)
        << "10/21 19:00:05 ChangeGameUIState: A -> DOTA_GAME_UI_STATE_DASHBOARD\n";
    ASSERT_TRUE(harness.wait([](const auto& lines) { return !phase_notices(lines).empty(); }, 30s));

    // The hero-pick prefix on the screen, and probes that would miss the menu's: the log's
    // main menu stays.
    game.show(dota_screen(dota.draft_input_strip, ""));
    std::this_thread::sleep_for(5 * kSlowInterval);
    EXPECT_EQ(phase_notices(harness.lines()), std::vector<std::string>{std::string(kMenu)});
    EXPECT_GE(harness.run("stop"), 0);
}

}  // namespace

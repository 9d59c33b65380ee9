// A recorded play session end to end: the pipeline harness as a child process reads a
// Counter-Strike 2 console log that this test appends to, and, for the recording only, the
// game's window on an X server of the test's own, with a provider key set; the test marks once,
// asks for the recording's status along the way and stops, then checks the folder file by file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chat_render.hpp"
#include "fake_providers.hpp"
#include "harness_process.hpp"
#include "recording_check.hpp"
#include "scoped_env.hpp"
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

constexpr Rgb kBlueName{0x33, 0x99, 0xff};
// The chat tile fills the top left quarter of the window, which is the chat region.
constexpr unsigned kTileWidth = 480;
constexpr unsigned kTileHeight = 270;
constexpr const char* kFakeKey = "sk-recording-fake-7f3a9c2e51";

void show_chat(TestWindow& window, const std::vector<std::string>& messages) {
    std::vector<std::vector<test::ChatSpan>> lines;
    for (const std::string& m : messages)
        lines.push_back(test::chat_say("", "Nightfall", kBlueName, m));
    window.show(test::render_chat(lines, kTileWidth, kTileHeight).image);
}

// The recording's status as the settings page gets it.
nlohmann::json recording_status(Harness& harness) {
    const auto count = [](const auto& lines) {
        return std::ranges::count_if(lines, [](const auto& l) { return l.contains("recording"); });
    };
    const auto before = count(harness.lines());
    harness.send("recording");
    EXPECT_TRUE(harness.wait([&](const auto& lines) { return count(lines) > before; }));
    nlohmann::json last;
    for (const auto& l : harness.lines())
        if (l.contains("recording")) last = l["recording"];
    return last;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::vector<nlohmann::json> full_frames(const fs::path& dir) {
    std::vector<nlohmann::json> shots;
    for (const auto& e : test::recording_events(dir))
        if (e.value("type", "") == "full_frame") shots.push_back(e);
    return shots;
}

TEST(RecordedSession, LeavesAFolderThatChecksOutFileByFile) {
    test::TempDir dir{"quillmar-recording"};
    const fs::path home = dir.path() / "data";
    fs::create_directories(home);
    std::ofstream(home / "config.json")
        << R"({"version":6,"ui_lang":"en","user_lang":"en","expected_langs":["en"],"record":true,"overlay":{"enabled":false},)"
        << R"("ocr":{"engine":"windows","interval_ms":150,"confirm_frames":1},)"
        << R"("games":{"cs2":{"source":"auto","roi":{"x":0,"y":0,"w":0.25,"h":0.25}}}})";
    const fs::path log = dir.path() / "console.log";
    std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";

    // One OCR language keeps the screen reader quick on a loaded machine.
    // Translation goes straight to a provider with a key; the provider quotes a wrong key back
    // in its refusal, and that key must never reach the recording.
    test::FakeProviderServer provider(test::WireFormat::openai, "sk-the-accepted-key");
    const test::ScopedEnv direct{"QUILLMAR_PROVIDER", "deepseek-flash"};
    const test::ScopedEnv key{"deepseek", kFakeKey};
    const test::ScopedEnv base{"deepseek_base_url", provider.url() + "/v1"};

    TestWindow game({.title = "Counter-Strike 2", .x = 0, .y = 0, .width = 1920, .height = 1080});
    show_chat(game, {"glhf everyone have fun"});

    Harness harness({"--home", home.string(), "--game", "cs2", "--log", log.string()}, dir.path());
    ASSERT_TRUE(harness.wait([](const auto& lines) {
        return std::ranges::any_of(lines,
                                   [](const auto& l) { return l.value("done", "") == "start"; }) &&
               !of_type(lines, "toast").empty();
    }));
    const auto started = of_type(harness.lines(), "toast");
    ASSERT_FALSE(started.empty());
    const std::string message = started.front()["message"];
    ASSERT_TRUE(message.starts_with("Test recording started: ")) << message;
    const fs::path folder = message.substr(std::string("Test recording started: ").size());
    EXPECT_EQ(folder.parent_path(), home / "recordings");

    std::vector<std::string> console;
    const auto append = [&](const std::string& line) {
        std::ofstream(log, std::ios::app) << line << "\n";
        console.push_back(line);
        std::this_thread::sleep_for(150ms);
    };
    // The log's chat reaches the feed; the screen's lines only the recording.
    const auto recorded = [&](std::string_view type) {
        return std::ranges::count_if(test::recording_events(folder),
                                     [&](const auto& e) { return e.value("type", "") == type; });
    };
    append("10/21 20:01:02 [ALL] Pablo: vamos equipo otra partida");
    append("ChangeGameUIState: CSGO_GAME_UI_STATE_LOADINGSCREEN -> CSGO_GAME_UI_STATE_INGAME");
    ASSERT_TRUE(harness.wait([](const auto& lines) { return of_type(lines, "line").size() >= 1; }))
        << ::testing::PrintToString(harness.lines());
    ASSERT_TRUE(wait_until([&] { return recorded("ocr_line") >= 1; }, 60s))
        << test::recording_file_text(folder / "events.jsonl");

    const auto first = recording_status(harness);
    EXPECT_EQ(first["active"], true);
    EXPECT_EQ(first["dir"], folder.string());
    EXPECT_GE(first["console_lines"].get<int>(), 2);
    EXPECT_GE(first["frames"].get<int>(), 1);
    EXPECT_GE(first["lines"].get<int>(), 1);

    append("10/21 20:01:05 [CT] Bob: vamos al sitio B ahora mismo");
    show_chat(game, {"glhf everyone have fun", "push mid together now"});
    ASSERT_TRUE(harness.wait([](const auto& lines) { return of_type(lines, "line").size() >= 2; }))
        << ::testing::PrintToString(harness.lines());
    ASSERT_TRUE(wait_until([&] { return recorded("ocr_line") >= 2; }, 60s))
        << test::recording_file_text(folder / "events.jsonl");
    const auto second = recording_status(harness);
    EXPECT_EQ(second["active"], true);
    EXPECT_GT(second["console_lines"], first["console_lines"]);
    EXPECT_GT(second["lines"], first["lines"]);
    EXPECT_GT(second["frames"], first["frames"]);

    // The start shot is of the 1920-wide window; after a resize to 1610 the mark takes one.
    ASSERT_TRUE(wait_until([&] { return !full_frames(folder).empty(); }, 20s));
    game.move_resize(0, 0, 1610, 1080);
    show_chat(game, {"glhf everyone have fun", "push mid together now"});
    std::this_thread::sleep_for(1500ms);
    harness.run("mark");
    ASSERT_TRUE(wait_until([&] { return full_frames(folder).size() >= 2; }, 60s))
        << test::recording_file_text(folder / "events.jsonl");
    append("10/21 20:02:00 [ALL] Pablo: la ultima antes de parar");
    std::this_thread::sleep_for(1s);

    harness.run("stop");
    const auto after = recording_status(harness);
    EXPECT_EQ(after["active"], false);
    EXPECT_TRUE(after["dir"].is_null());
    EXPECT_EQ(after["last_dir"], folder.string());

    // Images may still be written shortly after the stop.
    std::vector<std::string> problems;
    wait_until(
        [&] {
            problems = test::recording_check(
                folder, {.game = "cs2", .console = console, .secrets = {kFakeKey}});
            return problems.empty();
        },
        20s);
    EXPECT_THAT(problems, ::testing::IsEmpty());

    const auto shots = full_frames(folder);
    ASSERT_EQ(shots.size(), 2u);
    EXPECT_EQ(shots[0]["reason"], "start");
    EXPECT_EQ(shots[0]["size"], nlohmann::json::parse("[1920,1080]"));
    EXPECT_EQ(shots[1]["reason"], "mark");
    EXPECT_EQ(shots[1]["size"], nlohmann::json::parse("[1610,1080]"));
    std::vector<std::string> types;
    for (const auto& e : test::recording_events(folder)) types.push_back(e["type"]);
    EXPECT_EQ(std::ranges::count(types, "mark"), 1);
    EXPECT_GE(std::ranges::count(types, "ocr"), 2);
    EXPECT_GE(std::ranges::count(types, "ocr_line"), 2);
    // With one frame to confirm a line, a line goes out in the pass that reads it: the pass
    // is recorded first.
    std::set<std::string> read;
    for (const auto& e : test::recording_events(folder)) {
        if (e["type"] == "ocr")
            for (const auto& parsed : e.value("parsed", nlohmann::json::array()))
                read.insert(parsed["text"].get<std::string>());
        if (e["type"] == "ocr_line")
            EXPECT_TRUE(read.contains(e["msg"]["text"].get<std::string>())) << e.dump();
    }
    EXPECT_EQ(std::ranges::count(types, "line"), 3);
    const auto meta = nlohmann::json::parse(test::recording_file_text(folder / "meta.json"));
    EXPECT_EQ(meta["sources"], "log");
    EXPECT_EQ(meta["console_log"]["path"], log.string());
    EXPECT_EQ(meta["roi"], nlohmann::json::parse(R"({"h":0.25,"w":0.25,"x":0.0,"y":0.0})"));
    // The refusals quoting the key reached the recording as failed lines, without it.
    EXPECT_GE(std::ranges::count(types, "failed"), 1);
    EXPECT_FALSE(provider.http().requests().empty());
}

}  // namespace

// The pipeline harness as a child process, reading a console log that this test appends to
// every 100 ms, as a game would; and logs that misbehave: a huge hole, an endless line.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "fake_http_server.hpp"
#include "harness_process.hpp"
#include "quillmar/desktop/pipeline/intake.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmar::test::FakeHttpServer;
using quillmar::test::FakeRequest;
using quillmar::test::FakeResponse;
using quillmar::test::Harness;
using quillmar::test::of_type;

struct LogCase;
void PrintTo(const LogCase& c, std::ostream* out);

struct LogCase {
    std::string game;
    std::vector<std::string> log_lines;   // appended one every 100 ms
    std::vector<std::string> chat_texts;  // the texts of the `line` events, in order
    std::vector<std::string> notices;     // the phase notices, in order
};

void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.game;
}

class HarnessLogMode : public ::testing::TestWithParam<LogCase> {};

TEST_P(HarnessLogMode, LinesInFileOrderOneNoticePerPhaseChangeAndAQuickStop) {
    const LogCase& c = GetParam();
    quillmar::test::TempDir dir{"quillmar-harness"};
    const fs::path home = dir.path() / "data";
    fs::create_directories(home);
    std::ofstream(home / "config.json")
        << R"({"version":6,"ui_lang":"en","user_lang":"zh","overlay":{"enabled":false}})";
    const fs::path log = dir.path() / "console.log";
    std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";

    // Lines are translated offline: no translation service to reach, nothing to report.
    quillmar::test::ScopedEnv mock{"QUILLMAR_PROVIDER", "mock"};
    Harness harness(
        {"--home", home.string(), "--game", c.game, "--source", "log", "--log", log.string()},
        dir.path());
    // It starts on its own.
    ASSERT_TRUE(harness.wait([](const auto& lines) {
        return std::ranges::any_of(lines,
                                   [](const auto& l) { return l.value("done", "") == "start"; }) &&
               !of_type(lines, "status").empty();
    }));
    const auto first = harness.lines();
    ASSERT_EQ(of_type(first, "status").size(), 1u);
    EXPECT_EQ(of_type(first, "status")[0]["status"]["sources"], "log");

    for (const std::string& line : c.log_lines) {
        std::ofstream(log, std::ios::app) << line << "\n";
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(harness.wait([&](const auto& lines) {
        return of_type(lines, "line").size() >= c.chat_texts.size();
    })) << of_type(harness.lines(), "line").size();
    std::this_thread::sleep_for(300ms);  // nothing more may come

    std::vector<std::string> texts, notices;
    for (const auto& l : of_type(harness.lines(), "line")) texts.push_back(l["item"]["text"]);
    for (const auto& l : of_type(harness.lines(), "notice")) notices.push_back(l["text"]);
    EXPECT_EQ(texts, c.chat_texts);
    EXPECT_EQ(notices, c.notices);

    EXPECT_LT(harness.run("stop"), 200);
    EXPECT_TRUE(harness.wait([](const auto& lines) {
        const auto statuses = of_type(lines, "status");
        return statuses.size() == 2 && statuses.back()["status"]["running"] == false;
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Games, HarnessLogMode,
    ::testing::Values(
        LogCase{"dota2",
                {"10/21 19:38:06 ChangeGameState: DOTA_GAMERULES_STATE_HERO_SELECTION",
                 "10/21 19:39:10 [All] Nightfall: glhf everyone, have a good game",
                 "10/21 19:39:12 [All] Вася Пупкин: удачи всем ребята",
                 "10/21 19:39:13 ChangeGameState: DOTA_GAMERULES_STATE_STRATEGY_TIME",
                 "10/21 19:40:00 ChangeGameState: DOTA_GAMERULES_STATE_PRE_GAME",
                 "10/21 19:40:01 [Allies] Mid or feed: two minutes to the rune",
                 "10/21 19:40:02 ChangeGameState: DOTA_GAMERULES_STATE_GAME_IN_PROGRESS",
                 "10/21 19:40:05 Damage dealt: 1234",
                 "10/21 19:50:00 ChangeGameUIState: A -> DOTA_GAME_UI_STATE_DASHBOARD",
                 "10/21 19:50:02 [All] Pablo: vamos equipo, otra partida"},
                {"glhf everyone, have a good game", "удачи всем ребята", "two minutes to the rune",
                 "vamos equipo, otra partida"},
                {"Hero pick: translating the chat below", "Match started: translating in-game chat",
                 "Main menu: translating the chat below"}},
        LogCase{"cs2",
                {"10/21 20:01:02 [ALL] s1mple fan: good luck have fun all",
                 "10/21 20:01:05 [CT] Bob: rotating to site B right now",
                 "ChangeGameUIState: CSGO_GAME_UI_STATE_LOADINGSCREEN -> CSGO_GAME_UI_STATE_INGAME",
                 "[ALL] Вася: изи катка пацаны"},
                {"good luck have fun all", "rotating to site B right now", "изи катка пацаны"},
                {}}),
    [](const auto& info) { return info.param.game; });

// The harness following a Dota 2 console log, translating with the offline mock provider.
class HarnessHostileLog : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home);
        std::ofstream(home / "config.json")
            << R"({"version":6,"ui_lang":"en","user_lang":"en","overlay":{"enabled":false}})";
        std::ofstream(log) << "10/21 19:00:00 Host_NewGame on map dota\n";
        harness.emplace(std::vector<std::string>{"--home", home.string(), "--game", "dota2",
                                                 "--source", "log", "--log", log.string()},
                        dir.path());
        ASSERT_TRUE(harness->wait([](const auto& lines) {
            return std::ranges::any_of(
                lines, [](const auto& l) { return l.value("done", "") == "start"; });
        }));
    }

    // The `line` event whose text starts with `start`, once it has come, and its
    // `translated` event.
    std::pair<nlohmann::json, nlohmann::json> translated(std::string_view start,
                                                         std::chrono::seconds timeout) {
        nlohmann::json line, done;
        harness->wait(
            [&](const auto& lines) {
                for (const auto& l : of_type(lines, "line"))
                    if (l["item"]["text"].template get<std::string>().starts_with(start)) line = l;
                if (line.is_null()) return false;
                for (const auto& t : of_type(lines, "translated"))
                    if (t["id"] == line["item"]["id"]) done = t;
                return !done.is_null();
            },
            timeout);
        return {line, done};
    }

    quillmar::test::TempDir dir{"quillmar-harness"};
    fs::path home = dir.path() / "data";
    fs::path log = dir.path() / "console.log";
    quillmar::test::ScopedEnv mock{"QUILLMAR_PROVIDER", "mock"};
    std::optional<Harness> harness;
};

// `truncate -s +1G console.log` and a line after it: the gigabyte of nothing is never held
// in memory, and the line is read and translated.
TEST_F(HarnessHostileLog, AGigabyteHoleCostsNoMemoryAndTheLineAfterItIsTranslated) {
    const std::uint64_t before = quillmar::test::peak_resident_bytes(harness->pid());
    ASSERT_GT(before, 0u);
    fs::resize_file(log, fs::file_size(log) + (std::uint64_t{1} << 30));
    std::ofstream(log, std::ios::app) << "10/21 19:39:10 [All] Вася: го рошан, у них нет байбека\n";
    const auto [line, done] = translated("го рошан", 60s);
    ASSERT_FALSE(line.is_null()) << "the line after the hole was lost";
    EXPECT_FALSE(done.is_null()) << "and not translated";
    const std::uint64_t after = quillmar::test::peak_resident_bytes(harness->pid());
    EXPECT_LT(after - before, std::uint64_t{100} << 20)
        << "peak memory grew by " << (after - before) / (1 << 20) << " MB";
}

// A chat line of a megabyte: it reaches the feed cut to what a chat box holds, and its
// translation comes.
TEST_F(HarnessHostileLog, AMegabyteLineIsCutAndTranslated) {
    std::string spam;
    while (spam.size() < (1u << 20)) spam += "spam ";
    std::ofstream(log, std::ios::app) << "10/21 19:39:10 [All] Spammer: " << spam << "\n";
    const auto [line, done] = translated("spam spam", 60s);
    ASSERT_FALSE(line.is_null()) << "the long line was lost";
    const std::string text = line["item"]["text"];
    EXPECT_LE(text.size(), 2 * quillmar::desktop::kChatLineMaxChars);
    EXPECT_TRUE(text.ends_with("…")) << text;
    EXPECT_FALSE(done.is_null()) << "no translation";
}

// The harness translating through a gateway on loopback that takes a while for each line, as
// a busy service does, so that translations fall behind a flood.
class HarnessFloodedLog : public HarnessHostileLog {
  protected:
    HarnessFloodedLog() {
        gateway.set_handler([](const FakeRequest& request) {
            if (request.target == "/v1/ping") return FakeResponse::json(200, "{}");
            if (request.target != "/v1/translate")
                return FakeResponse::json(404, R"({"error":"not_found"})");
            FakeResponse answer = FakeResponse::sse(
                {"event: done\r\ndata: {\"text\":\"in English\",\"route\":\"gpt-6-luna\"}\r\n\r\n"});
            answer.head_delay = 100ms;
            return answer;
        });
    }
    // Three random Russian-looking words: a chat line unlike any before it.
    std::string cyrillic_words() {
        static const std::vector<std::string> letters = {"а", "б", "в", "г", "д", "е", "ж",
                                                         "з", "и", "к", "л", "м", "н", "о",
                                                         "п", "р", "с", "т", "у", "я"};
        std::uniform_int_distribution<std::size_t> letter(0, letters.size() - 1);
        std::string words;
        for (int w = 0; w < 3; ++w) {
            if (w > 0) words += ' ';
            for (int i = 0; i < 6; ++i) words += letters[letter(random)];
        }
        return words;
    }

    std::mt19937 random{5};
    // Under the address sanitizer freed memory is held back in a quarantine (256 MB by
    // default) and counts as resident: kept small, what stays resident is what is in use.
    quillmar::test::ScopedEnv asan{
        "ASAN_OPTIONS", std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                            ":quarantine_size_mb=4"};
    FakeHttpServer gateway;
    quillmar::test::ScopedEnv no_mock{"QUILLMAR_PROVIDER", std::nullopt};
    quillmar::test::ScopedEnv url{"QUILLMAR_GATEWAY_URL", gateway.url()};
    quillmar::test::ScopedEnv token{"QUILLMAR_TOKEN", "test-session-token"};
};

// A flood of 10,000 new chat lines a second for three seconds: memory stays flat (the lines
// waiting for translation are bounded) and a line written after the flood is translated
// within 10 s.
TEST_F(HarnessFloodedLog, MemoryStaysFlatAndALaterLineIsTranslatedWithinSeconds) {
    std::ofstream out(log, std::ios::app);
    std::vector<std::uint64_t> resident;
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 1; tick <= 30; ++tick) {
        for (int i = 0; i < 1000; ++i)
            out << "10/21 19:39:10 [All] Bot" << i % 10 << ": " << cyrillic_words() << "\n";
        out.flush();
        std::this_thread::sleep_until(start + tick * 100ms);
        if (tick % 5 == 0) resident.push_back(quillmar::test::resident_bytes(harness->pid()));
    }
    out << "10/21 19:40:00 [All] Вася: го рошан, у них нет байбека\n";
    out.flush();
    const auto written = std::chrono::steady_clock::now();

    std::size_t seen = 0, lines = 0, translated = 0, given_up = 0;
    std::optional<std::uint64_t> id;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() - written < 30s) {
        std::this_thread::sleep_for(50ms);
        for (const auto& l : harness->lines_from(seen)) {
            const std::string type = l.value("type", "");
            if (type == "line") {
                ++lines;
                if (l["item"]["text"].get<std::string>().starts_with("го рошан"))
                    id = l["item"]["id"].get<std::uint64_t>();
            } else if (type == "translated") {
                ++translated;
                done = done || (id && l["id"] == *id);
            } else if (type == "failed" && l["error"] == "") {
                ++given_up;
            }
        }
    }
    const auto waited = std::chrono::steady_clock::now() - written;
    ASSERT_TRUE(id) << "the line after the flood was not read; lines read: " << lines;
    ASSERT_TRUE(done) << "nor translated; " << translated << " translated, " << given_up
                      << " given up";
    EXPECT_LT(waited, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                           << " ms";
    EXPECT_GT(given_up, 0u) << "the flood never filled the queue";
    resident.push_back(quillmar::test::resident_bytes(harness->pid()));
    // From the first half second of the flood on, memory stays where it was.
    const std::uint64_t settled = resident.front();
    for (const std::uint64_t r : resident)
        EXPECT_LT(r, settled + (std::uint64_t{48} << 20))
            << "resident memory " << r / (1 << 20) << " MB after " << settled / (1 << 20) << " MB";
}

// Half a million chat lines land at once while translations are slow: a stop in the middle of
// that backlog returns within two seconds and nothing of the pipeline runs on.
TEST_F(HarnessFloodedLog, AStopUnderABacklogReturnsWithinTwoSeconds) {
    {
        std::ofstream out(log, std::ios::app);
        for (int i = 0; i < 500000; ++i)
            out << "10/21 19:39:10 [All] Бот" << i % 10 << ": " << cyrillic_words() << "\n";
    }
    std::size_t seen = 0, lines = 0;
    const auto reading = [&] {
        for (const auto& l : harness->lines_from(seen)) lines += l.value("type", "") == "line";
        return lines >= 100;
    };
    for (int i = 0; i < 600 && !reading(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_GE(lines, 100u) << "the backlog was not being read";
    const std::int64_t ms = harness->run("stop");
    EXPECT_LT(ms, 2000) << "the stop took " << ms << " ms";
    EXPECT_TRUE(harness->wait([](const auto& l) {
        return std::ranges::any_of(l, [](const auto& e) {
            return e.value("type", "") == "status" && e["status"]["running"] == false;
        });
    }));
}

}  // namespace

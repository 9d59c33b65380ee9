// What one new chat line costs the program, end to end: CPU time of the program and every
// process it started (its web processes included), by thread, per new line. The program
// runs as a player runs it, on a private X server and session bus, its main window on the
// live feed and the overlay shown, translating through the keyless offline stand-in (which
// streams its answer in small pieces, as the providers do). Beside it two 1920 x 1080
// windows: a Dota 2 window whose chat region shows rendered chat lines, and another
// program's window behind it. Every two seconds the chat gets one new line (the older ones
// move up a line), and the CPU used over a run of lines is divided by their number.
//
// Roads: the screen (capture and OCR) with PP-OCR and with the system engine, and the
// game's console log (a line appended every two seconds; the screen stands still). The
// budgets set what the pages and the rest of the program may spend per line against what
// the OCR thread spends reading it with PP-OCR (`ocr_ms` of the PP-OCR screen road).
//
// The overlay follows the game and lands beside the main window; one more scene, the PP-OCR
// screen road on a desktop where the overlay lies over the main window's feed, measures what
// that costs. There is no window manager and no compositor on the private X server, so the
// overlay is cut to its line cards (X Shape), and each change of its shape uncovers or covers
// part of the main window; the keyboard focus is in the game, where the player is.
// QUILLMAR_BENCH_LINES sets the number of measured lines (15).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_windows.hpp"
#include "chat_render.hpp"
#include "child_process.hpp"
#include "process_cpu.hpp"
#include "quillmar/core/settings/games.hpp"
#include "quillmar/win/capture.hpp"
#include "temp_dir.hpp"
#include "test_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillmar;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr auto kLinePeriod = 2s;
// Lines the chat region shows at once; a new one pushes the oldest out.
constexpr std::size_t kShownLines = 6;

// The n-th chat line: a player of the sample's colours saying something in Spanish (a
// language the player does not read, so every line is translated), never the same twice.
test::ChatSampleLine chat_line(std::size_t n) {
    static constexpr std::array kSubjects = {
        "vamos todos juntos", "necesito ayuda ahora", "tened cuidado",      "esperadme un poco",
        "comprad mas wards",  "id juntos siempre",    "no empujeis solos", "tengo la ulti lista"};
    static constexpr std::array kPlaces = {"en mid",   "en la jungla", "arriba",     "abajo",
                                           "en el rio", "en la torre",  "con Roshan", "en la base"};
    const auto& sample = test::chat_sample_lines();
    const auto& who = sample[n % 3];  // three players with coloured names and a channel
    test::ChatSampleLine line = who;
    line.message = fmt::format("{} {}, quedan {} minutos", kSubjects[n % kSubjects.size()],
                               kPlaces[(n / kSubjects.size()) % kPlaces.size()], 10 + n);
    line.text = (who.tag.empty() ? "" : who.tag + " ") + who.speaker + ": " + line.message;
    return line;
}

// The Dota 2 window: the game scene with the chat region showing the last lines.
class GameScene {
  public:
    GameScene()
        : other_(test::TestWindowOptions{.title = "Notes", .class_name = "notes",
                                         .width = kWidth, .height = kHeight}),
          game_(test::TestWindowOptions{.title = "Dota 2", .class_name = "dota2",
                                        .width = kWidth, .height = kHeight}),
          scene_(test::render_game_scene(kWidth, kHeight)),
          chat_(win::capture_crop_rect(kWidth, kHeight, game_info(GameId::dota2).default_roi)) {
        other_.show(test::render_game_scene(kWidth / 2, kHeight / 2));
        show();
    }

    // The player back in the game: the keyboard focus on its window.
    void focus() { game_.focus(); }

    // One more line at the bottom of the chat.
    void add_line() {
        shown_.push_back(chat_line(next_++));
        if (shown_.size() > kShownLines) shown_.erase(shown_.begin());
        show();
    }

  private:
    void show() {
        std::vector<std::vector<test::ChatSpan>> spans;
        for (const auto& line : shown_)
            spans.push_back(test::chat_say(line.tag, line.speaker, line.color, line.message));
        const auto chat = test::render_chat(spans, chat_.w, chat_.h);
        win::BgraImage picture = scene_;
        for (std::uint32_t y = 0; y < chat_.h; ++y)
            std::memcpy(&picture.data[((chat_.y + y) * std::size_t{kWidth} + chat_.x) * 4],
                        &chat.image.data[y * std::size_t{chat_.w} * 4], std::size_t{chat_.w} * 4);
        game_.show(picture);
    }

    test::TestWindow other_;
    test::TestWindow game_;
    win::BgraImage scene_;
    win::PixelRect chat_;
    std::vector<test::ChatSampleLine> shown_;
    std::size_t next_ = 0;
};

enum class Road { screen_paddle, screen_system, console_log };

// The main window opens at its default size (430 x 760) in the middle of the screen, its feed
// in the lower half. The player's placement of the overlay (its default 560 x 300, the lines
// at its bottom left) puts the lines over the feed, the longer ones out past its right edge.
constexpr int kOverlayOnFeedX = 760, kOverlayOnFeedY = 560;

struct Scene {
    Road road = Road::screen_paddle;
    bool overlay_on_feed = false;
};

std::string folder_text(const fs::path& folder) {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) text += test::file_text(e.path());
    return text;
}

void BM_LineCost(benchmark::State& state, Scene scene, const std::string& name) {
    const Road road = scene.road;
    const char* lines_env = std::getenv("QUILLMAR_BENCH_LINES");
    const int lines = lines_env ? std::max(1, std::atoi(lines_env)) : 15;
    bench::private_servers();
    const test::TempDir dir("quillmar-line");
    const fs::path data = dir.path() / "data";
    const fs::path console_log = dir.path() / "console.log";
    fs::create_directories(data);
    const bool screen = road != Road::console_log;
    const std::string engine = road == Road::screen_system ? "windows" : "paddle";
    std::ofstream(data / "config.json")
        << R"({"version":6,"ui_lang":"en","user_lang":"en","game":"dota2",)"
        << (scene.overlay_on_feed
                ? fmt::format(R"("overlay":{{"x":{},"y":{}}},)", kOverlayOnFeedX, kOverlayOnFeedY)
                : std::string())
        << R"("consent":{"version":3,"accepted_at":"2026-01-01T00:00:00Z"},"log_sessions":true,)"
        << R"("ocr":{"engine":")" << engine << R"("},"games":{"dota2":)"
        << (screen ? std::string(R"({"source":"ocr"})")
                   : fmt::format(R"({{"source":"log","console_log":"{}"}})", console_log.string()))
        << "}}";
    if (!screen) std::ofstream(console_log) << "Host_NewGame on map\n";
    if (road == Road::screen_paddle) {
        const fs::path models = data / "models" / "paddle";
        fs::create_directories(models);
        for (const auto& file : fs::directory_iterator(QUILLMAR_MODELS_DIR "/paddle"))
            fs::copy_file(file.path(), models / file.path().filename());
    }
    GameScene game;

    test::EnvChanges env = {{"HOME", (dir.path() / "home").string()},
                            {"QUILLMAR_HOME", data.string()},
                            {"NO_AT_BRIDGE", "1"},
                            {"OMP_THREAD_LIMIT", "1"},
                            {"QUILLMAR_PROVIDER", "mock"},
                            {"QUILLMAR_AUTOSTART", "1"}};
    for (const char* name : {"XDG_DATA_HOME", "QUILLMAR_TOKEN", "QUILLMAR_DEMO", "SPDLOG_LEVEL"})
        env[name] = std::nullopt;
    test::ChildProcess app({QUILLMAR_BINARY}, env, dir.path() / "app");
    test::AppWindows windows;
    if (!windows.wait_for_main(app.pid())) {
        state.SkipWithError("the program showed no main window");
        return;
    }
    const std::string started =
        screen ? fmt::format("reading chat game=dota2 engine={} fallback=false", engine)
               : std::string("pipeline started for dota2");
    if (!test::wait_until([&] { return folder_text(data / "logs").contains(started); }, 90s)) {
        state.SkipWithError(("the program did not start reading: " + started).c_str());
        return;
    }
    // The player pressed Start and went back to the game, the main window left as it was.
    if (scene.overlay_on_feed) game.focus();
    // One new line: on the screen, or at the end of the console log.
    std::size_t next_logged = 0;
    const auto add_line = [&] {
        if (screen) return game.add_line();
        const auto line = chat_line(next_logged++);
        std::ofstream(console_log, std::ios::app)
            << "12/17 07:00:01 " << line.tag << (line.tag.empty() ? "" : " ") << line.speaker
            << ": " << line.message << "\n";
    };
    const auto translated = [&] {
        return test::count_of(folder_text(data / "sessions"), "\"source\":\"chat\"");
    };
    // The pages load and settle, the first lines pass (the engine's first runs cost more).
    std::this_thread::sleep_for(10s);
    for (int i = 0; i < 3; ++i) {
        add_line();
        std::this_thread::sleep_for(kLinePeriod);
    }
    if (!test::wait_until([&] { return translated() >= 1; }, 30s)) {
        state.SkipWithError("no line was translated");
        return;
    }
    std::this_thread::sleep_for(kLinePeriod);

    bench::CpuUse used;
    std::size_t done = 0;
    for (auto _ : state) {
        const std::size_t before_lines = translated();
        const bench::CpuSnapshot before = bench::cpu_snapshot(app.pid());
        for (int i = 0; i < lines; ++i) {
            add_line();
            std::this_thread::sleep_for(kLinePeriod);
        }
        // The last lines may still be on their way (a slow build, a busy machine): their work
        // counts too, so the figures are taken once every line has gone the whole way.
        test::wait_until([&] { return translated() - before_lines >= static_cast<std::size_t>(lines); },
                         30s);
        used = bench::cpu_used(before, bench::cpu_snapshot(app.pid()));
        done = translated() - before_lines;
    }
    const double per_line_ms = 1000.0 / lines;
    bench::cpu_print(fmt::format("CPU per new line by thread, {}", name), used,
                     per_line_ms, "ms");
    state.counters["tree_ms"] = used.total * per_line_ms;
    state.counters["web_ms"] = used.sum(bench::is_web_process) * per_line_ms;
    state.counters["ocr_ms"] = used.sum([](const bench::CpuShare& s) {
        return s.process == "quillmar" && s.thread == "quillmar-ocr";
    }) * per_line_ms;
    state.counters["main_thread_ms"] = used.sum([](const bench::CpuShare& s) {
        return s.process == "quillmar" && s.thread == "quillmar";
    }) * per_line_ms;
    state.counters["lines_translated"] = static_cast<double>(done);
    app.terminate();
    // Every line must have gone the whole way, or the figures are of less work.
    if (done < static_cast<std::size_t>(lines))
        state.SkipWithError(fmt::format("{} of {} lines translated", done, lines).c_str());
}
const bool registered = [] {
    for (const auto& [name, scene] :
         {std::pair{"screen_paddle", Scene{Road::screen_paddle}},
          std::pair{"screen_system_ocr", Scene{Road::screen_system}},
          std::pair{"console_log", Scene{Road::console_log}},
          std::pair{"screen_paddle_overlay_on_feed", Scene{Road::screen_paddle, true}}})
        benchmark::RegisterBenchmark((std::string("BM_LineCost/") + name).c_str(), BM_LineCost,
                                     scene, std::string(name))
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    return true;
}();

}  // namespace

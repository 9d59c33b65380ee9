// The program's CPU use while nothing happens, as a player would leave it: started on a
// private X server and session bus, its pages loaded, then measured for 60 s (CPU time of
// the program and every process it started, web processes included, over wall time, in
// percent of one core, and by thread). Once with no pipeline, then with the screen reader running on a
// Dota 2 window that stands still: a textured, game-like scene with the chat sample in its
// chat region, and the screen probe's input strips over the scene. The screen reader runs
// once with PP-OCR (its models copied into the data folder, where the program looks) and
// once with the system engine. QUILLMAR_BENCH_IDLE_SECONDS sets another measuring time for
// a quick run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// A 1920 x 1080 "Dota 2" window: the game scene, and the chat sample at the top left of the
// default chat region. Nothing in it changes.
std::unique_ptr<test::TestWindow> game_window() {
    constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
    auto window = std::make_unique<test::TestWindow>(test::TestWindowOptions{
        .title = "Dota 2", .class_name = "dota2", .width = kWidth, .height = kHeight});
    win::BgraImage picture = test::render_game_scene(kWidth, kHeight);
    const auto chat = test::render_chat_sample();
    const win::PixelRect at =
        win::capture_crop_rect(kWidth, kHeight, game_info(GameId::dota2).default_roi);
    const std::uint32_t w = std::min(chat.image.width, kWidth - at.x);
    for (std::uint32_t y = 0; y < chat.image.height && at.y + y < kHeight; ++y)
        std::memcpy(&picture.data[((at.y + y) * std::size_t{kWidth} + at.x) * 4],
                    &chat.image.data[y * std::size_t{chat.image.width} * 4], std::size_t{w} * 4);
    window->show(picture);
    return window;
}

enum class Reader { none, paddle, system };

const char* reader_name(Reader reader) {
    return reader == Reader::none ? "no pipeline" : reader == Reader::paddle ? "PP-OCR" : "system engine";
}

void BM_IdleCpu(benchmark::State& state, Reader reader) {
    const char* seconds_env = std::getenv("QUILLMAR_BENCH_IDLE_SECONDS");
    const int seconds = seconds_env ? std::max(1, std::atoi(seconds_env)) : 60;
    bench::private_servers();
    const test::TempDir dir("quillmar-idle");
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const std::string engine = reader == Reader::system ? "windows" : "paddle";
    std::ofstream(data / "config.json")
        << R"({"version":6,"game":"dota2","consent":{"version":1,"accepted_at":"2026-01-01T00:00:00Z"},)"
        << R"("ocr":{"engine":")" << engine << R"("}})";
    if (reader == Reader::paddle) {
        // The model files themselves, as a player would put them.
        const fs::path models = data / "models" / "paddle";
        fs::create_directories(models);
        for (const auto& file : fs::directory_iterator(QUILLMAR_MODELS_DIR "/paddle"))
            fs::copy_file(file.path(), models / file.path().filename());
    }
    std::unique_ptr<test::TestWindow> window;
    if (reader != Reader::none) window = game_window();

    test::EnvChanges env = {{"HOME", (dir.path() / "home").string()},
                            {"QUILLMAR_HOME", data.string()},
                            {"NO_AT_BRIDGE", "1"},
                            {"OMP_THREAD_LIMIT", "1"}};
    for (const char* name : {"XDG_DATA_HOME", "QUILLMAR_PROVIDER", "QUILLMAR_TOKEN",
                             "QUILLMAR_DEMO", "SPDLOG_LEVEL", "QUILLMAR_AUTOSTART"})
        env[name] = std::nullopt;
    // The autostart refuses while no provider can translate: the keyless offline stand-in
    // translates, and it leaves the network alone.
    env["QUILLMAR_PROVIDER"] = "mock";
    if (reader != Reader::none) env["QUILLMAR_AUTOSTART"] = "1";
    test::ChildProcess app({QUILLMAR_BINARY}, env, dir.path() / "app");
    test::AppWindows windows;
    if (!windows.wait_for_main(app.pid())) {
        state.SkipWithError("the program showed no main window");
        return;
    }
    const auto log = [&] {
        std::string text;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(data / "logs", ec))
            text += test::file_text(e.path());
        return text;
    };
    if (reader != Reader::none) {
        // The screen reader's engine, as the player chose it: no fallback.
        const std::string reading =
            fmt::format("reading chat game=dota2 engine={} fallback=false", engine);
        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (log().find(reading) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                state.SkipWithError(("the screen reader did not start with " + engine).c_str());
                return;
            }
            std::this_thread::sleep_for(200ms);
        }
    }
    // The pages load, the web process settles and the screen reader reads the window once.
    std::this_thread::sleep_for(std::min(20s, std::chrono::seconds(seconds)));
    double percent = 0;
    for (auto _ : state) {
        const bench::CpuSnapshot before = bench::cpu_snapshot(app.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const bench::CpuUse used = bench::cpu_used(before, bench::cpu_snapshot(app.pid()));
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        percent = 100.0 * used.total / wall;
        // Where it went, so that a figure over its bound says which thread to look at.
        bench::cpu_print(fmt::format("idle CPU by thread, {}", reader_name(reader)), used, 100.0 / wall,
                         "% of a core");
    }
    state.counters["cpu_percent"] = percent;
    state.counters["processes"] = static_cast<double>(bench::process_tree(app.pid()).size());
    app.terminate();
}
BENCHMARK_CAPTURE(BM_IdleCpu, no_pipeline, Reader::none)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleCpu, pipeline_paddle, Reader::paddle)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_IdleCpu, pipeline_system_ocr, Reader::system)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

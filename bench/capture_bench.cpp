// Window capture of a 1920 × 1080 window on a private X server, drawn again every 2 ms as a
// running game is: one frame after the other with no minimum interval (reads as close as
// the capture allows), for the Dota 2 chat region and for the whole window, as the time
// from one frame to the next and as the process CPU time each frame costs (the capture's
// own thread, all of it); and a one-shot capture with its set-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "quillmar/core/settings/games.hpp"
#include "quillmar/win/capture.hpp"
#include "test_window.hpp"
#include "x_server.hpp"

namespace quillmar::win {
namespace {

using namespace std::chrono_literals;

struct Scene {
    Scene() {
        BgraImage picture{std::vector<std::uint8_t>(std::size_t{1920} * 1080 * 4), 1920, 1080};
        for (std::size_t i = 0; i < picture.data.size(); ++i)
            picture.data[i] = static_cast<std::uint8_t>(i * 7 / 3);
        window.show(picture);
        game = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                window.redraw();
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    test::PrivateXServer server;
    test::TestWindow window{
        {.title = "Dota 2", .class_name = "SDL_app", .width = 1920, .height = 1080}};
    std::jthread game;  // the game drawing its window
};

Scene& scene() {
    static Scene* s = new Scene;  // one server for every benchmark of the run
    return *s;
}

void BM_CaptureContinuous(benchmark::State& state) {
    const bool crop = state.range(0) != 0;
    auto [tx, rx] = slot_channel<CapturedFrame>();
    CaptureOptions options{.min_interval = 0ms};
    if (crop) options.crop = game_info(GameId::dota2).default_roi;
    auto session = capture_start(scene().window.handle(), options, std::move(tx));
    if (!session) {
        state.SkipWithError(session.error().c_str());
        return;
    }
    if (!rx.recv_for(5s)) {
        state.SkipWithError("no first frame");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto frame = rx.recv_for(5s);
        if (!frame) {
            state.SkipWithError("no frame");
            break;
        }
        bytes += frame->image.data.size();
        benchmark::DoNotOptimize(frame->image.data.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CaptureContinuous)
    ->ArgName("chat_crop")
    ->Arg(1)
    ->Arg(0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_CaptureFrameOnce(benchmark::State& state) {
    for (auto _ : state) {
        auto image = capture_frame_once(scene().window.handle(), 3s);
        if (!image) {
            state.SkipWithError(image.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(image->data.data());
    }
}
BENCHMARK(BM_CaptureFrameOnce)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmar::win

// A program that runs the chat pipeline without the shell, for tests that watch it from
// outside: a state in a data folder, the async runtime, one pipeline, and every event the
// state sends printed to stdout as one JSON line.
//
//   pipeline_harness --home DIR --game dota2|cs2|lol [--source auto|log|ocr] [--log PATH]
//
// The settings come from DIR/config.json; --source and --log set the game's source and
// console log. Lines on stdin drive it:
//   start   starts (again) for the game     stop   stops the pipeline
//   demo    starts the demo feed            feed   prints the feed as {"feed":[...]}
//   mark    marks the running recording     recording  prints {"recording":<its status>}
// End of input stops the pipeline and ends the program. After each command one line
// {"done":"<command>","ms":<milliseconds it took>} follows, or {"error":"<text>"}.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quillmar/core/support/json.hpp"
#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/events.hpp"
#include "quillmar/desktop/pipeline/demo.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/pipeline/pipeline.hpp"
#include "quillmar/desktop/recorder/recorder.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"

namespace {

using namespace quillmar;
using namespace quillmar::desktop;

std::mutex g_out;

void print_line(std::string_view text) {
    std::lock_guard lock(g_out);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

template <class E>
std::optional<E> word_arg(std::string_view text) {
    return enum_from_word<E>(text);
}

int usage() {
    std::fputs("usage: pipeline_harness --home DIR --game GAME [--source MODE] [--log PATH]\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> home, log;
    std::optional<GameId> game;
    std::optional<SourceMode> source;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const std::string_view value = argv[i + 1];
        if (name == "--home")
            home = std::string(value);
        else if (name == "--game")
            game = word_arg<GameId>(value);
        else if (name == "--source")
            source = word_arg<SourceMode>(value);
        else if (name == "--log")
            log = std::string(value);
        else
            return usage();
    }
    if (!home || !game || argc % 2 == 0) return usage();

    const auto state = app_state_new(nullptr, *home);
    {
        auto settings = state->config.lock();
        settings->game = *game;
        GameSettings& entry = settings->games[*game];
        if (source) entry.source = *source;
        if (log) entry.console_log = *log;
    }
    Runtime runtime;
    *state->task_executor.lock() = runtime.tasks();

    std::jthread printer = spawn_thread(
        "harness-events", [rx = state->events.subscribe()](std::stop_token stop) mutable {
            while (auto got = rx.recv(stop))
                if (const auto* event = std::get_if<AppEvent>(&*got))
                    print_line(app_event_to_json(*event));
        });

    std::string command = "start";
    do {
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> error;
        if (command == "start") {
            if (auto ok = pipeline_start(*state, *game); !ok) error = ok.error();
        } else if (command == "stop") {
            pipeline_stop(*state);
        } else if (command == "demo") {
            demo_feed_start(*state);
        } else if (command == "mark") {
            if (const std::shared_ptr<Recorder> recorder = *state->recorder.lock())
                recorder_mark(*recorder);
            else
                error = "not recording";
        } else if (command == "recording") {
            print_line(R"({"recording":)" + json::to_json(recording_status_snapshot(*state)) + "}");
        } else if (command == "feed") {
            print_line(R"({"feed":)" + json::to_json(feed_list(*state)) + "}");
        } else {
            error = "unknown command " + command;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        if (error)
            print_line(R"({"error":)" + json::to_json(*error) + "}");
        else
            print_line(R"({"done":)" + json::to_json(command) + R"(,"ms":)" + std::to_string(ms) +
                       "}");
    } while (std::getline(std::cin, command));

    pipeline_stop(*state);
    *state->task_executor.lock() = std::nullopt;
    // Let the printer see the last events before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

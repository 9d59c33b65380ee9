// The running chat pipeline as the application state keeps it: its status, its handle
// and the recently seen lines it checks for duplicates.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillmar/core/enums.hpp"
#include "quillmar/core/guarded.hpp"
#include "quillmar/core/record.hpp"

namespace quillmar::desktop {

// What the pipeline is doing. A default-built status is the idle one.
struct PipelineStatus {
    bool running = false;
    std::optional<GameId> game;
    bool window_found = false;
    std::optional<std::string> window_title;
    std::string sources;  // "ocr", "log", "ocr+log"; empty when idle
    std::optional<std::string> log_path;
    std::vector<std::string> ocr_engines;
    std::optional<std::string> message;
    bool operator==(const PipelineStatus&) const = default;
};

std::string pipeline_status_to_json(const PipelineStatus& status);
nlohmann::json pipeline_status_to_value(const PipelineStatus& status);

// One running pipeline. Its threads and tasks hold their own references to `stop` and
// `status`, so both outlive the handle while a thread still uses them.
struct PipelineHandle {
    std::vector<std::jthread> threads;  // in start order
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Guarded<PipelineStatus>> status = std::make_shared<Guarded<PipelineStatus>>();

    // The threads watch `stop`, not their jthread stop tokens: a handle dropped without
    // `pipeline_stop` (replaced in the slot, or going with the state at exit) must still
    // tell them to end before the jthreads join, or the join never returns.
    PipelineHandle() = default;
    PipelineHandle(PipelineHandle&&) noexcept = default;
    PipelineHandle& operator=(PipelineHandle&& other) noexcept {
        if (this != &other) {
            signal_stop();
            threads = std::move(other.threads);
            stop = std::move(other.stop);
            status = std::move(other.status);
        }
        return *this;
    }
    ~PipelineHandle() { signal_stop(); }

private:
    void signal_stop() {
        if (stop) stop->store(true);
    }
};

// An incoming line seen recently: its comparison key and when it was seen.
struct RecentLineEntry {
    std::string key;
    std::chrono::steady_clock::time_point at;
};

struct AppState;

// Starts reading the chat of `game`, replacing a running pipeline; the error text carries
// its causes. The reading threads land with the chat pipeline; until then every start is
// refused.
std::expected<void, std::string> pipeline_start(AppState& state, GameId game);

// Stops the running pipeline, if any: takes its handle out of the state, tells its threads
// to end and joins them, sends `status` with running false and closes the session log.
void pipeline_stop(AppState& state);

// A copy of the running pipeline's status, or the idle status.
PipelineStatus pipeline_status_snapshot(AppState& state);

}  // namespace quillmar::desktop

namespace quillmar::json {

template <>
struct RecordInfo<desktop::PipelineStatus> {
    static constexpr std::string_view name = "PipelineStatus";
    static constexpr auto fields = std::tuple{
        field("running", &desktop::PipelineStatus::running),
        field("game", &desktop::PipelineStatus::game),
        field("window_found", &desktop::PipelineStatus::window_found),
        field("window_title", &desktop::PipelineStatus::window_title),
        field("sources", &desktop::PipelineStatus::sources),
        field("log_path", &desktop::PipelineStatus::log_path),
        field("ocr_engines", &desktop::PipelineStatus::ocr_engines),
        field("message", &desktop::PipelineStatus::message),
    };
};

}  // namespace quillmar::json

// A play-session recording while it runs.
//
// The pipeline starts and stops recordings and hands every line it reads to the running
// one. Until recordings are written, starting one records nothing and the recorder slot
// stays empty, so the hooks below are never reached with a recorder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quillmar/core/enums.hpp"

namespace quillmar::desktop {

struct AppState;

struct Recorder {
    std::filesystem::path folder;  // where the recording's files are written
};

// Starts a recording of `game` described by `meta`; reports its own success or failure to
// the player and never fails towards the caller.
void recorder_start(AppState& state, GameId game, const nlohmann::json& meta);

// Ends the running recording, if any.
void recorder_stop(AppState& state);

// One console-log line as read, before any parsing.
void recorder_console_line(Recorder& recorder, std::string_view line);

// One event of type `type` with its data object.
void recorder_event(Recorder& recorder, std::string_view type, const nlohmann::json& data);

}  // namespace quillmar::desktop

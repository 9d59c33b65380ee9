/*
 * Empty bodies for the recorder's entry points: a call returns at once and records nothing.
 */
#include "quillmar/desktop/recorder.hpp"

namespace quillmar::desktop {

void recorder_start(AppState&, GameId, const nlohmann::json&) {}

void recorder_stop(AppState&) {}

void recorder_console_line(Recorder&, std::string_view) {}

void recorder_event(Recorder&, std::string_view, const nlohmann::json&) {}

}  // namespace quillmar::desktop

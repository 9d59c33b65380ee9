// A slow disk for tests: a pause before each sync of the settings file and before each read
// of the console log's end by a pipeline start, so that a test can show that neither holds
// up the thread that asked for it. Nothing pauses unless a test sets a pause.
#pragma once

#include <chrono>
#include <cstdint>

namespace quillmar::desktop {

enum class DiskStep : std::uint8_t { settings_sync, log_scan };

// Sets the pause of a step for the whole process; zero ends it.
void slow_disk_set(DiskStep step, std::chrono::milliseconds pause);

// Waits out the step's pause, if any.
void slow_disk_pause(DiskStep step);

}  // namespace quillmar::desktop

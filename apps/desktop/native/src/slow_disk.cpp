/*
 * Keeps one pause in milliseconds per disk step and sleeps the calling thread for it; zero, the
 * starting value, or less means no sleep.
 */
#include "quillmar/desktop/slow_disk.hpp"

#include <array>
#include <atomic>
#include <thread>

namespace quillmar::desktop {
namespace {

std::array<std::atomic<std::int64_t>, 2> g_pause_ms{};

std::atomic<std::int64_t>& pause_of(DiskStep step) {
    // The index is unchecked: a DiskStep must be 0 or 1.
    return g_pause_ms[static_cast<std::size_t>(step)];
}

}  // namespace

void slow_disk_set(DiskStep step, std::chrono::milliseconds pause) {
    pause_of(step).store(pause.count(), std::memory_order_relaxed);
}

void slow_disk_pause(DiskStep step) {
    const std::int64_t ms = pause_of(step).load(std::memory_order_relaxed);
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace quillmar::desktop

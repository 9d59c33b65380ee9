// Per-target loggers for the whole program.
//
//   static const auto log = quillmar::logger("quillmar_core::text");
//   log->warn("dropped line reason={}", reason);
//
// A target is the module path of the code that logs (`quillmar_core::text`,
// `quillmar_desktop::pipeline`, `quillmar_win::capture`). Extra fields of an event
// are written into the message as ` name=value` pairs after the text.
//
// Loggers may be taken at any time, also before the desktop start-up has set up
// logging: they all write through one shared fan-out sink, which is empty (events
// go nowhere) until start-up puts the daily file sink into it. The level of each
// logger comes from the process-wide filter, so a disabled event costs one atomic
// level check at the call site.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace quillmar {

// The shared logger of a target; created on first use, registered with spdlog
// under the target name. Cache the pointer: this call takes a lock.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Which events pass, by target and level. Directives are separated by commas: a
// bare level sets the level of every target; `target=level` sets it for every
// target that begins with that text; the longest matching prefix wins. Level
// words (any case): trace, debug, info, warn, warning, err, error, critical, off.
class LogFilter {
public:
    // The built-in default: INFO everywhere, WARN for the ONNX Runtime target `ort`.
    static LogFilter defaults();
    // Nothing when any directive is invalid or when there is no directive at all.
    static std::optional<LogFilter> parse(std::string_view directives);

    // The level the filter gives a target, before the core clamp below.
    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    spdlog::level::level_enum base_ = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> prefixes_;
};

// The level a logger of `target` gets under `filter`: the filter's level, except
// that DEBUG and TRACE of `quillmar_core` targets are never written.
spdlog::level::level_enum log_effective_level(const LogFilter& filter, std::string_view target);

// Sets the process-wide filter and re-levels every logger already created.
void log_set_filter(const LogFilter& filter);

// Replaces the sinks every logger writes to (the file sink at start-up; a capture
// sink in tests). An empty list makes logging a no-op.
void log_set_sinks(std::vector<spdlog::sink_ptr> sinks);

}  // namespace quillmar

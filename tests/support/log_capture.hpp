// Collects the program's log events in memory while a test runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace quillmar::test {

struct CapturedEvent {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Routes every logger to an in-memory sink for its lifetime; afterwards logging
// goes nowhere again. Levels still come from the process-wide filter.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedEvent> events() const;
    // Events at `level` whose message contains `text`.
    std::vector<CapturedEvent> find(spdlog::level::level_enum level, std::string_view text) const;

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace quillmar::test

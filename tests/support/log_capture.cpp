/*
 * Holds a copy of each log event that reaches the sink while a capture lives. The constructor
 * hands one shared sink to log_set_sinks, logging appends to it under the sink's mutex, and both
 * queries work on a snapshot, so a test may look while other threads log.
 */
#include "log_capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "quillmar/core/support/log.hpp"

namespace quillmar::test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
    std::vector<CapturedEvent> events;

    std::vector<CapturedEvent> snapshot() {
        std::lock_guard lock(mutex_);
        return events;
    }

protected:
    // base_sink calls this with mutex_ already held, so locking here would deadlock. The strings
    // are copied because msg only views them.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        events.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { log_set_sinks({sink_}); }

LogCapture::~LogCapture() { log_set_sinks({}); }

std::vector<CapturedEvent> LogCapture::events() const { return sink_->snapshot(); }

std::vector<CapturedEvent> LogCapture::find(spdlog::level::level_enum level,
                                            std::string_view text) const {
    std::vector<CapturedEvent> out;
    for (auto& e : sink_->snapshot()) {
        if (e.level == level && e.message.find(text) != std::string::npos) out.push_back(std::move(e));
    }
    return out;
}

}  // namespace quillmar::test

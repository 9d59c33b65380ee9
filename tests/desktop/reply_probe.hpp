// A page call's reply that records its answer, and which thread gave it, for the tests of
// the shell and the commands. Keep the probe alive until the reply has been answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "quillmar/core/support/thread.hpp"
#include "quillmar/desktop/shell/shell.hpp"

namespace quillmar::desktop::testing {

struct Answer {
    bool ok = false;
    std::string text;
    std::string thread;  // name of the thread that answered
};

class ReplyProbe {
public:
    Reply reply() {
        return Reply([this](bool ok, std::string text) {
            std::lock_guard lock(mutex_);
            ++answers_;
            answer_ = Answer{ok, std::move(text), current_thread_name()};
            done_.notify_all();
        });
    }

    // The answer as it stands now.
    std::optional<Answer> answer() const {
        std::lock_guard lock(mutex_);
        return answer_;
    }

    // The answer, waiting up to `timeout` for it.
    std::optional<Answer> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
        return answer_;
    }

    int answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::optional<Answer> answer_;
    int answers_ = 0;
};

}  // namespace quillmar::desktop::testing

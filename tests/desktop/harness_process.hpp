// The pipeline harness as a child process: its stdin and stdout on pipes, every stdout line
// kept as JSON, for the tests that drive the pipeline from outside.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmar::test {

// The harness with its stdin and stdout on pipes; every stdout line is kept as JSON.
class Harness {
  public:
    explicit Harness(const std::vector<std::string>& args, const std::filesystem::path& home) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv_text{QUILLMAR_PIPELINE_HARNESS};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        // No Steam folder under this home.
        std::vector<std::string> env_text{"HOME=" + home.string(), "SPDLOG_LEVEL=off"};
        for (char** e = environ; *e; ++e)
            if (!std::string_view(*e).starts_with("HOME=") &&
                !std::string_view(*e).starts_with("SPDLOG_LEVEL="))
                env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        reader_ = std::jthread([this, fd = out[0]] {
            std::string pending;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
                pending.append(buffer, static_cast<std::size_t>(n));
                for (auto nl = pending.find('\n'); nl != std::string::npos;
                     nl = pending.find('\n')) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(nlohmann::json::parse(pending.substr(0, nl)));
                    pending.erase(0, nl + 1);
                    changed_.notify_all();
                }
            }
            ::close(fd);
        });
    }
    ~Harness() {
        if (stdin_ >= 0) ::close(stdin_);
        int status = 0;
        if (pid_ > 0) ::waitpid(pid_, &status, 0);
    }

    void send(std::string_view command) {
        const std::string line = std::string(command) + "\n";
        EXPECT_EQ(::write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    // Waits until `done` holds for the lines received so far.
    bool wait(const std::function<bool(const std::vector<nlohmann::json>&)>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return done(lines_); });
    }
    std::vector<nlohmann::json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines after the first `from`; moves `from` past them (for watching a long run
    // without copying it all again).
    std::vector<nlohmann::json> lines_from(std::size_t& from) {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out(lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())),
                                        lines_.end());
        from = lines_.size();
        return out;
    }
    // Sends `command` and waits for its {"done": ...} line; its "ms".
    std::int64_t run(std::string_view command) {
        send(command);
        std::int64_t ms = -1;
        EXPECT_TRUE(wait([&](const auto& lines) {
            for (const auto& l : lines)
                if (l.value("done", "") == command) ms = l["ms"];
            return ms >= 0;
        })) << command;
        return ms;
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<nlohmann::json> lines_;
    std::jthread reader_;
};

// A memory figure of process `pid` from /proc/<pid>/status, in bytes; 0 when unknown.
inline std::uint64_t process_status_bytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}
// The most resident memory the process has had so far (VmHWM), and what it holds now.
inline std::uint64_t peak_resident_bytes(pid_t pid) {
    return process_status_bytes(pid, "VmHWM");
}
inline std::uint64_t resident_bytes(pid_t pid) {
    return process_status_bytes(pid, "VmRSS");
}

inline std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& lines,
                                           std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines)
        if (l.value("type", "") == type) out.push_back(l);
    return out;
}

}  // namespace quillmar::test

// A program started as a child process by a test or a benchmark, with an environment of
// its own and its output in files, and the small waits and reads that go with it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quillmar::test {

// Polls `done` every 50 ms until it holds (true) or `timeout` has passed (false).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The whole file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// How often `part` occurs in `text` (overlapping occurrences too).
std::size_t count_of(std::string_view text, std::string_view part);

// Environment changes for a child: a value sets the variable, nothing removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child process with its own environment; its output goes to files. Killed if still
// running when the object goes.
class ChildProcess {
  public:
    ChildProcess(std::vector<std::string> argv, const EnvChanges& changes,
                 const std::filesystem::path& output) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string_view::npos)
                env[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
        }
        for (const auto& [name, value] : changes) {
            if (value)
                env[name] = *value;
            else
                env.erase(name);
        }
        std::vector<std::string> env_text;
        for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
        std::vector<char*> envp, args;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);

        stdout_ = output.string() + ".out";
        stderr_ = output.string() + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, stdout_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ChildProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(10));
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool running() { return started() && !status_ && !poll(); }

    // The exit code; -signal when a signal ended it; nothing when still running at the
    // end of `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        wait_until([&] { return !running(); }, timeout);
        return status_;
    }

    void terminate() {
        if (running()) ::kill(pid_, SIGTERM);
        wait(std::chrono::seconds(30));
    }

    std::string output() const { return file_text(stdout_); }
    std::string error_output() const { return file_text(stderr_); }

  private:
    bool poll() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return true;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string stdout_, stderr_;
};

}  // namespace quillmar::test

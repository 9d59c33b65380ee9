/*
 * Starts helper servers as child processes for tests and ends them with SIGTERM and a wait. A pipe
 * made before the spawn either carries the child's first output line back or feeds its standard
 * input. Only a successful start stores the pid, which `stop()` and the destructor use. The X
 * server and bus constructors then publish the reported line through the environment, so they must
 * run before clients that read those variables.
 */
#include "x_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace quillmar::test {
namespace {

// Starts `argv` with `fd` as its descriptor `as` and its output discarded; 0 or the error.
int spawn_with(const char* const* argv, int fd, int as, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, as);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned =
        posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

}  // namespace

std::string ChildServer::start(const char* const* argv) {
    int fds[2];
    // Close-on-exec keeps both original ends out of the child; the duplicate made as fd 3 loses
    // the flag and survives.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    pid_t pid = -1;
    const int spawned = spawn_with(argv, fds[1], 3, pid);
    ::close(fds[1]);
    // With the parent's write end closed, a child that exits early gives end of file rather than a
    // full wait.
    std::string line;
    if (spawned == 0) {
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 60000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    }
    ::close(fds[0]);
    if (spawned != 0) return {};
    // `pid_` is not set yet, so the destructor would not reap this child.
    if (line.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return {};
    }
    pid_ = pid;
    return line;
}

bool ChildServer::start_with_input(const char* const* argv, std::string_view input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid = -1;
    const int spawned = spawn_with(argv, fds[0], 0, pid);
    ::close(fds[0]);
    if (spawned == 0)
        (void)!::write(fds[1], input.data(), input.size());  // far below a pipe's buffer
    ::close(fds[1]);
    if (spawned != 0) return false;
    pid_ = pid;
    return true;
}

ChildServer::~ChildServer() {
    stop();
}

void ChildServer::stop() {
    // Passing -1 to kill would signal every process the user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PrivateXServer::PrivateXServer() {
    // -noreset: by default the server resets when its last client leaves, and a test that
    // connects during that reset is refused.
    const char* const argv[] = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                                "1920x1080x24", "-nolisten",  "tcp", "-noreset", nullptr};
    // A reported "99" becomes ":99".
    if (const std::string number = start(argv); !number.empty())
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
}

PrivateSessionBus::PrivateSessionBus() {
    const char* const argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=3",
                                nullptr};
    if (const std::string address = start(argv); !address.empty())
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

}  // namespace quillmar::test

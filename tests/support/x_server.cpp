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

std::string ChildServer::start(const char* const* argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    if (spawned == 0) {
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    }
    ::close(fds[0]);
    if (spawned != 0) return {};
    if (line.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return {};
    }
    pid_ = pid;
    return line;
}

ChildServer::~ChildServer() {
    stop();
}

void ChildServer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PrivateXServer::PrivateXServer() {
    const char* const argv[] = {"Xvfb",         "-displayfd", "3",   "-screen", "0",
                                "1920x1080x24", "-nolisten",  "tcp", nullptr};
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

/*
 * Sends one GET over a blocking IPv4 socket and gathers the raw bytes of the answer. A failed
 * connect or a short send skips the reading, so the caller gets an empty string rather than an
 * error.
 */
#include "loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmar::test {

std::string loopback_get(std::uint16_t port, std::string_view target,
                         std::chrono::milliseconds quiet, std::chrono::milliseconds limit,
                         const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + std::string(target) +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a peer that has already closed into a failed send; otherwise SIGPIPE
        // would end the test program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            char buf[4096];
            pollfd p{fd, POLLIN, 0};
            // The deadline is checked only between waits: with the defaults, a poll begun at 59 s
            // may last until 69 s.
            while (std::chrono::steady_clock::now() < deadline &&
                   ::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                answer.append(buf, static_cast<std::size_t>(n));
                if (done && done(answer)) break;
            }
        }
    }
    ::close(fd);
    return answer;
}

}  // namespace quillmar::test

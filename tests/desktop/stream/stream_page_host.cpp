// The real stream-overlay server in a process of its own, for the stream page's browser tests
// and the tests that flood it. Prints "ready <port>" once the server answers (or has said why
// it cannot), then takes one command a line on standard input:
//   push <StreamItem JSON>      pushes a stream item as the translation tasks do
//   config <JSON object>        sets stream settings (enabled, brand_text, show_original,
//                               max_lines, fade_secs, font_size), then restarts the server
//                               and answers "ok" when the server answers again (or, turned
//                               off, has stopped)
//   status                      {"state","capacity","connections","out_of_resources"}: the
//                               server's state, how many connections it holds at most and
//                               now, and how many accepts found no descriptor so far
//   log <text>                  the first log message containing the text, or "none"
// Options, each with a value:
//   --max-files N   the process may hold at most N descriptors once the server answers
//   --files N       soft and hard limit of descriptors from the start, as `ulimit -n N` gives
//   --port N        the port to serve (a free one otherwise)
//   --no-low-ports  without the right to serve ports below 1024, also as root
// Like the program, it raises its descriptor limit to the hard limit before the server starts.
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "quillmar/core/support/json.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/stream/stream.hpp"
#include "quillmar/win/open_files.hpp"
#include "temp_dir.hpp"

using namespace quillmar;
using namespace quillmar::desktop;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

bool listening(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

void wait_for(std::uint16_t port, bool up) {
    for (int i = 0; i < 300 && listening(port) != up; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Drops the right to serve ports below 1024 from this thread's capabilities; threads started
// afterwards inherit it. Nothing to drop for a user that never had it.
bool drop_low_ports() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << CAP_NET_BIND_SERVICE;  // in the first word
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--no-low-ports") {
            options[name] = "";
        } else if (i + 1 < argc) {
            options[name] = argv[++i];
        }
    }
    const auto option = [&](const char* name) -> std::optional<rlim_t> {
        const auto at = options.find(name);
        if (at == options.end()) return std::nullopt;
        return std::stoul(at->second);
    };
    // Before any thread starts, so that every thread has the same rights.
    if (options.contains("--no-low-ports") && !drop_low_ports()) {
        std::cout << "error cannot drop the right to serve low ports" << std::endl;
        return 1;
    }
    if (const auto files = option("--files")) {
        const rlimit limit{*files, *files};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    win::open_files_limit_raise();

    test::LogCapture logs;
    test::TempDir dir{"quillmar-stream-page"};
    const auto state = app_state_new(nullptr, dir.path());
    Runtime runtime{1};
    *state->task_executor.lock() = runtime.tasks();
    std::uint16_t port;
    if (const auto chosen = option("--port")) {
        port = static_cast<std::uint16_t>(*chosen);
    } else {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    state->config.lock()->stream.port = port;
    stream_server_restart(*state);
    for (int i = 0; i < 500 && stream_server_status().state == "starting"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stream_server_status().state == "serving") wait_for(port, true);
    if (const auto max_files = option("--max-files")) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = *max_files;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::cout << "ready " << port << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string verb = line.substr(0, space);
        const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
        if (verb == "push") {
            auto item = json::from_json<StreamItem>(arg);
            if (!item) {
                std::cout << "error " << item.error().message << std::endl;
                continue;
            }
            stream_items_push(*state, std::move(*item));
            std::cout << "ok" << std::endl;
        } else if (verb == "config") {
            const auto change = nlohmann::json::parse(arg);
            bool enabled;
            {
                auto config = state->config.lock();
                StreamSettings& s = config->stream;
                s.enabled = change.value("enabled", s.enabled);
                s.brand_text = change.value("brand_text", s.brand_text);
                s.show_original = change.value("show_original", s.show_original);
                s.max_lines = change.value("max_lines", s.max_lines);
                s.fade_secs = change.value("fade_secs", s.fade_secs);
                s.font_size = change.value("font_size", s.font_size);
                enabled = s.enabled;
            }
            stream_server_restart(*state);
            // The old server gives its port up before the new one binds it.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            wait_for(port, enabled);
            std::cout << "ok" << std::endl;
        } else if (verb == "status") {
            std::cout << nlohmann::json{{"state", stream_server_status().state},
                                        {"capacity", stream_server_capacity()},
                                        {"connections", stream_server_connections()},
                                        {"out_of_resources",
                                         stream_server_accepts_out_of_resources()}}
                             .dump()
                      << std::endl;
        } else if (verb == "log") {
            std::string found = "none";
            for (const auto& event : logs.events())
                if (event.message.find(arg) != std::string::npos) {
                    found = event.message;
                    break;
                }
            std::cout << found << std::endl;
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    state->config.lock()->stream.enabled = false;
    stream_server_restart(*state);
    return 0;
}

// The real stream-overlay server in a process of its own, for the stream page's browser tests.
// Prints "ready <port>" once it answers, then takes one command a line on standard input:
//   push <StreamItem JSON>      pushes a stream item as the translation tasks do
//   config <JSON object>        sets stream settings (enabled, brand_text, show_original,
//                               max_lines, fade_secs, font_size), then restarts the server
// and answers "ok" when the server answers again (or, turned off, has stopped).
// With `--max-files N` the process may hold at most N descriptors once the server answers.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "quillmar/core/support/json.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/stream/stream.hpp"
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

}  // namespace

int main(int argc, char** argv) {
    std::optional<rlim_t> max_files;
    if (argc == 3 && std::string_view(argv[1]) == "--max-files") max_files = std::stoul(argv[2]);
    test::TempDir dir{"quillmar-stream-page"};
    const auto state = app_state_new(nullptr, dir.path());
    Runtime runtime{1};
    *state->task_executor.lock() = runtime.tasks();
    std::uint16_t port;
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        port = probe.local_endpoint().port();
    }
    state->config.lock()->stream.port = port;
    stream_server_restart(*state);
    wait_for(port, true);
    if (max_files) {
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
        } else {
            std::cout << "error unknown command" << std::endl;
        }
    }
    state->config.lock()->stream.enabled = false;
    stream_server_restart(*state);
    return 0;
}

// Delivery of stream items to the stream page's /events clients: 1000 items a second, pushed
// as the translation tasks push them, read by 1 or 50 clients over real loopback sockets.
// Reports the median and 95th percentile of push-to-receipt latency and how many clients
// missed any item.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/stream/stream.hpp"

namespace {

using namespace quillmar;
using namespace quillmar::desktop;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// One page reading /events on its own connection: how late each item reached it, and
// whether it got every one.
struct Client {
    tcp::socket socket;
    std::string pending;
    std::vector<double> latencies_ms;
    std::uint64_t received = 0;
    bool finished = false;

    // Takes what the socket has; finished once the last item came or the server closed.
    void read(std::uint64_t last) {
        char buf[65536];
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec) {
            finished = true;
            return;
        }
        const auto now = Clock::now().time_since_epoch().count();
        pending.append(buf, n);
        std::size_t at = 0;
        for (std::size_t end; (end = pending.find("\n\n", at)) != std::string::npos; at = end + 2) {
            const std::string_view frame(pending.data() + at, end - at);
            const auto id_at = frame.find("\"id\":");
            const auto sent_at = frame.find("\"original\":\"");
            if (id_at == std::string_view::npos || sent_at == std::string_view::npos) continue;
            std::uint64_t id = 0;
            long long sent = 0;
            std::from_chars(frame.data() + id_at + 5, frame.data() + frame.size(), id);
            std::from_chars(frame.data() + sent_at + 12, frame.data() + frame.size(), sent);
            latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
            ++received;
            if (id == last) finished = true;
        }
        pending.erase(0, at);
    }
};

// A few reading threads share the clients, so that the readers' own wake-ups do not crowd
// out the server they measure, nor one reader's turn through many sockets delay the last.
constexpr std::size_t kReaderThreads = 4;

void read_clients(std::span<Client> clients, std::uint64_t last, Clock::time_point give_up) {
    std::vector<pollfd> fds;
    for (auto& c : clients) fds.push_back({c.socket.native_handle(), POLLIN, 0});
    std::size_t open = clients.size();
    while (open > 0 && Clock::now() < give_up) {
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (!(fds[i].revents & POLLIN) || clients[i].finished) continue;
            clients[i].read(last);
            if (clients[i].finished) {
                fds[i].fd = -1;  // poll skips it from now on
                --open;
            }
        }
    }
}

// Counters (read by scripts/bench.sh): p50_ms and p95_ms over every item at every client,
// lagging_clients = clients that did not get all 1000 items. The runs are named
// BM_StreamDelivery/clients:1/iterations:1 and BM_StreamDelivery/clients:50/iterations:1.
void BM_StreamDelivery(benchmark::State& bench) {
    const int clients = static_cast<int>(bench.range(0));
    constexpr std::uint64_t kItems = 1000;
    const auto dir = std::filesystem::temp_directory_path() / "quillmar-stream-bench";
    const auto app = app_state_new(nullptr, dir);
    Runtime runtime{1};
    *app->task_executor.lock() = runtime.tasks();
    const std::uint16_t port = free_port();
    app->config.lock()->stream.port = port;
    stream_server_restart(*app);

    asio::io_context io;
    std::vector<double> latencies_ms;
    int lagging = 0;
    for (auto _ : bench) {
        std::vector<Client> conns;
        for (int i = 0; i < clients; ++i) {
            Client c{tcp::socket(io)};
            for (int tries = 0;; ++tries) {
                boost::system::error_code ec;
                c.socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
                if (!ec) break;
                if (tries > 200) throw std::runtime_error("no stream server");
                c.socket = tcp::socket(io);
                std::this_thread::sleep_for(10ms);
            }
            const std::string req =
                "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
            asio::write(c.socket, asio::buffer(req));
            conns.push_back(std::move(c));
        }
        // Every client is subscribed once it has its head.
        for (auto& c : conns) {
            std::string head;
            char byte;
            while (!head.ends_with("\r\n\r\n")) {
                asio::read(c.socket, asio::buffer(&byte, 1));
                head += byte;
            }
        }

        const auto give_up = Clock::now() + 5s;
        {
            std::vector<std::jthread> readers;
            const std::size_t per_reader = (conns.size() + kReaderThreads - 1) / kReaderThreads;
            for (std::size_t first = 0; first < conns.size(); first += per_reader) {
                const std::span<Client> group(conns.data() + first,
                                              std::min(per_reader, conns.size() - first));
                readers.emplace_back([group, give_up] { read_clients(group, kItems, give_up); });
            }
            const auto start = Clock::now();
            for (std::uint64_t id = 1; id <= kItems; ++id) {
                std::this_thread::sleep_until(start + std::chrono::milliseconds(id));
                const auto now = Clock::now().time_since_epoch().count();
                stream_items_push(*app, StreamItem{.id = id,
                                                   .kind = "incoming",
                                                   .channel = ChatChannel::all,
                                                   .original = std::to_string(now),
                                                   .text = "translated text of a chat line"});
            }
        }
        for (const auto& c : conns) {
            latencies_ms.insert(latencies_ms.end(), c.latencies_ms.begin(), c.latencies_ms.end());
            if (c.received != kItems) ++lagging;
        }
    }
    std::sort(latencies_ms.begin(), latencies_ms.end());
    auto pct = [&](double p) {
        if (latencies_ms.empty()) return 0.0;
        return latencies_ms[std::min(latencies_ms.size() - 1,
                                     static_cast<std::size_t>(p * latencies_ms.size()))];
    };
    bench.counters["p50_ms"] = pct(0.50);
    bench.counters["p95_ms"] = pct(0.95);
    bench.counters["lagging_clients"] = lagging;
    app->config.lock()->stream.enabled = false;
    stream_server_restart(*app);
}
BENCHMARK(BM_StreamDelivery)
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

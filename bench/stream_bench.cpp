// Delivery of stream items to the stream page's /events clients: 1000 items a second, pushed
// as the translation tasks push them, read by 1 or 50 clients over real loopback sockets.
// Reports the median and 95th percentile of push-to-receipt latency and how many clients
// missed any item.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "quillmar/desktop/stream.hpp"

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

struct Client {
    tcp::socket socket;
    std::string pending;
    std::uint64_t last_id = 0;
    std::uint64_t received = 0;
};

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
            const std::string req = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) + "\r\n\r\n";
            asio::write(c.socket, asio::buffer(req));
            conns.push_back(std::move(c));
        }
        // Every client has its head once it is subscribed.
        for (auto& c : conns) {
            char buf[1024];
            while (c.pending.find("\r\n\r\n") == std::string::npos)
                c.pending.append(buf, c.socket.read_some(asio::buffer(buf)));
            c.pending.erase(0, c.pending.find("\r\n\r\n") + 4);
        }

        std::jthread producer([&] {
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
        });

        std::vector<pollfd> fds;
        for (auto& c : conns) fds.push_back({c.socket.native_handle(), POLLIN, 0});
        const auto give_up = Clock::now() + 5s;
        std::size_t done = 0;
        while (done < conns.size() && Clock::now() < give_up) {
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < conns.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                Client& c = conns[i];
                char buf[65536];
                boost::system::error_code ec;
                const std::size_t n = c.socket.read_some(asio::buffer(buf), ec);
                if (ec) continue;
                const auto now = Clock::now().time_since_epoch().count();
                c.pending.append(buf, n);
                for (std::size_t end; (end = c.pending.find("\n\n")) != std::string::npos;) {
                    const std::string frame = c.pending.substr(0, end);
                    c.pending.erase(0, end + 2);
                    const auto id_at = frame.find("\"id\":");
                    const auto sent_at = frame.find("\"original\":\"");
                    if (id_at == std::string::npos || sent_at == std::string::npos) continue;
                    const std::uint64_t id = std::stoull(frame.substr(id_at + 5));
                    const long long sent = std::stoll(frame.substr(sent_at + 12));
                    latencies_ms.push_back(static_cast<double>(now - sent) / 1e6);
                    c.last_id = id;
                    ++c.received;
                    if (id == kItems) ++done;
                }
            }
        }
        producer.join();
        for (const auto& c : conns)
            if (c.received != kItems) ++lagging;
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
BENCHMARK(BM_StreamDelivery)->Arg(1)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

#include "quillmar/desktop/stream/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "descriptor_limit.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "quillmar/desktop/i18n.hpp"
#include "quillmar/desktop/pipeline/feed.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port that was free a moment ago.
std::uint16_t free_port() {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// A plain HTTP/1.1 client over one TCP connection, reading with a deadline.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }
    // A reader whose socket holds little, as a busy page's would.
    void limit_receive_buffer(int bytes) {
        socket_.set_option(asio::socket_base::receive_buffer_size(bytes));
    }
    void get(const std::string& target, const std::string& host) {
        send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    }
    // Reads until `needle` has arrived (true) or `timeout` passed or the server closed.
    bool read_until(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (received_.find(needle) == std::string::npos) {
            if (!read_some(until)) return false;
        }
        return true;
    }
    // As `read_until`, resting `pause` after each read: a reader that keeps taking a little,
    // so its answer moves without ever keeping up with a burst.
    bool read_until_slowly(std::string_view needle, std::chrono::milliseconds timeout,
                           std::chrono::milliseconds pause) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (received_.find(needle) == std::string::npos) {
            if (!read_some(until)) return false;
            std::this_thread::sleep_for(pause);
        }
        return true;
    }
    // Reads everything up to the server's close.
    std::string read_all(std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (read_some(until)) {
        }
        return received_;
    }
    bool closed_by_server() const { return eof_; }
    const std::string& received() const { return received_; }

private:
    bool read_some(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms || eof_) return false;
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        boost::system::error_code ec;
        const std::size_t n = socket_.read_some(asio::buffer(buf), ec);
        if (ec) {
            eof_ = true;
            return false;
        }
        received_.append(buf, n);
        return true;
    }

    asio::io_context io_;
    tcp::socket socket_;
    std::string received_;
    bool eof_ = false;
};

std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// Polls `done` until it holds or `timeout` passed.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Whether the server ended the connection of `fd` within `timeout`; what it sent before is
// read and dropped.
bool ended_by_server(int fd, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max(left, 0ms).count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
}

// Connections opened without waiting, each sending `request` once it is connected (as much
// of it as the socket takes at once), and held until the object goes. They reach the server in
// the order they were opened. With `receive_buffer` each takes at most about that much of
// what the server sends while it is not read.
class Flood {
public:
    Flood(std::uint16_t port, std::size_t count, const std::string& request,
          int receive_buffer = 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) break;
            if (receive_buffer > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
            ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            fds_.push_back(fd);
        }
        if (request.empty()) return;
        // What is connected within a moment sends its request; the rest wait in the queue.
        std::vector<pollfd> polls;
        for (const int fd : fds_) polls.push_back(pollfd{fd, POLLOUT, 0});
        ::poll(polls.data(), polls.size(), 200);
        for (const auto& p : polls)
            if (p.revents & POLLOUT)
                (void)::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ~Flood() {
        for (const int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    std::size_t size() const { return fds_.size(); }
    int fd(std::size_t i) const { return fds_.at(i); }
    // The client side goes.
    void close(std::size_t i) {
        ::close(fds_.at(i));
        fds_.at(i) = -1;
    }

private:
    std::vector<int> fds_;
};

class StreamServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        *state->task_executor.lock() = runtime.tasks();
        set_stream([&](StreamSettings& s) { s.port = port; });
        state->config.lock()->ui_lang = Lang::en;
    }
    void TearDown() override {
        set_stream([](StreamSettings& s) { s.enabled = false; });
        stream_server_restart(*state);
    }

    void set_stream(const std::function<void(StreamSettings&)>& change) {
        change(state->config.lock()->stream);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // Restarts the server and waits until it accepts connections on `port`.
    void restart_and_wait() {
        stream_server_restart(*state);
        ASSERT_TRUE(wait_listening(port)) << "no server on " << port;
        // The port takes connections a moment before the server holds them.
        ASSERT_TRUE(wait_until([] { return stream_server_capacity() > 0; }))
            << "the server on " << port << " holds no connections";
    }
    static bool wait_listening(std::uint16_t p, std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (listening(p)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    static bool listening(std::uint16_t p) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
        return !ec;
    }
    std::string fetch(const std::string& target, std::optional<std::string> host_header = {}) {
        Client c(port);
        c.get(target, host_header.value_or(host()));
        return c.read_all();
    }
    test::TempDir dir{"quillmar-stream"};
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    Runtime runtime{1};
    std::uint16_t port = free_port();
};

TEST_F(StreamServerTest, RoutesAnswerWithTheirContentTypes) {
    test::LogCapture logs;
    set_stream([](StreamSettings& s) {
        s.brand_text = "Live \"chat\"";
        s.max_lines = 4;
        s.fade_secs = 0;
        s.font_size = 30;
        s.show_original = false;
    });
    restart_and_wait();
    // The port listens a moment before the line is written.
    const std::string started =
        "stream overlay at http://127.0.0.1:" + std::to_string(port) + "/overlay";
    for (int i = 0; i < 100 && logs.find(spdlog::level::info, started).empty(); ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(logs.find(spdlog::level::info, started).size(), 1u);

    const std::string root = fetch("/");
    EXPECT_TRUE(root.starts_with("HTTP/1.1 307")) << root;
    EXPECT_NE(root.find("Location: /overlay\r\n"), std::string::npos) << root;

    const std::string page = fetch("/overlay");
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(body_of(page).find("<title>Quillmar AI Stream Overlay</title>"), std::string::npos);
    EXPECT_EQ(page.find("Access-Control"), std::string::npos);

    const std::string config = fetch("/api/config");
    EXPECT_NE(config.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(
        body_of(config),
        R"({"brand_text":"Live \"chat\"","fade_secs":0,"font_size":30,"max_lines":4,"show_original":false})");

    EXPECT_EQ(body_of(fetch("/api/recent")), "[]");
    stream_items_push(*state, StreamItem{.id = 7,
                                         .kind = "incoming",
                                         .channel = ChatChannel::team,
                                         .speaker = "Bob",
                                         .original = "привет",
                                         .text = "hi"});
    EXPECT_EQ(
        body_of(fetch("/api/recent")),
        R"([{"id":7,"kind":"incoming","channel":"team","speaker":"Bob","original":"привет","text":"hi","done":false}])");

    EXPECT_TRUE(fetch("/nothing").starts_with("HTTP/1.1 404"));
    {
        Client c(port);
        c.send("POST /api/config HTTP/1.1\r\nHost: " + host() +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 405"));
    }
    // The page's own name for the server works too, in any case.
    EXPECT_TRUE(
        fetch("/api/recent", "LocalHost:" + std::to_string(port)).starts_with("HTTP/1.1 200"));
}

TEST_F(StreamServerTest, ForeignHostNamesAreRefused) {
    restart_and_wait();
    for (const std::string& bad : {"evil.example:" + std::to_string(port), std::string("127.0.0.1"),
                                   "127.0.0.1:" + std::to_string(port + 1), std::string("")}) {
        const std::string answer = fetch("/api/recent", bad);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 421")) << bad << ": " << answer;
        EXPECT_EQ(answer.find("[]"), std::string::npos);
    }
}

TEST_F(StreamServerTest, EventsCarryEveryUpdateInOrder) {
    restart_and_wait();
    Client c(port);
    c.get("/events", host());
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    EXPECT_TRUE(c.received().starts_with("HTTP/1.1 200"));
    EXPECT_NE(c.received().find("Content-Type: text/event-stream\r\n"), std::string::npos);
    EXPECT_NE(c.received().find("Cache-Control: no-cache\r\n"), std::string::npos);
    // The subscription exists once the head is out.
    StreamItem item{.id = 3, .kind = "incoming", .channel = ChatChannel::all, .original = "hola"};
    stream_items_push(*state, item);
    item.text = "hel";
    stream_items_push(*state, item);
    item.text = "hello";
    item.done = true;
    stream_items_push(*state, item);

    const std::string tail =
        R"(data: {"id":3,"kind":"incoming","channel":"all","speaker":null,"original":"hola","text":"hello","done":true})"
        "\n\n";
    ASSERT_TRUE(c.read_until(tail)) << c.received();
    const std::string body = body_of(c.received());
    EXPECT_EQ(
        body,
        R"(data: {"id":3,"kind":"incoming","channel":"all","speaker":null,"original":"hola","text":"","done":false})"
        "\n\n"
        R"(data: {"id":3,"kind":"incoming","channel":"all","speaker":null,"original":"hola","text":"hel","done":false})"
        "\n\n" +
            tail);
}

TEST_F(StreamServerTest, ABurstArrivesInOrderEndingWithTheNewest) {
    restart_and_wait();
    Client c(port);
    c.limit_receive_buffer(64 * 1024);
    c.get("/events", host());
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    // Far more than the bus holds, and more than the sockets take while the client reads
    // slowly: a client that falls behind skips items, never repeats, reorders or cuts them. It
    // keeps reading, so however long the burst takes its answer never stalls.
    const std::string text(20000, 'x');
    const auto item = [&](std::uint64_t id) {
        return StreamItem{.id = id, .kind = "incoming", .original = "o", .text = text};
    };
    const std::string last_frame = "data: " + stream_item_to_json(item(1000)) + "\n\n";
    bool read = false;
    std::thread reader([&] { read = c.read_until_slowly(last_frame, 60s, 100ms); });
    for (std::uint64_t id = 1; id <= 1000; ++id) stream_items_push(*state, item(id));
    reader.join();
    ASSERT_TRUE(read) << c.received().size();
    std::uint64_t last = 0;
    std::size_t frames = 0;
    const std::string body = body_of(c.received());
    for (std::size_t at = 0; at < body.size();) {
        ASSERT_EQ(body.compare(at, 12, R"(data: {"id":)"), 0) << "frame " << frames << " cut";
        const std::uint64_t id = std::stoull(body.substr(at + 12));
        const std::string frame = "data: " + stream_item_to_json(item(id)) + "\n\n";
        ASSERT_EQ(body.compare(at, frame.size(), frame), 0) << "frame " << frames << " changed";
        EXPECT_GT(id, last);
        last = id;
        at += frame.size();
        ++frames;
    }
    EXPECT_EQ(last, 1000u);
    EXPECT_LT(frames, 1000u) << "the client never fell behind";
}

TEST_F(StreamServerTest, QuietStreamsGetAKeepAliveComment) {
    restart_and_wait();
    Client c(port);
    c.get("/events", host());
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    const auto head = c.received().size();
    EXPECT_FALSE(c.read_until(":\n\n", kStreamKeepAlive - 2s));
    ASSERT_TRUE(c.read_until(":\n\n", 5s)) << c.received();
    EXPECT_EQ(c.received().substr(head), ":\n\n");
}

// The toasts and the stream server's states the pages were sent, in order.
struct Told {
    std::vector<event::Toast> toasts;
    std::vector<std::string> states;
    // Takes in what arrived since the last call.
    Told& take(Broadcast<AppEvent>::Receiver& rx) {
        while (auto got = rx.try_recv()) {
            const auto* e = std::get_if<AppEvent>(&*got);
            if (!e) continue;
            if (const auto* t = std::get_if<event::Toast>(e)) toasts.push_back(*t);
            if (const auto* s = std::get_if<event::StreamStatus>(e))
                states.push_back(s->status.state);
        }
        return *this;
    }
};

// Another program holds the port: after about 2 s of attempts the player is told once, and
// the Stream tab is told the port is busy; the server keeps trying without a word more, and
// serves as soon as the port is free.
TEST_F(StreamServerTest, ABusyPortIsTriedAgainUntilItIsFree) {
    asio::io_context io;
    auto holder = std::make_unique<tcp::acceptor>(
        io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    auto events = state->events.subscribe();
    test::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    stream_server_restart(*state);

    Told told;
    ASSERT_TRUE(wait_until([&] { return !told.take(events).toasts.empty(); }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1800ms);
    EXPECT_EQ(told.toasts[0].level, "error");
    EXPECT_EQ(told.toasts[0].message,
              "Port " + std::to_string(port) +
                  " for the stream page is in use; trying again every few seconds. To use "
                  "another port, change it in Settings → Stream");
    EXPECT_EQ(stream_server_status(),
              (StreamServerStatus{"port_busy", port, stream_page_address(port)}));

    // Tried again at least once while still held: nothing more is said.
    std::this_thread::sleep_for(kStreamBusyRetry + 500ms);
    EXPECT_EQ(told.take(events).toasts.size(), 1u);
    EXPECT_TRUE(logs.find(spdlog::level::info, "stream overlay at").empty());

    holder.reset();
    ASSERT_TRUE(wait_listening(port, kStreamBusyRetry + 3s));
    EXPECT_TRUE(fetch("/api/recent").starts_with("HTTP/1.1 200"));
    ASSERT_TRUE(wait_until([&] { return told.take(events).states.size() >= 3; }));
    EXPECT_EQ(told.states, (std::vector<std::string>{"starting", "port_busy", "serving"}));
    EXPECT_EQ(stream_server_status().state, "serving");
    EXPECT_EQ(told.toasts.size(), 1u);
}

// The page turned off while its port is busy: the attempts end, and the port freed later is
// not taken. The notice speaks the player's language and names the tab as it reads there.
TEST_F(StreamServerTest, TurningThePageOffEndsTheAttempts) {
    state->config.lock()->ui_lang = Lang::ru;
    asio::io_context io;
    auto holder = std::make_unique<tcp::acceptor>(
        io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    auto events = state->events.subscribe();
    stream_server_restart(*state);
    Told told;
    ASSERT_TRUE(wait_until([&] { return !told.take(events).toasts.empty(); }, 10s));
    EXPECT_EQ(told.toasts[0].message,
              i18n_lookup(Lang::ru, "backend.stream_port_busy",
                          {{"port", std::to_string(port)}, {"where", "Настройки → Стрим"}}));

    set_stream([](StreamSettings& s) { s.enabled = false; });
    stream_server_restart(*state);
    EXPECT_EQ(stream_server_status(), (StreamServerStatus{"off", port, stream_page_address(port)}));
    holder.reset();
    std::this_thread::sleep_for(kStreamBusyRetry + 1s);
    EXPECT_FALSE(listening(port));
    EXPECT_EQ(told.take(events).states,
              (std::vector<std::string>{"starting", "port_busy", "off"}));
}

// Port 0 comes only from a settings file edited by hand: the Stream tab and a toast say that
// the port cannot be used, at once, and it is not tried again as a busy one would be.
TEST_F(StreamServerTest, PortZeroIsSaidToBeUnusable) {
    port = 0;
    set_stream([](StreamSettings& s) { s.port = 0; });
    auto events = state->events.subscribe();
    stream_server_restart(*state);
    Told told;
    ASSERT_TRUE(wait_until([&] { return told.take(events).states.size() >= 2; }));
    EXPECT_EQ(told.states, (std::vector<std::string>{"starting", "port_invalid"}));
    EXPECT_EQ(stream_server_status(),
              (StreamServerStatus{"port_invalid", 0, stream_page_address(0)}));
    ASSERT_TRUE(wait_until([&] { return !told.take(events).toasts.empty(); }));
    EXPECT_EQ(told.toasts[0].level, "error");
    EXPECT_EQ(told.toasts[0].message,
              "Port 0 cannot be used for the stream page. Choose a port from 1024 to 65535 in "
              "Settings → Stream");

    // Past the time a busy port is given before the player is told: nothing more is said.
    std::this_thread::sleep_for(kStreamBindPause * kStreamBindAttempts + 500ms);
    told.take(events);
    EXPECT_EQ(told.states.size(), 2u);
    EXPECT_EQ(told.toasts.size(), 1u);
}

// A request that names its host twice is ambiguous (something before the server may have read
// the other one): 400, whichever comes first.
TEST_F(StreamServerTest, ARequestWithTwoHostsIsABadRequest) {
    restart_and_wait();
    const std::string evil = "evil.example:" + std::to_string(port);
    for (const auto& [first, second] : {std::pair{host(), evil}, std::pair{evil, host()},
                                        std::pair{host(), host()}}) {
        Client c(port);
        c.send("GET /api/recent HTTP/1.1\r\nHost: " + first + "\r\nHost: " + second + "\r\n\r\n");
        const std::string answer = c.read_all();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << first << ", " << second << ": " << answer;
        EXPECT_EQ(answer.find("[]"), std::string::npos);
        EXPECT_TRUE(c.closed_by_server());
    }
}

TEST_F(StreamServerTest, RestartsFollowTheSettings) {
    restart_and_wait();
    Client stream(port);
    stream.get("/events", host());
    ASSERT_TRUE(stream.read_until("\r\n\r\n"));

    // A new port: the old one is given up, an open stream is left to finish.
    const std::uint16_t old_port = port;
    port = free_port();
    set_stream([&](StreamSettings& s) {
        s.port = port;
        s.brand_text = "new brand";
    });
    restart_and_wait();
    EXPECT_TRUE(wait_listening(port));
    for (int i = 0; i < 100 && listening(old_port); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(listening(old_port));
    EXPECT_NE(body_of(fetch("/api/config")).find(R"("brand_text":"new brand")"), std::string::npos);
    stream_items_push(*state,
                      StreamItem{.id = 1, .kind = "outgoing", .original = "a", .text = "b"});
    EXPECT_TRUE(stream.read_until(R"("kind":"outgoing")"));

    // Turning the page off frees the port and ends the open streams at once.
    Client second(port);
    second.get("/events", host());
    ASSERT_TRUE(second.read_until("\r\n\r\n"));
    set_stream([](StreamSettings& s) { s.enabled = false; });
    stream_server_restart(*state);
    second.read_all(3s);
    EXPECT_TRUE(second.closed_by_server());
    for (int i = 0; i < 100 && listening(port); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(listening(port));

    // And on again.
    set_stream([](StreamSettings& s) { s.enabled = true; });
    restart_and_wait();
    EXPECT_TRUE(fetch("/api/recent").starts_with("HTTP/1.1 200"));
}

// A request is judged by its head alone: one that announces a body gets its answer before
// any of the body is sent, and its connection ends after the answer.
TEST_F(StreamServerTest, TheHeadIsAnsweredWithoutWaitingForABody) {
    restart_and_wait();
    struct Case {
        std::string head;
        std::string status;
    };
    const std::string big = "Content-Length: 1048576\r\n\r\n";
    for (const Case& c : {
             Case{"POST /events HTTP/1.1\r\nHost: " + host() + "\r\n" + big, "HTTP/1.1 405"},
             Case{"PUT /overlay HTTP/1.1\r\nHost: " + host() + "\r\n" + big, "HTTP/1.1 405"},
             Case{"POST /upload HTTP/1.1\r\nHost: " + host() + "\r\n" + big, "HTTP/1.1 404"},
             Case{"POST /events HTTP/1.1\r\nHost: evil.example\r\n" + big, "HTTP/1.1 421"},
             Case{"GET /api/recent HTTP/1.1\r\nHost: " + host() + "\r\n" + big, "HTTP/1.1 200"},
             Case{"GET /api/recent HTTP/1.1\r\nHost: " + host() +
                      "\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "HTTP/1.1 200"},
         }) {
        Client client(port);
        client.send(c.head);
        client.read_all(5s);
        EXPECT_TRUE(client.received().starts_with(c.status)) << c.head << client.received();
        EXPECT_TRUE(client.closed_by_server()) << c.head;
    }
}

struct RoomCase {
    const char* name;
    bool streams;  // the held connections are /events streams, else they never send a head
};

class StreamServerRoom : public StreamServerTest, public ::testing::WithParamInterface<RoomCase> {
protected:
    static void SetUpTestSuite() { test::descriptor_limit_raise(); }
};

// With every place held a new request is still answered: the connection that has waited
// longest for its request head, else the oldest event stream, is closed to make room. A
// client that goes gives its place back at once, long before its stream's next keep-alive.
TEST_P(StreamServerRoom, ANewRequestIsAnsweredAndAClientThatGoesFreesItsPlace) {
    restart_and_wait();
    ASSERT_TRUE(wait_until([] { return stream_server_connections() == 0; }))
        << "the probes of the restart are still held";
    const bool streams = GetParam().streams;
    const std::size_t cap = stream_server_capacity();
    ASSERT_GE(cap, 8u);
    // Beside idle connections an event stream is held too; they go before it.
    std::optional<Client> early;
    if (!streams) {
        early.emplace(port);
        early->get("/events", host());
        ASSERT_TRUE(early->read_until("\r\n\r\n"));
    }
    Flood held(port, streams ? cap : cap - 1,
               streams ? "GET /events HTTP/1.1\r\nHost: " + host() + "\r\n\r\n" : "");
    ASSERT_TRUE(wait_until([&] { return stream_server_connections() == cap; }))
        << stream_server_connections();
    if (streams) {
        // Every stream has its head, so none is still waiting for its request.
        for (std::size_t i = 0; i < held.size(); ++i) {
            pollfd p{held.fd(i), POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 5000), 1) << "stream " << i << " got no head";
        }
    }

    EXPECT_TRUE(fetch("/api/recent").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(ended_by_server(held.fd(0), 5s)) << "the oldest was not closed";
    for (std::size_t i = 1; i < held.size(); ++i)
        EXPECT_FALSE(ended_by_server(held.fd(i), 0ms)) << "connection " << i << " was closed";
    if (early) {
        stream_items_push(*state,
                          StreamItem{.id = 1, .kind = "incoming", .original = "a", .text = "b"});
        EXPECT_TRUE(early->read_until(R"("text":"b")"));
    }

    ASSERT_TRUE(wait_until([&] { return stream_server_connections() == cap - 1; }));
    held.close(1);
    EXPECT_TRUE(
        wait_until([&] { return stream_server_connections() == cap - 2; }, kStreamKeepAlive / 5))
        << stream_server_connections();
}

INSTANTIATE_TEST_SUITE_P(HeldConnections, StreamServerRoom,
                         ::testing::Values(RoomCase{"IdleConnections", false},
                                           RoomCase{"EventStreams", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the server in a process of its own, under a flood of connections ----

// The stream page host as a child, driven over its standard input.
class StreamHost {
public:
    explicit StreamHost(std::vector<std::string> args) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        args.insert(args.begin(), QUILLMAR_STREAM_PAGE_HOST);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = ::fdopen(out[0], "r");
        const std::string ready = line();
        if (ready.starts_with("ready ")) port_ = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
    }
    ~StreamHost() {
        ::close(stdin_);
        if (stdout_) std::fclose(stdout_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends one command and returns its answer line.
    std::string command(const std::string& text) {
        const std::string l = text + "\n";
        EXPECT_EQ(::write(stdin_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        return line();
    }
    // What the host's server does: {"state","capacity","connections"}.
    nlohmann::json status() {
        const std::string answer = command("status");
        return nlohmann::json::parse(answer, nullptr, false);
    }
    std::size_t connections() { return status().value("connections", std::size_t{0}); }
    // Whether the host logged a message containing `text`.
    bool logged(const std::string& text) { return command("log " + text) != "none"; }
    // A figure of /proc/<pid>/status in bytes.
    std::uint64_t status_bytes(std::string_view field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string l; std::getline(status, l);)
            if (l.starts_with(field) && l[field.size()] == ':')
                return std::stoull(l.substr(field.size() + 1)) * 1024;
        return 0;
    }
    // CPU time used so far (user and system), in clock ticks.
    std::uint64_t cpu_ticks() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return utime + stime;
    }

private:
    std::string line() {
        char buffer[4096];
        if (!stdout_ || !std::fgets(buffer, sizeof buffer, stdout_)) return {};
        std::string l(buffer);
        if (l.ends_with('\n')) l.pop_back();
        return l;
    }
    pid_t pid_ = -1;
    int stdin_ = -1;
    FILE* stdout_ = nullptr;
    std::uint16_t port_ = 0;
};

struct FloodCase {
    const char* name;
    std::vector<std::string> host_args;
    bool out_of_descriptors;  // the host runs out of descriptors before the cap is reached
};

class StreamServerFlood : public ::testing::TestWithParam<FloodCase> {};

// A wave of slow POSTs, each sending part of a big body, then nine waves of connections that
// never finish their request: the /events client connected before goes on receiving every
// item, memory stays bounded, the server does not spin while it cannot accept, and a new
// client is served once the flood is gone. A wave is 2000 connections held at once, or as
// many as this process may open, which is still far beyond the cap and the host's limit.
TEST_P(StreamServerFlood, AnEventsClientIsServedAndMemoryStaysBounded) {
    constexpr std::size_t kOwnDescriptors = 64;  // the test's own, beside its flood
    const std::size_t limit = test::descriptor_limit_raise();  // the host inherits it
    const std::size_t wave = std::min<std::size_t>(2000, limit - std::min(limit, kOwnDescriptors));
    ASSERT_GE(wave, 2 * kStreamMaxConnections) << "a descriptor limit of " << limit;
    // The memory the server holds, not what a sanitizer keeps of what it freed: its
    // quarantine grows with every connection served, the faster the more.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const test::ScopedEnv quarantine{
        "ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=16"};
    StreamHost host(GetParam().host_args);
    ASSERT_NE(host.port(), 0) << "the host did not start";
    const std::string authority = "127.0.0.1:" + std::to_string(host.port());
    Client events(host.port());
    events.get("/events", authority);
    ASSERT_TRUE(events.read_until("\r\n\r\n"));
    const auto push = [&](int id) {
        EXPECT_EQ(host.command(fmt::format(
                      R"(push {{"id":{},"kind":"incoming","channel":"all","speaker":"A",)"
                      R"("original":"o","text":"item {}","done":true}})",
                      id, id)),
                  "ok");
        EXPECT_TRUE(events.read_until(fmt::format(R"("text":"item {}")", id)))
            << "item " << id << " did not reach the /events client";
    };
    push(0);
    const std::uint64_t before = host.status_bytes("VmHWM");
    ASSERT_GT(before, 0u);

    {
        const std::string body_part(64 * 1024, 'x');
        Flood posts(host.port(), wave,
                    "POST /events HTTP/1.1\r\nHost: " + authority +
                        "\r\nContent-Length: 1048576\r\n\r\n" + body_part);
        EXPECT_EQ(posts.size(), wave);
        push(1);
        std::this_thread::sleep_for(500ms);
        push(2);
    }
    const auto out_of_resources = [&] {
        return host.status().value("out_of_resources", std::uint64_t{0});
    };
    std::size_t opened = wave;
    for (int round = 0; round < 9; ++round) {
        Flood slow(host.port(), wave, "GET /events HTTP/1.1\r\nHost: " + authority + "\r\n");
        opened += slow.size();
        if (round == 0 && GetParam().out_of_descriptors) {
            // Held at the limit for two seconds: a server that retries at once would make
            // thousands of attempts; one that waits between them, about twenty. Counted
            // rather than timed, so that a busy machine changes nothing.
            ASSERT_TRUE(wait_until([&] { return out_of_resources() > 0; }, 10s))
                << "the host never ran out of descriptors";
            const std::uint64_t before_pause = out_of_resources();
            std::this_thread::sleep_for(2s);
            EXPECT_LE(out_of_resources() - before_pause, 50u)
                << "accepts tried again while out of descriptors, in 2 s";
        }
        push(3 + round);
    }
    EXPECT_EQ(opened, 10 * wave);

    const std::uint64_t after = host.status_bytes("VmHWM");
    EXPECT_LT(after - before, std::uint64_t{64} << 20)
        << "peak memory grew by " << (after - before) / (1 << 20) << " MB";
    // Once the flood is gone the server takes new clients again.
    std::string answer;
    for (int i = 0; i < 100 && !answer.starts_with("HTTP/1.1 200"); ++i) {
        Client c(host.port());
        c.get("/api/recent", authority);
        answer = c.read_all(2s);
        if (!answer.starts_with("HTTP/1.1 200")) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    push(100);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, StreamServerFlood,
    ::testing::Values(FloodCase{"AtTheConnectionCap", {}, false},
                      FloodCase{"OutOfDescriptors", {"--max-files", "128"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Clients that pipeline requests on more connections than the server holds and never read,
// with small receive buffers, as a hostile local program would: each connection is answered
// about once before its answer stalls, the one stalled longest makes room for a new one, and
// every stalled answer ends within a few seconds. New requests are answered at once all along,
// and the log says what was done.
TEST(StreamServerStall, PipelinedRequestsNeverReadDoNotLockThePageOut) {
    const std::size_t limit = test::descriptor_limit_raise();
    StreamHost host({});
    ASSERT_NE(host.port(), 0) << "the host did not start";
    const std::size_t cap = host.status().value("capacity", std::size_t{0});
    ASSERT_GE(cap, 8u);
    // Beyond the cap, as the flood that locked the page out went (260 against 256).
    const std::size_t count = cap + 4;
    ASSERT_LE(count + 64, limit) << "a descriptor limit of " << limit;
    const std::string authority = "127.0.0.1:" + std::to_string(host.port());
    std::string requests;
    for (int i = 0; i < 3000; ++i)
        requests += "GET /overlay HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
    const std::uint64_t ticks_before = host.cpu_ticks();
    const auto started = std::chrono::steady_clock::now();
    Flood flood(host.port(), count, requests, 4096);
    ASSERT_EQ(flood.size(), count);
    ASSERT_TRUE(wait_until([&] { return host.connections() >= cap; }, 10s)) << host.status();

    // The server is done with the flood within a moment: about one answer each, not the
    // hundreds a socket would take in. Done means its CPU time stands still for a while.
    const auto done_with_flood = [&] {
        for (std::uint64_t last = host.cpu_ticks();;) {
            std::this_thread::sleep_for(300ms);
            const std::uint64_t now = host.cpu_ticks();
            if (now == last) return true;
            if (std::chrono::steady_clock::now() - started > 2 * kStreamAnswerStall) return false;
            last = now;
        }
    };
    EXPECT_TRUE(done_with_flood())
        << "the server still answers the flood after "
        << static_cast<double>(host.cpu_ticks() - ticks_before) /
               static_cast<double>(::sysconf(_SC_CLK_TCK))
        << " s of CPU";

    // Then new requests are answered at once, the flood's connections still held or not.
    for (int i = 0; i < 6; ++i) {
        Client c(host.port());
        c.get("/api/recent", authority);
        EXPECT_TRUE(c.read_all(5s).starts_with("HTTP/1.1 200"))
            << "request " << i << ": " << c.received();
    }
    // Each stalled answer ends a few seconds after it last moved, long before a request head
    // that is slow to come would be given up.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        4 * kStreamAnswerStall - (std::chrono::steady_clock::now() - started));
    EXPECT_TRUE(wait_until([&] { return host.connections() == 0; }, std::max(left, 0ms)))
        << host.status();
    EXPECT_TRUE(host.logged("whose answer had stalled longest"));
    EXPECT_TRUE(wait_until([&] { return host.logged("took nothing of the answer"); }, 15s));
}

// A port below 1024 for a program without the right to it (a normal user's): said at once as
// such, not as a busy port, and not tried again.
TEST(StreamServerDenied, APortTheSystemKeepsIsSaidAndNotTriedAgain) {
    int unprivileged = 1024;
    std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> unprivileged;
    if (unprivileged <= 1)
        GTEST_SKIP() << "every port may be served by any program here (ip_unprivileged_port_start "
                     << unprivileged << ")";
    const auto port = static_cast<std::uint16_t>(unprivileged - 1);
    StreamHost host({"--port", std::to_string(port), "--no-low-ports"});
    ASSERT_EQ(host.port(), port) << "the host did not start";
    EXPECT_EQ(host.status().value("state", ""), "port_denied") << host.status();
    EXPECT_TRUE(host.logged(fmt::format("cannot listen on port {}", port)));
    // Past the time a busy port is given before the player is told, nothing changed.
    std::this_thread::sleep_for(kStreamBindPause * kStreamBindAttempts + 500ms);
    EXPECT_EQ(host.status().value("state", ""), "port_denied") << host.status();
}

// Under a limit of 256 descriptors that cannot be raised (soft and hard alike), the server
// holds what is free less what the program keeps for itself. Of a burst of 256 event streams,
// as many as it holds are served, each with its head, and a new request behind a thousand idle
// connections is answered at once: no place waits for the process to run out of descriptors.
TEST(StreamServerLowLimit, TheServerHoldsWhatTheFreeDescriptorsAllow) {
    constexpr std::size_t kLimit = 256;
    const std::size_t limit = test::descriptor_limit_raise();
    StreamHost host({"--files", std::to_string(kLimit)});
    ASSERT_NE(host.port(), 0) << "the host did not start";
    const std::size_t cap = host.status().value("capacity", std::size_t{0});
    EXPECT_GE(cap, 8u);
    EXPECT_LE(cap, kLimit - kStreamDescriptorReserve);
    const std::string authority = "127.0.0.1:" + std::to_string(host.port());

    Flood streams(host.port(), kLimit, "GET /events HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    ASSERT_EQ(streams.size(), kLimit);
    // What each stream received, and whether the server ended it.
    std::vector<std::string> received(streams.size());
    std::vector<bool> ended(streams.size(), false);
    const auto served = [&] {
        std::size_t open_with_head = 0;
        for (std::size_t i = 0; i < streams.size(); ++i) {
            while (!ended[i]) {
                char buf[4096];
                const ssize_t n = ::recv(streams.fd(i), buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0) {
                    received[i].append(buf, static_cast<std::size_t>(n));
                    continue;
                }
                ended[i] = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            if (!ended[i] && received[i].starts_with("HTTP/1.1 200")) ++open_with_head;
        }
        return open_with_head;
    };
    EXPECT_TRUE(wait_until([&] { return served() == cap; }, 10s))
        << served() << " streams served, the server holds at most " << cap;

    const std::size_t idle = std::min<std::size_t>(1000, limit - std::min(limit, kLimit + 64));
    Flood waiting(host.port(), idle, "");
    EXPECT_EQ(waiting.size(), idle);
    Client c(host.port());
    c.get("/api/recent", authority);
    EXPECT_TRUE(c.read_all(5s).starts_with("HTTP/1.1 200")) << c.received();
}

}  // namespace
}  // namespace quillmar::desktop

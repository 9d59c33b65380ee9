/*
 * Tests the stream overlay's HTTP server end to end, with a raw socket client checking the exact
 * bytes that come back over loopback. The fixture holds one app state, a runtime for the server's
 * tasks and the current port. A test edits the stream settings in that state, restarts the server
 * so that they take effect, then pushes items into the state and watches the HTTP answers, the log
 * or the toast events. The restart is asynchronous, so results are polled for with deadlines
 * instead of being read once.
 */
#include "quillmar/desktop/stream.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"
#include "temp_dir.hpp"

namespace quillmar::desktop {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port that was free a moment ago.
std::uint16_t free_port() {
    asio::io_context io;
    // Binding to port 0 makes the system pick an unused port. The acceptor closes on return, so
    // nothing reserves the number and another process could still take it before the server binds.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// A plain HTTP/1.1 client over one TCP connection, reading with a deadline.
class Client {
public:
    // Connects at once and throws if nothing listens, so the server has to be up before a client
    // is built.
    explicit Client(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }
    // A reader whose socket holds little, as a busy page's would.
    void limit_receive_buffer(int bytes) {
        socket_.set_option(asio::socket_base::receive_buffer_size(bytes));
    }
    // Connection: close asks the server to hang up after its answer, which is what lets read_all
    // finish before its deadline. The host is a separate argument so that a test can send one that
    // doesn't match the address.
    void get(const std::string& target, const std::string& host) {
        send("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    }
    // Reads until `needle` has arrived (true) or `timeout` passed or the server closed.
    bool read_until(std::string_view needle, std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Searches all that has arrived since the connection opened, head included, so text
        // received earlier counts as found without another read.
        while (received_.find(needle) == std::string::npos) {
            if (!read_some(until)) return false;
        }
        return true;
    }
    // Reads everything up to the server's close.
    std::string read_all(std::chrono::milliseconds timeout = 5s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        // Ends at the deadline as well as at the close; a caller that must tell the two apart
        // checks closed_by_server() afterwards.
        while (read_some(until)) {
        }
        return received_;
    }
    bool closed_by_server() const { return eof_; }
    const std::string& received() const { return received_; }

private:
    // Waits for one batch of bytes and appends it to received_. False means the deadline passed,
    // poll failed or the connection ended; only the last of these sets eof_.
    bool read_some(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as expired.
        // This check also keeps a negative number from reaching poll, which would take it as no
        // time limit.
        if (left <= 0ms || eof_) return false;
        pollfd p{socket_.native_handle(), POLLIN, 0};
        // The read below would block without a limit, so poll does the waiting. It also wakes on a
        // hang-up, and the read then reports that as an error.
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

    // Declared before socket_, which is constructed from it and must be destroyed first.
    asio::io_context io_;
    tcp::socket socket_;
    std::string received_;
    bool eof_ = false;
};

std::string body_of(const std::string& response) {
    const auto at = response.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the head. A response without one gives an
    // empty body. The body is left as it came, with no decoding of transfer codings.
    return at == std::string::npos ? std::string() : response.substr(at + 4);
}

// Gives each test its own state, temporary directory and port. Changing the settings does nothing
// to a running server until stream_server_restart is called.
class StreamServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        *state->task_executor.lock() = runtime.tasks();
        set_stream([&](StreamSettings& s) { s.port = port; });
        // The toast test compares whole English sentences, so the language is pinned.
        state->config.lock()->ui_lang = Lang::en;
    }
    void TearDown() override {
        // Switching the stream off and restarting stops the server while the runtime and the state
        // still exist; members are destroyed only after this.
        set_stream([](StreamSettings& s) { s.enabled = false; });
        stream_server_restart(*state);
    }

    void set_stream(const std::function<void(StreamSettings&)>& change) {
        // The lock is held until the full expression ends, so the change runs under it and must
        // not lock the config again.
        change(state->config.lock()->stream);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }

    // Restarts the server and waits until it accepts connections on `port`.
    void restart_and_wait() {
        stream_server_restart(*state);
        // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
        ASSERT_TRUE(wait_listening(port)) << "no server on " << port;
    }
    static bool wait_listening(std::uint16_t p, std::chrono::milliseconds timeout = 3s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (listening(p)) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Probes by opening a real connection and dropping it, so the server sees one short connection
    // without a request per call.
    static bool listening(std::uint16_t p) {
        asio::io_context io;
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), p), ec);
        return !ec;
    }
    // Uses a new connection for each request. The optional keeps "no header given", which sends
    // the matching host, apart from an empty string, which is sent as an empty Host.
    std::string fetch(const std::string& target, std::optional<std::string> host_header = {}) {
        Client c(port);
        c.get(target, host_header.value_or(host()));
        return c.read_all();
    }
    // Empties the receiver and keeps only the toasts. Other events are discarded, and a second
    // call returns just what came after the first.
    std::vector<event::Toast> toasts(Broadcast<AppEvent>::Receiver& rx) {
        std::vector<event::Toast> out;
        while (auto got = rx.try_recv()) {
            if (const auto* e = std::get_if<AppEvent>(&*got))
                if (const auto* t = std::get_if<event::Toast>(e)) out.push_back(*t);
        }
        return out;
    }

    test::TempDir dir{"quillmar-stream"};
    // Declared after dir, whose path it is given, and before runtime. Members go in reverse order,
    // so the runtime ends before the state its tasks work on.
    std::shared_ptr<AppState> state = app_state_new(nullptr, dir.path());
    Runtime runtime{1};
    std::uint16_t port = free_port();
};

TEST_F(StreamServerTest, RoutesAnswerWithTheirContentTypes) {
    // Capturing starts before the restart so that the start-up line can't be missed.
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
    // Without a cross-origin header, browsers don't let scripts from other sites read the answer.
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
        // The path exists but doesn't take POST, hence 405 and not the 404 of an unknown path.
        EXPECT_TRUE(c.read_all().starts_with("HTTP/1.1 405"));
    }
    // The page's own name for the server works too, in any case.
    EXPECT_TRUE(
        fetch("/api/recent", "LocalHost:" + std::to_string(port)).starts_with("HTTP/1.1 200"));
}

TEST_F(StreamServerTest, ForeignHostNamesAreRefused) {
    restart_and_wait();
    // Four mismatches: a foreign name with the right port, the right address with no port, the
    // right address with the neighbouring port, and an empty value. Name and port must both match.
    for (const std::string& bad : {"evil.example:" + std::to_string(port), std::string("127.0.0.1"),
                                   "127.0.0.1:" + std::to_string(port + 1), std::string("")}) {
        const std::string answer = fetch("/api/recent", bad);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 421")) << bad << ": " << answer;
        // "[]" is what this route returns while no items exist, so a refusal must not carry the
        // normal body.
        EXPECT_EQ(answer.find("[]"), std::string::npos);
    }
}

TEST_F(StreamServerTest, EventsCarryEveryUpdateInOrder) {
    restart_and_wait();
    Client c(port);
    c.get("/events", host());
    // Pushing before the head has arrived could lose the first items, since the stream might not
    // be subscribed yet.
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
    // The same id is sent three times, with text "", "hel" and "hello": a frame holds the whole
    // item, not the difference. Comparing raw bytes also rules out chunk sizes between the frames.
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
    // Far more than the bus holds, and more than the sockets take while the client is not
    // reading: a client that falls behind skips items, never repeats, reorders or cuts them.
    const std::string text(20000, 'x');
    const auto item = [&](std::uint64_t id) {
        return StreamItem{.id = id, .kind = "incoming", .original = "o", .text = text};
    };
    // About 20 MB of text is pushed before the client reads anything, against a receive buffer
    // asked to be 64 KiB, or roughly three frames.
    for (std::uint64_t id = 1; id <= 1000; ++id) stream_items_push(*state, item(id));
    const std::string last_frame = "data: " + stream_item_to_json(item(1000)) + "\n\n";
    ASSERT_TRUE(c.read_until(last_frame, 10s)) << c.received().size();
    std::uint64_t last = 0;
    std::size_t frames = 0;
    const std::string body = body_of(c.received());
    for (std::size_t at = 0; at < body.size();) {
        // The prefix is 12 characters long, so the id starts at offset 12 and stoull stops at the
        // comma after it. Rebuilding the frame from that id then shows whether any byte is missing
        // or changed.
        ASSERT_EQ(body.compare(at, 12, R"(data: {"id":)"), 0) << "frame " << frames << " cut";
        const std::uint64_t id = std::stoull(body.substr(at + 12));
        const std::string frame = "data: " + stream_item_to_json(item(id)) + "\n\n";
        ASSERT_EQ(body.compare(at, frame.size(), frame), 0) << "frame " << frames << " changed";
        // Gaps are fine, repeats and steps back are not: 5 then 9 passes, 5 then 5 or 4 fails.
        EXPECT_GT(id, last);
        last = id;
        at += frame.size();
        ++frames;
    }
    EXPECT_EQ(last, 1000u);
    // Had all 1000 frames arrived, skipping would not have been exercised and the checks above
    // would prove little.
    EXPECT_LT(frames, 1000u) << "the client never fell behind";
}

TEST_F(StreamServerTest, QuietStreamsGetAKeepAliveComment) {
    restart_and_wait();
    Client c(port);
    c.get("/events", host());
    ASSERT_TRUE(c.read_until("\r\n\r\n"));
    const auto head = c.received().size();
    // The head can't match this needle, because its lines end in \r\n. Nothing may come until two
    // seconds before the interval is up; the next read then allows three seconds past it.
    EXPECT_FALSE(c.read_until(":\n\n", kStreamKeepAlive - 2s));
    ASSERT_TRUE(c.read_until(":\n\n", 5s)) << c.received();
    // Event stream clients ignore lines that start with a colon, so this keeps the connection
    // active without delivering an event.
    EXPECT_EQ(c.received().substr(head), ":\n\n");
}

TEST_F(StreamServerTest, ABusyPortGivesOneToast) {
    asio::io_context io;
    // Keeps the port occupied for the whole test, so the server can't bind it.
    tcp::acceptor holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Subscribes before the restart so that a toast sent early is still received.
    auto events = state->events.subscribe();
    test::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    stream_server_restart(*state);

    std::vector<event::Toast> got;
    while (got.empty() && std::chrono::steady_clock::now() - started < 10s) {
        std::this_thread::sleep_for(50ms);
        got = toasts(events);
    }
    ASSERT_EQ(got.size(), 1u);
    // The error must not show at once: a port that is busy only briefly gets at least 1.8 seconds
    // before the user is told.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1800ms);
    EXPECT_EQ(got[0].level, "error");
    EXPECT_EQ(got[0].message, "Port " + std::to_string(port) +
                                  " for the stream page is in use; pick another one in the "
                                  "Streaming settings");
    // Leaves time for a second toast, which would mean the failure is reported more than once.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(toasts(events).empty());
    EXPECT_TRUE(logs.find(spdlog::level::info, "stream overlay at").empty());

    // Port 0 is no address a player can use: it fails the same way.
    set_stream([](StreamSettings& s) { s.port = 0; });
    stream_server_restart(*state);
    got.clear();
    const auto again = std::chrono::steady_clock::now();
    while (got.empty() && std::chrono::steady_clock::now() - again < 10s) {
        std::this_thread::sleep_for(50ms);
        got = toasts(events);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].message.find("Port 0 "), std::string::npos);
}

TEST_F(StreamServerTest, RestartsFollowTheSettings) {
    restart_and_wait();
    Client stream(port);
    stream.get("/events", host());
    ASSERT_TRUE(stream.read_until("\r\n\r\n"));

    // A new port: the old one is given up, an open stream is left to finish.
    const std::uint16_t old_port = port;
    // The fixture's port changes along with the setting, because host(), fetch and
    // restart_and_wait all read it. The first client stays connected to the old port.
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
    // This client connected through the old port, yet gets an item pushed after the move: open
    // streams follow the state, not the listener.
    EXPECT_TRUE(stream.read_until(R"("kind":"outgoing")"));

    // Turning the page off frees the port and ends the open streams at once.
    Client second(port);
    second.get("/events", host());
    ASSERT_TRUE(second.read_until("\r\n\r\n"));
    set_stream([](StreamSettings& s) { s.enabled = false; });
    stream_server_restart(*state);
    second.read_all(3s);
    // read_all also returns after three seconds of silence, so only this check proves that the
    // server hung up.
    EXPECT_TRUE(second.closed_by_server());
    for (int i = 0; i < 100 && listening(port); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(listening(port));

    // And on again.
    set_stream([](StreamSettings& s) { s.enabled = true; });
    // Uses the same port as before the stop, so this also shows that the port was really released.
    restart_and_wait();
    EXPECT_TRUE(fetch("/api/recent").starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace quillmar::desktop

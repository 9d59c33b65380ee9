// How long the first streamed piece of a translation takes to reach the pages: from the
// moment the gateway (a fake one on 127.0.0.1) writes that piece to the moment a subscriber
// of the event bus holds the `delta` event carrying it, through the whole incoming task
// (HTTP client, event-stream decoding, translate_message, the task's callback, the bus).
//
// Next to it, the floor: the same piece from the same server read by the same HTTP client
// alone, timed from the same write to the moment the client hands the chunk over. Both run
// in one program so that the ratio of the two (first byte → delta over bare chunk read) is
// taken on one machine under one load.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "fake_http_server.hpp"
#include "quillmar/core/translate/cloud.hpp"
#include "quillmar/core/translate/http.hpp"
#include "quillmar/desktop/pipeline/incoming.hpp"
#include "quillmar/desktop/runtime.hpp"
#include "quillmar/desktop/state.hpp"

namespace {

using namespace quillmar;
using namespace quillmar::desktop;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;

std::string sse_event(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\r\ndata: " + std::string(data) + "\r\n\r\n";
}

// The gateway for both benchmarks: every request is answered with a stream whose first
// piece is written a few milliseconds after the head (so the reader is already waiting for
// it); the instant of that write is kept.
struct Gateway {
    FakeHttpServer http;
    std::atomic<Clock::rep> first_write{0};

    Gateway() {
        http.set_handler([this](const FakeRequest&) {
            FakeResponse r = FakeResponse::sse(
                {sse_event("delta", R"({"text":"Go Roshan, "})"),
                 sse_event("delta", R"({"text":"they have no buyback"})"),
                 sse_event("done",
                           R"({"text":"Go Roshan, they have no buyback","route":"luna"})")});
            r.body[0].delay = 3ms;
            r.body[0].on_write = [this] {
                first_write.store(Clock::now().time_since_epoch().count());
            };
            return r;
        });
    }
    Clock::time_point written() const {
        return Clock::time_point(Clock::duration(first_write.load()));
    }
};

// One state in gateway mode pointed at the fake gateway, with a running task runtime.
struct Setup {
    std::filesystem::path home;
    Gateway gateway;
    std::shared_ptr<AppState> state;
    Runtime runtime;

    Setup() {
        char pattern[] = "/tmp/quillmar-bench-incoming-XXXXXX";
        home = ::mkdtemp(pattern);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("QUILLMAR_PROVIDER");
        ::setenv("QUILLMAR_GATEWAY_URL", gateway.http.url().c_str(), 1);
        ::setenv("QUILLMAR_TOKEN", "bench-session-token", 1);
        state = app_state_new(nullptr, home / "data");
        *state->task_executor.lock() = runtime.tasks();
    }
    ~Setup() {
        *state->task_executor.lock() = std::nullopt;
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

double seconds_since(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void BM_FirstByteToDeltaEvent(benchmark::State& bench) {
    Setup& s = setup();
    auto rx = s.state->events.subscribe();
    std::uint64_t n = 0;
    for (auto _ : bench) {
        // A new text each time: a repeated one would come from the translator's cache.
        const std::string text = "го рошан, у них нет байбека " + std::to_string(++n);
        const std::uint64_t id = take_next_id(*s.state);
        IncomingJob job{
            .request =
                TranslateRequest{
                    .text = text, .direction = Direction::incoming, .channel = ChatChannel::all},
            .original = text,
            .channel = ChatChannel::all,
            .translator = translator_current(*s.state),
            .id = id,
            .spawned_at = Clock::now(),
        };
        state_spawn_task(*s.state, [state = s.state, job = std::move(job)]() mutable {
            return incoming_translate_task(std::move(state), std::move(job));
        });
        std::optional<Clock::time_point> delta_at;
        bool finished = false;
        while (!finished) {
            auto got = rx.recv_for(10s);
            const auto* event = std::get_if<AppEvent>(&got);
            if (!event) {
                bench.SkipWithError("no event within 10 s");
                return;
            }
            if (const auto* d = std::get_if<event::Delta>(event); d && d->id == id && !delta_at)
                delta_at = Clock::now();
            if (const auto* t = std::get_if<event::Translated>(event); t && t->id == id)
                finished = true;
            if (const auto* f = std::get_if<event::Failed>(event); f && f->id == id) {
                bench.SkipWithError(("translation failed: " + f->error).c_str());
                return;
            }
        }
        if (!delta_at) {
            bench.SkipWithError("no delta event");
            return;
        }
        bench.SetIterationTime(seconds_since(s.gateway.written(), *delta_at));
    }
}
BENCHMARK(BM_FirstByteToDeltaEvent)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(300);

// The same stream from the same server through the translator's own HTTP client, with no
// decoding and no task around it: the floor of the figure above.
asio::awaitable<std::optional<Clock::time_point>> read_first_chunk(std::shared_ptr<HttpClient> http,
                                                                   std::string url) {
    HttpRequest request{.method = "POST", .url = std::move(url), .body = "{}"};
    auto stream = co_await http->open(std::move(request));
    if (!stream) co_return std::nullopt;
    std::optional<Clock::time_point> first;
    for (;;) {
        auto chunk = co_await stream->next_chunk();
        if (!chunk || !*chunk) break;
        if (!first && !(*chunk)->empty()) first = Clock::now();
    }
    co_return first;
}

void BM_BareChunkRead(benchmark::State& bench) {
    Setup& s = setup();
    const std::shared_ptr<HttpClient> http = translator_current(*s.state)->gateway()->http;
    const std::string url = s.gateway.http.url() + "/v1/translate";
    for (auto _ : bench) {
        std::promise<std::optional<Clock::time_point>> done;
        auto result = done.get_future();
        asio::co_spawn(s.runtime.tasks(), read_first_chunk(http, url),
                       [&done](std::exception_ptr error, std::optional<Clock::time_point> at) {
                           done.set_value(error ? std::nullopt : at);
                       });
        const auto read_at = result.get();
        if (!read_at) {
            bench.SkipWithError("the bare read failed");
            return;
        }
        bench.SetIterationTime(seconds_since(s.gateway.written(), *read_at));
    }
}
BENCHMARK(BM_BareChunkRead)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

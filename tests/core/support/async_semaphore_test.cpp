/*
 * Exercises a counting semaphore for coroutines, whose permits are objects that give their slot
 * back when released or destroyed. The first and last tests run coroutines on one strand over two
 * threads, so their steps keep a fixed order while resuming on either thread. They record the
 * order of grants and how each coroutine ended, cancel some of them midway, and then check that
 * all permits have returned. The middle test follows permits through moves and a release from an
 * unrelated thread.
 */
#include "quillmar/core/support/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <thread>

#include "fake_http_server.hpp"
#include "quillmar/core/translate/http.hpp"

namespace quillmar {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The timer runs on the calling coroutine's own executor, so the coroutine resumes on its strand.
// If the coroutine is cancelled while waiting, the wait throws operation_aborted.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Tells a cancelled coroutine from the other outcomes. A null pointer means that it finished
// normally and gives false, as does any other exception. Rethrowing is the way to look inside an
// exception_ptr.
bool aborted(std::exception_ptr e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& error) {
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// Runs `io` on `n` threads until it has no more work.
void run_on(asio::io_context& io, int n) {
    // run() returns as soon as the context has no work, so the coroutines must be spawned before
    // this is called. Joining every thread lets the caller read the results afterwards without
    // locks.
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();
}

TEST(AsyncSemaphore, GrantsInArrivalOrderAndCancelledWaitersLeaveTheLine) {
    AsyncSemaphore sem(1);
    asio::io_context io;
    std::mutex mutex;
    std::vector<int> order;
    // Sized before anything is spawned, since the slots and completion handlers refer to these
    // elements until the coroutines end.
    std::vector<asio::cancellation_signal> cancel(6);
    std::vector<std::exception_ptr> ends(6);
    // Keeps the coroutines from running at the same moment on the two threads. It makes arrival
    // follow i, and it puts emit() on the executor of the coroutine being cancelled, as a
    // cancellation signal does no locking of its own.
    auto strand = asio::make_strand(io);

    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            // Takes the only permit and keeps it until this outer coroutine ends, so that all six
            // others have to queue.
            SemaphorePermit first = co_await sem.acquire();
            for (int i = 0; i < 6; ++i) {
                asio::co_spawn(
                    strand,
                    [&, i]() -> asio::awaitable<void> {
                        SemaphorePermit p = co_await sem.acquire();
                        {
                            // The lock's scope ends before the co_await. Otherwise the coroutine
                            // could resume on the other thread and unlock a mutex that thread does
                            // not own.
                            std::lock_guard lock(mutex);
                            order.push_back(i);
                        }
                        co_await sleep_for(5ms);
                    },
                    asio::bind_cancellation_slot(cancel[i].slot(),
                                                 [&, i](std::exception_ptr e) { ends[i] = e; }));
            }
            // Gives all six coroutines time to reach acquire() and line up.
            co_await sleep_for(20ms);
            EXPECT_EQ(sem.waiting(), 6u);
            cancel[1].emit(asio::cancellation_type::terminal);
            cancel[4].emit(asio::cancellation_type::terminal);
            co_await sleep_for(20ms);
            // Six waiters less the two cancelled ones. The count drops while the permit is still
            // held, so cancelled waiters leave at once and not when their turn comes.
            EXPECT_EQ(sem.waiting(), 4u);
        },
        asio::detached);
    run_on(io, 2);

    EXPECT_EQ(order, (std::vector<int>{0, 2, 3, 5}));
    EXPECT_TRUE(aborted(ends[1]));
    EXPECT_TRUE(aborted(ends[4]));
    // A null pointer: this waiter ended without an exception.
    EXPECT_FALSE(ends[0]);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.waiting(), 0u);
}

TEST(AsyncSemaphore, PermitsGoBackFromAnyThreadAndWhenMoved) {
    AsyncSemaphore sem(2);
    asio::io_context io;
    // Lives outside the coroutine, so a permit can outlast the coroutine that acquired it.
    std::optional<SemaphorePermit> kept;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            SemaphorePermit a = co_await sem.acquire();
            SemaphorePermit b = co_await sem.acquire();
            EXPECT_EQ(sem.available(), 0u);
            SemaphorePermit c = std::move(a);
            // Both permits are still held: c owns the first and a now owns the second, so the
            // available count stays at 0.
            a = std::move(b);  // a held nothing: nothing is released
            EXPECT_EQ(sem.available(), 0u);
            c.release();
            // The second release does nothing. The count goes from 0 to 1 and not to 2, since c
            // gave up its permit the first time.
            c.release();
            EXPECT_EQ(sem.available(), 1u);
            kept.emplace(std::move(a));
        },
        asio::detached);
    io.run();
    // The coroutine's locals are gone, but the permit moved into kept is still out.
    EXPECT_EQ(sem.available(), 1u);
    // Destroys the permit on a thread that does not run the io_context, after run() has returned.
    // Release must not depend on either.
    std::thread([&] { kept.reset(); }).join();
    EXPECT_EQ(sem.available(), 2u);
}

// The gateway's use: every streamed request holds a permit from before it is sent until its
// body has been read; the server never sees more requests at once than there are permits.
TEST(AsyncSemaphore, BoundsConcurrentStreamingRequests) {
    constexpr int kTasks = 20;
    test::FakeHttpServer server;
    std::vector<std::string> pieces(5, "data: x\n\n");
    server.set_handler(
        [&](const test::FakeRequest&) { return test::FakeResponse::sse(pieces, 15ms); });
    auto client = http_client_new();
    AsyncSemaphore sem(4);

    asio::io_context io;
    auto strand = asio::make_strand(io);
    std::mutex mutex;
    std::vector<int> granted;
    std::vector<asio::cancellation_signal> cancel(kTasks);
    std::vector<std::exception_ptr> ends(kTasks);
    std::atomic<int> completed{0};

    for (int i = 0; i < kTasks; ++i) {
        asio::co_spawn(
            strand,
            [&, i]() -> asio::awaitable<void> {
                SemaphorePermit permit = co_await sem.acquire();
                {
                    std::lock_guard lock(mutex);
                    granted.push_back(i);
                }
                HttpRequest request{.url = server.url() + "/v1/translate"};
                auto stream = co_await client->open(std::move(request));
                EXPECT_TRUE(stream);
                // The permit is a local of this coroutine, so leaving early returns it as well.
                if (!stream) co_return;
                // The outer result is empty at the end of the body, and the inner one is false
                // when a chunk failed. Either ends the loop.
                while (auto chunk = co_await stream->next_chunk()) {
                    if (!*chunk) break;
                }
                // A cancelled coroutine leaves by an exception and does not get here.
                ++completed;
            },
            asio::bind_cancellation_slot(cancel[i].slot(),
                                         [&, i](std::exception_ptr e) { ends[i] = e; }));
    }
    // Once the first four are at the server, cancel two of them and three waiters.
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            while (server.request_count() < 4) co_await sleep_for(2ms);
            // Four coroutines hold permits and the other 16 of the 20 are in line.
            EXPECT_EQ(sem.waiting(), std::size_t(kTasks - 4));
            // Coroutines 1 and 2 hold permits and are cancelled during their request, while 9, 12
            // and 19 are still waiting. Both kinds must leave the semaphore's count correct.
            for (int i : {1, 2, 9, 12, 19}) cancel[i].emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    run_on(io, 2);

    EXPECT_LE(server.peak(), 4u);
    // The limit is reached as well as respected, so the requests did run in parallel.
    EXPECT_EQ(server.peak(), 4u);
    for (int i : {1, 2, 9, 12, 19}) EXPECT_TRUE(aborted(ends[i])) << i;
    EXPECT_EQ(completed, kTasks - 5);
    // Grants follow the arrival order of those still waiting.
    std::vector<int> expected;
    for (int i = 0; i < kTasks; ++i) {
        // Only the cancelled waiters are absent. 1 and 2 had been granted a permit before their
        // cancellation, so they stay in the list, which makes 17 entries.
        if (i != 9 && i != 12 && i != 19) expected.push_back(i);
    }
    EXPECT_EQ(granted, expected);
    // Includes the permits of the two streams that were cut off.
    EXPECT_EQ(sem.available(), 4u);
    EXPECT_EQ(sem.waiting(), 0u);
}

}  // namespace
}  // namespace quillmar

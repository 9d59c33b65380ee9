/*
 * Pins down a bounded broadcast channel in which each subscriber reads the values sent after it
 * subscribed, at its own pace. A receive yields one of several outcomes: a value, a lag notice, a
 * timeout or closure. The tests walk through these outcomes, then block a receiver on one thread
 * and wake it from another by a send or a stop request.
 */
#include "quillmar/core/support/broadcast.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

namespace quillmar {
namespace {

using Bus = Broadcast<int>;

TEST(Broadcast, SendWithoutSubscriberIsDropped) {
    auto tx = Bus::create(4);
    EXPECT_FALSE(tx.send(1));
    auto rx = tx.subscribe();
    EXPECT_FALSE(rx.try_recv().has_value());  // the dropped value is not replayed
    EXPECT_TRUE(tx.send(2));
    EXPECT_EQ(std::get<int>(rx.recv()), 2);
}

TEST(Broadcast, EverySubscriberGetsEveryValueInOrder) {
    auto tx = Bus::create(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    for (int i = 0; i < 5; ++i) tx.send(i);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(std::get<int>(a.recv()), i);
        EXPECT_EQ(std::get<int>(b.recv()), i);
    }
}

TEST(Broadcast, SlowSubscriberReportsLagThenGetsNewest) {
    auto tx = Bus::create(1024);
    auto rx = tx.subscribe();
    // One value more than the capacity of 1024, so exactly the oldest, 0, is pushed out. The
    // receiver first learns of 1 missed value and then gets 1 to 1024.
    for (int i = 0; i < 1025; ++i) tx.send(i);
    auto first = rx.recv();
    ASSERT_TRUE(std::holds_alternative<BroadcastLagged>(first));
    EXPECT_EQ(std::get<BroadcastLagged>(first).missed, 1u);
    for (int i = 1; i < 1025; ++i) ASSERT_EQ(std::get<int>(rx.recv()), i);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, ClosesWhenLastSenderGoesAfterDraining) {
    // Held in an optional so that reset() can destroy the last sender at a chosen moment.
    auto tx = std::make_optional(Bus::create(4));
    auto rx = tx->subscribe();
    {
        auto copy = *tx;
        copy.send(7);
    }  // a copy going away does not close
    tx->send(8);
    tx.reset();
    // Values sent before the close are still delivered; closure is reported only after them.
    EXPECT_EQ(std::get<int>(rx.recv()), 7);
    EXPECT_EQ(std::get<int>(rx.recv()), 8);
    EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(rx.recv()));
}

TEST(Broadcast, BlockingReceiveWakesOnSendFromAnotherThread) {
    auto tx = Bus::create(4);
    auto rx = tx.subscribe();
    // The thread gets its own copy of the sender. The original stays alive in the test, so the
    // later receive times out instead of reporting closure.
    std::thread t([tx] { tx.send(42); });
    EXPECT_EQ(std::get<int>(rx.recv()), 42);
    t.join();
    EXPECT_TRUE(std::holds_alternative<BroadcastTimeout>(rx.recv_for(std::chrono::milliseconds(10))));
}

TEST(Broadcast, AStopRequestEndsABlockedReceiveAtOnce) {
    auto tx = Bus::create(4);
    auto rx = tx.subscribe();
    std::stop_source stop;
    std::atomic<bool> ended{false};
    // Starts out holding a value, so finding it empty later shows that the stopped receive really
    // returned nothing.
    std::optional<Bus::RecvResult> got{0};
    std::thread t([&] {
        got = rx.recv(stop.get_token());
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended.load()) << "the receive did not block";
    stop.request_stop();
    // Joining comes before reading got, which the thread writes without a lock.
    t.join();
    EXPECT_FALSE(got.has_value());

    // Once stopped, a receive gives nothing even with a value waiting; without a stop it
    // takes values as recv() does.
    tx.send(5);
    // The stop is checked ahead of the queue and the 5 is left in place, as the next receive
    // shows.
    EXPECT_FALSE(rx.recv(stop.get_token()).has_value());
    // A default-constructed token has no stop source, so it can never ask for a stop.
    auto value = rx.recv(std::stop_token{});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(std::get<int>(*value), 5);
}

}  // namespace
}  // namespace quillmar

// The single-slot hand-over: a full slot keeps its older value, waits end on a value, a
// time-out or a gone sender, and a gone receiver refuses values.
#include "quillmar/core/support/slot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillmar/core/support/thread.hpp"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

TEST(Slot, AFullSlotKeepsTheOlderValue) {
    auto [tx, rx] = slot_channel<int>();
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(tx.send(3));
    EXPECT_EQ(rx.recv_for(0ms), 3);
}

TEST(Slot, WaitEndsOnAValueATimeOutOrAGoneSender) {
    auto [tx, rx] = slot_channel<int>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(50ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    auto producer = spawn_thread("test-slot", [tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(7);
        std::this_thread::sleep_for(20ms);
    });  // the sender goes with the thread's body
    EXPECT_EQ(rx.recv_for(5s), 7);
    EXPECT_EQ(rx.recv_for(5s), std::nullopt);
    EXPECT_TRUE(rx.disconnected());
}

TEST(Slot, AValueSentBeforeTheSenderWentCanStillBeTaken) {
    auto [tx, rx] = slot_channel<std::string>();
    tx.send("last");
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.disconnected());
    EXPECT_EQ(rx.recv_for(1s), "last");
    EXPECT_EQ(rx.recv_for(1s), std::nullopt);
}

TEST(Slot, AGoneReceiverRefusesValues) {
    auto [tx, rx] = slot_channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
}

}  // namespace
}  // namespace quillmar

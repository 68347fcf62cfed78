/*
 * Checks the channel: values arrive in order across threads; it closes only once every sender is
 * gone and the queue is drained; a blocked receiver wakes when senders close; send fails after the
 * receiver is dropped; and recv_timeout returns empty, then a value.
 */
#include "emu_core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

TEST(Channel, DeliversInOrderAndClosesOnLastSender) {
    auto [tx, rx] = emu_core::channel<int>();
    // A second sender is copied before tx moves into the thread, so the channel stays open after
    // that thread ends.
    std::optional<emu_core::Sender<int>> second(tx);
    std::thread t([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 100; ++i) tx.send(i);
    });
    t.join();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(rx.recv(), i);
    EXPECT_FALSE(rx.closed());  // one sender left
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    second->send(7);
    second.reset();
    EXPECT_FALSE(rx.closed());  // queued values are still delivered
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_TRUE(rx.closed());
}

TEST(Channel, BlockedReceiverWakesWhenSendersGo) {
    auto [tx, rx] = emu_core::channel<std::string>();
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // recv below is already blocked; this close alone must wake it with an empty result.
        tx.close();
    });
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = emu_core::channel<int>();
    EXPECT_TRUE(tx.send(1));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send(2));
}

TEST(Channel, RecvTimeout) {
    auto [tx, rx] = emu_core::channel<int>();
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)), std::nullopt);
    tx.send(3);
    EXPECT_EQ(rx.recv_timeout(std::chrono::milliseconds(10)), 3);
}

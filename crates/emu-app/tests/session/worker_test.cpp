/*
 * Tests the Worker thread wrapper. spawn starts a named thread that runs a body fed from a job
 * queue until the queue closes, and stop hands back the body's result. The cases cover draining
 * every queued job on stop, cutting the thread name to 15 bytes, holding a sender back when a
 * queue of 16 is full, a body that throws, and destruction joining the thread after its jobs.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "worker/worker.hpp"

namespace {

using kivrel::worker::Unit;
using kivrel::worker::Worker;
using namespace std::chrono_literals;

// Linux limits thread names to 15 bytes plus a terminator, so 32 bytes is enough to read the whole
// name.
std::string thread_name() {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

TEST(Worker, HandlesEveryQueuedJobBeforeStopReturns) {
    // The 1 ms sleep per job lets sends outrun the body, so stop must still wait for every queued
    // job.
    auto w = Worker<int, std::vector<int>>::spawn("battery saves", kivrel::worker::UNBOUNDED, [](auto jobs) {
        std::vector<int> seen;
        while (auto j = jobs.recv()) {
            std::this_thread::sleep_for(1ms);
            seen.push_back(*j);
        }
        return seen;
    });
    ASSERT_TRUE(w.ok());
    for (int i = 0; i < 20; ++i) w->send(i);
    auto done = w->stop();
    ASSERT_TRUE(done.has_value());
    std::vector<int> want(20);
    for (int i = 0; i < 20; ++i) want[i] = i;
    // Jobs arrive in send order, 0 through 19.
    EXPECT_EQ(*done, want);

    // A second stop answers none at once; a send after stop is dropped without blocking.
    EXPECT_FALSE(w->stop().has_value());
    EXPECT_FALSE(w->put(99));
}

TEST(Worker, ThreadNamesAreCutTo15Bytes) {
    std::promise<std::string> name;
    auto w = Worker<int>::spawn("a-name-far-longer-than-fifteen", 0, [&](auto jobs) {
        name.set_value(thread_name());
        while (jobs.recv()) {}
        return Unit{};
    });
    ASSERT_TRUE(w.ok());
    // The first 15 bytes of the given name.
    EXPECT_EQ(name.get_future().get(), "a-name-far-long");
}

TEST(Worker, BoundedQueueHoldsTheSeventeenthJobBack) {
    std::promise<void> go;
    auto gate = go.get_future().share();
    // The body waits on the gate before taking any job. The 16 puts fill the queue, and the
    // seventeenth blocks until the gate opens.
    auto w = Worker<int, int>::spawn("recording", 16, [gate](auto jobs) {
        gate.wait();
        int n = 0;
        while (jobs.recv()) ++n;
        return n;
    });
    ASSERT_TRUE(w.ok());
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(w->put(i));
    std::atomic<bool> sent{false};
    std::thread extra([&] {
        (void)w->put(16);
        sent = true;
    });
    // Fifty milliseconds gives the extra thread time to finish if it were not blocked; sent still
    // false shows it is held back.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    go.set_value();
    extra.join();
    EXPECT_TRUE(sent.load());
    // After the gate opens, the body counts all 17 jobs, including the one that was held back.
    EXPECT_EQ(w->stop(), 17);
}

TEST(Worker, AFailedBodyYieldsNoResultAndDropsLaterJobs) {
    auto w = Worker<int, int>::spawn("rewind", 0, [](auto jobs) -> int {
        (void)jobs.recv();
        throw std::runtime_error("broken");
    });
    ASSERT_TRUE(w.ok());
    // The first put can land before the body has thrown, so it is expected to succeed.
    EXPECT_TRUE(w->put(1));
    // Once the body is gone its queue refuses jobs.
    for (int i = 0; i < 1000 && w->put(2); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(w->put(3));
    // A thrown body leaves no result for stop to return.
    EXPECT_FALSE(w->stop().has_value());
}

TEST(Worker, DroppingAWorkerJoinsIt) {
    std::atomic<int> handled{0};
    {
        auto w = Worker<int>::spawn("worker", 0, [&](auto jobs) {
            while (jobs.recv()) {
                std::this_thread::sleep_for(1ms);
                ++handled;
            }
            return Unit{};
        });
        ASSERT_TRUE(w.ok());
        for (int i = 0; i < 5; ++i) w->send(i);
    }
    // The destructor ran only after all five queued jobs were handled, so the count is complete.
    EXPECT_EQ(handled.load(), 5);
}

}  // namespace

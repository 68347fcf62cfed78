/*
 * Drives coroutine tasks on a test app whose clock moves only when the test advances it. The tests
 * check that a timer resumes exactly at its deadline and that background work and nested
 * coroutines feed their results back into the task. They also check that dropping a Task destroys
 * its suspended frame, that a detached task runs to its end, and that a channel fed from another
 * thread ends its receive loop once its last sender goes.
 */
#include "uifw/async.hpp"

#include <thread>

#include "fixture.hpp"

using namespace uifw_test;
using namespace std::chrono_literals;

namespace {

// A nested coroutine with its own 5ms timer, which is why the first test advances 5ms more after
// the 10ms one; given 21 it returns 42.
Async<int> twice(AsyncApp& cx, int v) {
    co_await cx.timer(5ms);
    co_return v * 2;
}

struct Model {
    int value = 0;
};

TEST(Async, TimersBackgroundChildrenAndEntities) {
    test::TestApp t;
    App& app = t.app();
    auto model = app.new_entity<Model>([](Context<Model>&) { return Model{}; });
    std::vector<std::string> log;
    auto weak = model.downgrade();
    // The body runs at once up to its first suspension, so "start" is already logged when spawn
    // returns.
    Task task = spawn(app, [&log, weak](AsyncApp& cx) -> Async<void> {
        log.push_back("start");
        co_await cx.timer(10ms);
        log.push_back("after 10ms");
        int v = co_await cx.background<int>([] { return 20; });
        // 20 from the background call plus 1, doubled by twice, gives the 42 checked in the log
        // and in the model.
        int w = co_await twice(cx, v + 1);
        log.push_back("got " + std::to_string(w));
        cx.update(weak, [&](Model& m, Context<Model>& c) {
            m.value = w;
            c.notify();
        });
        log.push_back("done");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"start"}));
    // 9ms leaves the 10ms timer pending; the next 1ms reaches its deadline exactly.
    t.advance_clock(9ms);
    EXPECT_EQ(log.size(), 1u);
    t.advance_clock(1ms);
    EXPECT_EQ(log.back(), "after 10ms");
    t.advance_clock(5ms);
    EXPECT_EQ(log, (std::vector<std::string>{"start", "after 10ms", "got 42", "done"}));
    EXPECT_EQ(model.read(app).value, 42);
}

TEST(Async, DroppedTaskNeverResumes) {
    test::TestApp t;
    App& app = t.app();
    int steps = 0;
    struct Probe {
        int* destroyed;
        ~Probe() { ++*destroyed; }
    };
    int destroyed = 0;
    {
        // The Probe counts destructions of the coroutine frame, so the test can tell that leaving
        // this scope destroyed it.
        Task task = spawn(app, [&](AsyncApp& cx) -> Async<void> {
            Probe p{&destroyed};
            ++steps;
            co_await cx.timer(10ms);
            ++steps;
        });
        EXPECT_EQ(steps, 1);
    }
    EXPECT_EQ(destroyed, 1);  // the frame went with the task, at its suspension point
    t.advance_clock(50ms);
    // The dropped task's timer must not resume it, so the step after the timer never runs.
    EXPECT_EQ(steps, 1);
    // Detached tasks run to the end.
    spawn(app, [&](AsyncApp& cx) -> Async<void> {
        co_await cx.timer(1ms);
        ++steps;
    }).detach();
    t.advance_clock(1ms);
    EXPECT_EQ(steps, 2);
}

}  // namespace

namespace {
TEST(Async, ChannelsFromOtherThreadsCloseWithTheLastSender) {
    test::TestApp t;
    App& app = t.app();
    auto [tx, rx] = ui_channel<int>(app);
    int sum = 0;
    bool closed = false;
    Task task = spawn(app, [&sum, &closed, rx = std::make_shared<UiReceiver<int>>(std::move(rx))](AsyncApp& cx) -> Async<void> {
        while (auto v = co_await rx->recv(cx)) sum += *v;
        closed = true;
    });
    std::thread producer([tx = std::move(tx)] {
        for (int i = 1; i <= 5; ++i) tx.send(i);
    });
    producer.join();  // the sender is gone with the thread's closure
    t.run_until_parked();
    // 1+2+3+4+5 = 15.
    EXPECT_EQ(sum, 15);
    EXPECT_TRUE(closed);
}
}  // namespace

#include "governor/governor.hpp"

#include <gtest/gtest.h>

using namespace kivrel::governor;

namespace {

constexpr double kDsRate = 59.83;

// Drives the governor like the main window: one render per second of play at `fps`,
// sending the answer (and telling the governor) whenever it changes.
struct Script {
    Governor gov;
    Clock::time_point now{};
    double frames = 0;
    uint32_t sent = 0;
    uint32_t desired = 4;
    Speed speed;

    uint32_t second(double fps) {
        now += std::chrono::seconds(1);
        frames += fps;
        const uint32_t answer = gov.step({desired, sent, uint64_t(frames), kDsRate, speed, now});
        if (answer != sent) {
            sent = answer;
            gov.scale_sent();
        }
        return answer;
    }
    // After a send the next window starts fresh and the one after it is not judged.
    void settle() {
        second(kDsRate);
        second(kDsRate);
    }
    void start() {
        second(0);
        settle();
    }
};

}  // namespace

TEST(Governor, TwoSlowWindowsLowerTheCapAndTheNextWindowIsNotJudged) {
    Script s;
    s.start();
    EXPECT_EQ(s.sent, 4u);
    EXPECT_EQ(s.second(50), 4u);  // one slow window is forgiven
    EXPECT_EQ(s.second(50), 3u);  // the second lowers the cap
    EXPECT_EQ(s.second(20), 3u);  // slow, but the window after a send is not judged
    EXPECT_EQ(s.second(20), 3u);
    EXPECT_EQ(s.second(50), 3u);
    EXPECT_EQ(s.second(50), 2u);
}

TEST(Governor, RaiseAfterBackOffAndAFailedProbeDoublesIt) {
    Script s;
    s.start();
    s.second(50);
    s.second(50);
    ASSERT_EQ(s.sent, 3u);
    s.settle();
    for (int i = 0; i < 9; ++i) EXPECT_EQ(s.second(kDsRate), 3u) << i;
    EXPECT_EQ(s.second(kDsRate), 4u);
    EXPECT_TRUE(s.gov.probing());
    s.settle();
    EXPECT_EQ(s.second(50), 3u);  // one slow window during the probe is enough
    EXPECT_EQ(s.gov.back_off(), 20u);
    EXPECT_FALSE(s.gov.probing());
}

TEST(Governor, StalledGamesAndWeakFastForwardAreNotBlamed) {
    Script paused;
    paused.start();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(paused.second(0), 4u);

    Script ff;
    ff.speed.multiplier = 4.0;  // target ≈ 239
    ff.start();
    EXPECT_EQ(ff.second(140), 4u);
    EXPECT_EQ(ff.second(140), 4u);
    EXPECT_EQ(ff.second(140), 4u);
    EXPECT_EQ(ff.second(200), 4u);  // slow: 1.6 × 200 ≥ 239
    EXPECT_EQ(ff.second(200), 3u);

    Script slowmo;
    slowmo.speed.multiplier = 0.5;
    slowmo.start();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slowmo.second(0.5 * kDsRate), 4u);
    EXPECT_EQ(slowmo.second(20), 4u);
    EXPECT_EQ(slowmo.second(20), 3u);

    Script unlimited;
    unlimited.speed.multiplier = std::nullopt;
    unlimited.start();
    for (int i = 0; i < 16; ++i) unlimited.second(300);
    EXPECT_EQ(unlimited.sent, 1u);
}

TEST(Governor, ResetsOnDesiredChangeAndShortWindowsWait) {
    Script s;
    s.start();
    s.second(50);
    s.second(50);
    ASSERT_EQ(s.gov.cap(), 3u);
    s.desired = 3;
    EXPECT_EQ(s.second(kDsRate), 3u);
    EXPECT_EQ(s.gov.ceiling(), 3u);
    EXPECT_EQ(s.gov.cap(), 3u);
    s.desired = 5;
    s.second(kDsRate);
    EXPECT_EQ(s.gov.cap(), 5u);

    // Windows shorter than a second and a clock that went back only postpone judging.
    Governor g;
    const Clock::time_point t0{};
    const Speed normal;
    EXPECT_EQ(g.step({4, 4, 0, kDsRate, normal, t0}), 4u);
    for (int i = 1; i <= 20; ++i) g.step({4, 4, uint64_t(i), kDsRate, normal, t0 + std::chrono::milliseconds(40 * i)});
    g.step({4, 4, 30, kDsRate, normal, t0 - std::chrono::seconds(5)});
    EXPECT_EQ(g.cap(), 4u);
}

TEST(Governor, ScalesAreSentOnlyOnChange) {
    ScaleSender sender;
    Inputs in;
    in.native_fps = kDsRate;
    EXPECT_EQ(sender.decide(true, 3, in), 3u);  // fixed 3x: sent once
    in.now += std::chrono::seconds(5);
    EXPECT_FALSE(sender.decide(true, 3, in));
    EXPECT_FALSE(sender.decide(true, 3, in));
    EXPECT_EQ(sender.decide(false, 2, in), 2u);  // matched: the governor's answer
    EXPECT_FALSE(sender.decide(false, 2, in));
}

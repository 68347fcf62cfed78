#include <gtest/gtest.h>

#include <vector>

#include "emulator/runner.hpp"
#include "refresh/refresh.hpp"

namespace {

using kivrel::refresh::Instant;
using kivrel::refresh::Lock;
using kivrel::refresh::Nanos;
using namespace std::chrono_literals;

const Instant T0 = Instant(1000s);

TEST(Pacing, FitToTheDisplay) {
    struct Row {
        int64_t display;
        int64_t wanted;
        std::optional<int64_t> locked;
    };
    std::vector<Row> rows = {
        {16'666'667, 16'715'000, 16'666'667},  // 59.83 Hz game, 60 Hz display
        {8'333'333, 16'715'000, 16'666'666},   // the same on 120 Hz
        {16'666'667, 20'000'000, std::nullopt},  // 50 Hz game on 60 Hz
        {16'666'667, 8'357'500, 8'333'333},    // fast-forward 2x of a 59.83 Hz game
        {6'944'444, 16'715'000, std::nullopt},   // 144 Hz: 2.4 refreshes per frame
        {16'666'667, 0, std::nullopt},
        {0, 16'715'000, std::nullopt},
    };
    for (auto& r : rows) {
        auto got = kivrel::refresh::fit(Nanos(r.display), Nanos(r.wanted));
        std::optional<int64_t> n;
        if (got) n = got->count();
        EXPECT_EQ(n, r.locked) << r.display << " " << r.wanted;
    }
}

TEST(Pacing, LockNeedsAFreshTake) {
    Lock lock(Nanos(16'715'000));
    const Nanos F(16'715'000);
    EXPECT_FALSE(lock.locked(T0, F));  // no display period yet
    lock.set_display_period(Nanos(16'666'667));
    EXPECT_FALSE(lock.locked(T0, F));  // no take yet
    lock.published(1, T0);
    lock.taken(1, T0);
    struct Row {
        Nanos since;
        bool locked;
    };
    for (auto r : std::vector<Row>{{0ms, true}, {250ms, true}, {250ms + 1ns, false}, {300ms, false}, {-5s, true}})
        EXPECT_EQ(lock.locked(T0 + r.since, F).has_value(), r.locked) << r.since.count();
    lock.set_display_period(Nanos(0));
    EXPECT_FALSE(lock.display_period().has_value());
}

TEST(Pacing, NextDue) {
    const Nanos F(16'715'000);
    Lock lock(F);
    // Unlocked: due advances by the period scaled by the speed.
    EXPECT_EQ(lock.next_due(T0, T0, 1.0), T0 + F);
    EXPECT_EQ(lock.next_due(T0, T0, 2.0), T0 + Nanos(8'357'500));
    EXPECT_EQ(lock.next_due(T0, T0 + 5ms, std::nullopt), T0 + 5ms);  // unlimited: no wait
    // A stall of two seconds does not leave the due time in the past.
    EXPECT_EQ(lock.next_due(T0, T0 + 2s, 1.0), T0 + 2s);
    // Behind by less than four periods: the loop catches up.
    EXPECT_EQ(lock.next_due(T0, T0 + 3 * F, 1.0), T0 + F);

    // Locked to a 60 Hz display the period is the display's.
    lock.set_display_period(Nanos(16'666'667));
    lock.published(1, T0);
    lock.taken(1, T0 + 2ms);  // taken exactly a margin after publishing: no correction
    EXPECT_DOUBLE_EQ(lock.correction(), 0.0);
    EXPECT_EQ(lock.next_due(T0, T0 + 1ms, 1.0), T0 + Nanos(16'666'667));
    EXPECT_EQ(lock.next_due(T0, T0 + 1ms, 2.0), T0 + Nanos(8'333'333));
}

TEST(Pacing, MarginAndCorrection) {
    const Nanos D(16'666'667);
    Lock lock(Nanos(16'715'000));
    lock.set_display_period(D);
    // Fewer than 30 work times: the margin stays 2 ms, and the lead steers the phase,
    // 0.3 of the error but never beyond 1 ms either way.
    struct Row {
        Nanos lead;
        double correction;
    };
    std::vector<Row> rows = {
        {3ms, 0.0003},
        {12ms, -0.001},   // 10 ms late wraps to -6.67 ms, cut to -1 ms
        {6ms, 0.001},     // 4 ms early: 1.2 ms, cut to 1 ms
        {2ms, 0.0},
    };
    uint64_t seq = 0;
    for (auto& r : rows) {
        Instant at = T0 + Nanos(static_cast<int64_t>(seq) * D.count());
        lock.frame_started(at - 1ms);
        lock.published(++seq, at);
        lock.taken(seq, at + r.lead);
        EXPECT_EQ(lock.margin(), 2ms);
        EXPECT_NEAR(lock.correction(), r.correction, 1e-9) << r.lead.count();
    }

    // With 30 work times or more the margin follows how long frames take to make.
    for (int i = 0; i < 40; ++i) {
        Instant at = T0 + 1s + Nanos(static_cast<int64_t>(i) * D.count());
        lock.frame_started(at - (i % 2 ? 1ms : 9ms));
        lock.published(++seq, at);
    }
    lock.taken(seq, T0 + 2s);
    EXPECT_GT(lock.margin(), 2ms);
    EXPECT_LE(lock.margin(), D - 1ms);
    EXPECT_LE(std::abs(lock.correction()), 0.001);
    EXPECT_EQ(lock.sent().size(), 8u);
    EXPECT_EQ(lock.work_times().size(), 44u);

    // An old take changes nothing.
    double c = lock.correction();
    EXPECT_TRUE(lock.taken(seq - 3, T0 + 3s));
    EXPECT_EQ(lock.correction(), c);
    EXPECT_FALSE(lock.taken(0, std::nullopt));
}

TEST(Pacing, FramePeriodAndVideoLength) {
    emu_core::CoreInfo ds;
    ds.clock_hz = 33'513'982;
    ds.cycles_per_frame = 560'190;
    EXPECT_EQ(kivrel::emulator::frame_period(ds), Nanos(16'715'113));
    emu_core::CoreInfo gb;
    gb.clock_hz = 4'194'304;
    gb.cycles_per_frame = 70'224;
    EXPECT_EQ(kivrel::emulator::frame_period(gb), Nanos(16'742'706));

    EXPECT_EQ(kivrel::emulator::video_length(75), "1:15");
    EXPECT_EQ(kivrel::emulator::video_length(3599), "59:59");
    EXPECT_EQ(kivrel::emulator::video_length(3725), "1:02:05");
    EXPECT_EQ(kivrel::emulator::video_length(0), "0:00");
}

}  // namespace

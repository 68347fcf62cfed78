// The rewind history: packed differences rebuild every older state byte for byte, within
// the budget; and the emulation thread's side of the "rewind" thread.

#include <numeric>
#include <random>

#include "emulator/rewind.hpp"
#include "fixture.hpp"

namespace session_files {
namespace {

using kivrel::rewind::Rewind;

Bytes noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Pushes every state, then steps back through all of them: newest first.
std::vector<Bytes> round_trip(Rewind& r, const std::vector<Bytes>& states) {
    for (const auto& s : states) r.push(s);
    std::vector<Bytes> out;
    while (auto s = r.back()) out.push_back(std::move(*s));
    return out;
}

TEST(RewindHistory, StepsBackByteForByte) {
    Bytes base = noise(20000, 1);
    Bytes moved = base;  // 100 bytes inserted at 5000: everything after moves by 100
    moved.insert(moved.begin() + 5000, 100, 0xAB);
    Bytes longer = noise(30000, 2), shorter(longer.begin(), longer.begin() + 9000);
    shorter[10] ^= 0xFF;
    struct Case {
        const char* what;
        std::vector<Bytes> states;
    };
    const std::vector<Case> cases = {
        {"identical", {base, base}},
        {"a block moved", {base, moved, base}},
        {"older longer than newer", {longer, shorter}},
        {"empty states", {Bytes{}, base, Bytes{}}},
        {"unrelated", {noise(5000, 3), noise(7000, 4), noise(100, 5)}},
    };
    for (const auto& c : cases) {
        Rewind r;
        auto got = round_trip(r, c.states);
        std::vector<Bytes> want(c.states.rbegin(), c.states.rend());
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(r.used(), 0u) << c.what;
    }
}

TEST(RewindHistory, DeltasOfEqualOrMovedStates) {
    Rewind r;
    Bytes base = noise(20000, 7);
    EXPECT_FALSE(r.push(base).has_value());  // the first push makes no delta
    EXPECT_EQ(r.deltas(), 0u);
    auto back = r.push(base);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(r.deltas(), 1u);
    EXPECT_TRUE(r.history()[0].shifts.empty());
    EXPECT_LT(r.history()[0].data.size(), 200u);  // all zeros packs small

    Bytes moved = base;
    moved.insert(moved.begin() + 5000, 100, 0xAB);
    Rewind m;
    m.push(base);
    m.push(moved);
    ASSERT_EQ(m.deltas(), 1u);
    const auto& shifts = m.history()[0].shifts;
    ASSERT_FALSE(shifts.empty());
    EXPECT_EQ(shifts.back().second, 100);  // pages after the move pair up 100 bytes on
    EXPECT_LT(m.history()[0].data.size(), 6000u);
}

TEST(RewindHistory, EmptyClearedAndExhausted) {
    Rewind r;
    EXPECT_FALSE(r.back().has_value());
    r.push(bytes("one"));
    EXPECT_EQ(r.back(), bytes("one"));
    EXPECT_FALSE(r.back().has_value());
    r.push(bytes("one"));
    r.push(bytes("two"));
    r.clear();
    EXPECT_FALSE(r.back().has_value());
    EXPECT_FALSE(r.push(bytes("three")).has_value());
    EXPECT_EQ(r.deltas(), 0u);
}

TEST(RewindHistory, TheBudgetDropsTheOldestDifferences) {
    Rewind r(60000);
    std::vector<Bytes> states;
    for (uint32_t i = 0; i < 40; ++i) {
        Bytes s = noise(4096, 100);
        auto fresh = noise(2000, i);
        std::copy(fresh.begin(), fresh.end(), s.begin() + (i % 2) * 2000);
        states.push_back(s);
        r.push(s);
        uint64_t sum = 0;
        for (const auto& d : r.history()) sum += d.data.size();
        EXPECT_EQ(r.used(), sum);
        EXPECT_LE(r.used(), 60000u);
    }
    size_t held = r.deltas();
    EXPECT_GT(held, 5u);
    EXPECT_LT(held, 39u);
    for (size_t k = 0; k <= held; ++k) EXPECT_EQ(r.back(), states[states.size() - 1 - k]) << k;
    EXPECT_FALSE(r.back().has_value());

    // One difference larger than the whole budget is dropped at once.
    Rewind tiny(100);
    tiny.push(noise(5000, 1));
    tiny.push(noise(5000, 2));
    EXPECT_EQ(tiny.deltas(), 0u);
    EXPECT_EQ(tiny.used(), 0u);
    EXPECT_EQ(tiny.back(), noise(5000, 2));
    EXPECT_FALSE(tiny.back().has_value());
}

TEST(RewindHistory, ADifferenceThatCannotBeUnpackedEndsTheHistory) {
    Rewind r;
    for (uint32_t i = 0; i < 4; ++i) r.push(noise(3000, i));
    ASSERT_EQ(r.deltas(), 3u);
    r.history().back().data.assign(5, 0xFF);
    EXPECT_EQ(r.back(), noise(3000, 3));  // the newest state is still given
    EXPECT_EQ(r.deltas(), 0u);            // and the older differences are gone with it
    EXPECT_EQ(r.used(), 0u);
    EXPECT_FALSE(r.back().has_value());
    // A later history never meets them.
    r.push(noise(3000, 9));
    r.push(noise(3000, 10));
    EXPECT_EQ(r.back(), noise(3000, 10));
    EXPECT_EQ(r.back(), noise(3000, 9));
    EXPECT_FALSE(r.back().has_value());
}

TEST(RewindThread, SnapshotsAndStepsThroughTheThread) {
    auto made = kivrel::rewind_thread::RewindThread::start();
    ASSERT_TRUE(made.ok());
    auto& t = *made.value();
    SaveCore core;
    for (int i = 0; i < 5; ++i) {
        core.ram = bytes("frame " + std::to_string(i));
        // Never more than two snapshots in flight.
        while (!t.snapshot(core)) std::this_thread::yield();
        EXPECT_LE(t.in_flight(), 2u);
    }
    std::vector<std::string> seen;
    while (t.step_back(core)) seen.push_back(std::string(core.ram.begin(), core.ram.end()));
    EXPECT_EQ(seen, (std::vector<std::string>{"frame 4", "frame 3", "frame 2", "frame 1", "frame 0"}));
    t.clear();
    EXPECT_FALSE(t.step_back(core));
}

}  // namespace
}  // namespace session_files

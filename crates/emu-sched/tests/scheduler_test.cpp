/*
 * Tests for the scheduler check that due events pop by time and then by scheduling order, that
 * predicate removal keeps the rest ordered, and that the saved form has the expected layout,
 * reloads to the same pop order from any stored order, and refuses bad input. `drain` collects
 * every due event by calling pop_due until it returns nothing.
 */
#include "emu_sched/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>

using emu_sched::Scheduler;

namespace {
enum class Ev : uint8_t { HBlank, LineStart, Timer0, Timer1 };

std::vector<std::pair<uint64_t, Ev>> drain(Scheduler<Ev>& s) {
    std::vector<std::pair<uint64_t, Ev>> out;
    while (auto e = s.pop_due()) out.push_back(*e);
    return out;
}
}  // namespace

TEST(Scheduler, PopsDueEventsByTimeThenSchedulingOrder) {
    Scheduler<Ev> s;
    s.schedule(Ev::Timer0, 100);
    s.schedule(Ev::HBlank, 50);
    s.schedule(Ev::LineStart, 100);
    s.schedule(Ev::Timer1, 100);
    s.schedule(Ev::HBlank, 200);
    EXPECT_EQ(s.earliest(), 50u);
    // The time starts at 0 and the earliest entry is at 50, so nothing is due yet.
    EXPECT_EQ(s.pop_due(), std::nullopt);  // nothing due at time 0
    s.set_now(100);
    // At time 100 the three events due at 100 come out in scheduling order: Timer0, LineStart,
    // Timer1, with sequences 0, 2 and 3. The entry at 200 stays, and five schedules leave
    // next_sequence at 5.
    EXPECT_EQ(drain(s), (std::vector<std::pair<uint64_t, Ev>>{
                            {50, Ev::HBlank}, {100, Ev::Timer0}, {100, Ev::LineStart}, {100, Ev::Timer1}}));
    EXPECT_EQ(s.earliest(), 200u);
    EXPECT_EQ(s.next_sequence(), 5u);
    s.advance(100);
    EXPECT_EQ(s.pop_due()->first, 200u);
    EXPECT_EQ(s.earliest(), std::nullopt);
}

TEST(Scheduler, RemoveByPredicateKeepsTheRestInOrder) {
    Scheduler<Ev> s;
    // The times run 1000, 993, … down to 867, all distinct. The seven values of t divisible by 3
    // are Timer0, so 13 HBlank entries remain and drain in strictly rising time.
    for (uint64_t t = 0; t < 20; ++t) s.schedule(t % 3 == 0 ? Ev::Timer0 : Ev::HBlank, 1000 - t * 7);
    s.remove_if([](Ev e) { return e == Ev::Timer0; });
    EXPECT_EQ(s.size(), 13u);
    s.set_now(UINT64_MAX);
    auto out = drain(s);
    ASSERT_EQ(out.size(), 13u);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].first, out[i].first);
    for (const auto& [t, e] : out) EXPECT_EQ(e, Ev::HBlank);
}

TEST(Scheduler, SavedFormReloadsToTheSameOrder) {
    Scheduler<Ev> s;
    s.set_now(40);
    s.schedule(Ev::LineStart, 90);
    s.schedule(Ev::Timer0, 60);
    s.schedule(Ev::Timer1, 90);
    s.schedule(Ev::HBlank, 60);
    std::vector<uint8_t> out;
    emu_core::payload::Append a(out);
    auto write_ev = [](emu_core::payload::Append& w, Ev e) { w.variant(static_cast<uint32_t>(e)); };
    auto read_ev = [](emu_core::payload::Reader& r) { return static_cast<Ev>(r.variant(4)); };
    s.save(a, write_ev);
    // The test expects each small value in one byte: now is 40, and the next sequence and entry
    // count are both 4.
    EXPECT_EQ(out[0], 40);
    EXPECT_EQ(out[1], 4);  // next sequence
    EXPECT_EQ(out[2], 4);  // entries

    emu_core::payload::Reader r(out);
    auto back = Scheduler<Ev>::load(r, read_ev);
    ASSERT_TRUE(back);
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(back->now(), 40u);
    EXPECT_EQ(back->next_sequence(), 4u);
    back->set_now(100);
    s.set_now(100);
    EXPECT_EQ(drain(*back), drain(s));

    // Stored in any order, the entries come out the same.
    std::vector<uint8_t> shuffled;
    emu_core::payload::Append b(shuffled);
    // The layout is now 0, next sequence 9 and three entries stored out of order. Loading inserts
    // each one, so at time 5 Timer0 (sequence 1) still precedes Timer1 (sequence 2).
    b.u64(0); b.u64(9); b.count(3);
    for (auto [t, q, e] : {std::tuple{5, 2, Ev::Timer1}, std::tuple{5, 1, Ev::Timer0}, std::tuple{3, 8, Ev::HBlank}}) {
        b.u64(t); b.u64(q); b.variant(static_cast<uint32_t>(e));
    }
    emu_core::payload::Reader rs(shuffled);
    auto loaded = Scheduler<Ev>::load(rs, read_ev);
    ASSERT_TRUE(loaded);
    loaded->set_now(10);
    EXPECT_EQ(drain(*loaded), (std::vector<std::pair<uint64_t, Ev>>{{3, Ev::HBlank}, {5, Ev::Timer0}, {5, Ev::Timer1}}));

    // A bad event, a count over the bound, and a cut payload are refused.
    std::vector<uint8_t> bad_event = {0, 0, 1, 5, 0, 9};
    emu_core::payload::Reader rb(bad_event);
    EXPECT_FALSE(Scheduler<Ev>::load(rb, read_ev));
    emu_core::payload::Reader rbound(out);
    // The stored count of 4 exceeds max_entries 3.
    EXPECT_FALSE(Scheduler<Ev>::load(rbound, read_ev, 3));
    // Dropping the last byte makes the final event's read fail, so load returns nothing.
    std::vector<uint8_t> cut(out.begin(), out.end() - 1);
    emu_core::payload::Reader rc(cut);
    EXPECT_FALSE(Scheduler<Ev>::load(rc, read_ev));
}

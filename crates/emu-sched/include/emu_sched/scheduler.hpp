#pragma once
// Timed events of a machine: a binary min-heap of (time, sequence, event). Events due at the same
// time come out in the order they were scheduled. The owner advances the current time.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "emu_core/payload.hpp"

namespace emu_sched {

template <class Event>
struct Entry {
    uint64_t time = 0;
    uint64_t sequence = 0;
    Event event{};
    bool operator==(const Entry&) const = default;
};

template <class Event>
class Scheduler {
public:
    // The current time.
    uint64_t now() const { return now_; }
    void set_now(uint64_t time) { now_ = time; }
    void advance(uint64_t cycles) { now_ += cycles; }
    // The sequence number the next scheduled event receives.
    uint64_t next_sequence() const { return next_sequence_; }

    // Schedules the event at an absolute time.
    void schedule(Event event, uint64_t time) {
        heap_.push_back({time, next_sequence_++, std::move(event)});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    // Schedules the event `delay` after the current time.
    void schedule_in(Event event, uint64_t delay) { schedule(std::move(event), now_ + delay); }

    // The earliest entry's time, none when nothing is pending.
    std::optional<uint64_t> earliest() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().time;
    }

    // Removes and returns the earliest entry when it is due (at or before now).
    std::optional<std::pair<uint64_t, Event>> pop_due() {
        if (heap_.empty() || heap_.front().time > now_) return std::nullopt;
        std::pop_heap(heap_.begin(), heap_.end(), later);
        Entry<Event> e = std::move(heap_.back());
        heap_.pop_back();
        return std::make_pair(e.time, std::move(e.event));
    }

    // Drops every entry whose event matches the predicate.
    template <class Pred>
    void remove_if(Pred pred) {
        heap_.erase(std::remove_if(heap_.begin(), heap_.end(), [&](const Entry<Event>& e) { return pred(e.event); }),
                    heap_.end());
        std::make_heap(heap_.begin(), heap_.end(), later);
    }
    void clear() { heap_.clear(); }

    bool empty() const { return heap_.empty(); }
    size_t size() const { return heap_.size(); }
    // The entries in storage (heap) order.
    const std::vector<Entry<Event>>& entries() const { return heap_; }
    // The entries soonest first (time, then sequence).
    std::vector<Entry<Event>> sorted() const {
        std::vector<Entry<Event>> v = heap_;
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return later(b, a); });
        return v;
    }

    // Saved form: now (u64), next sequence (u64), then the entries as a list in storage order,
    // each time (u64), sequence (u64) and the event as `write_event(Append&, const Event&)` writes it.
    template <class W>
    void save(emu_core::payload::Append& out, W&& write_event) const {
        out.u64(now_);
        out.u64(next_sequence_);
        out.count(heap_.size());
        for (const auto& e : heap_) {
            out.u64(e.time);
            out.u64(e.sequence);
            write_event(out, e.event);
        }
    }
    // Reads the saved form; the entries are inserted one by one, so their stored order does not
    // matter. `read_event(Reader&) -> Event`. `max_entries` bounds the list (a refusal beyond it).
    // Nothing is returned when the reader fails.
    template <class R>
    static std::optional<Scheduler> load(emu_core::payload::Reader& in, R&& read_event,
                                         uint64_t max_entries = UINT64_MAX) {
        Scheduler s;
        s.now_ = in.u64();
        s.next_sequence_ = in.u64();
        uint64_t n = in.count();
        if (!in.ok()) return std::nullopt;
        if (n > max_entries) {
            in.fail();
            return std::nullopt;
        }
        if (n <= in.remaining()) s.heap_.reserve(n);
        for (uint64_t i = 0; i < n && in.ok(); ++i) {
            Entry<Event> e;
            e.time = in.u64();
            e.sequence = in.u64();
            e.event = read_event(in);
            if (!in.ok()) break;
            s.insert(std::move(e));
        }
        if (!in.ok()) return std::nullopt;
        return s;
    }

    // Puts an entry back as it was (its own sequence number); loading uses it.
    void insert(Entry<Event> e) {
        heap_.push_back(std::move(e));
        std::push_heap(heap_.begin(), heap_.end(), later);
    }
    // Restores the three saved fields at once.
    void restore(uint64_t now, uint64_t next_sequence, std::vector<Entry<Event>> entries) {
        now_ = now;
        next_sequence_ = next_sequence;
        heap_.clear();
        for (auto& e : entries) insert(std::move(e));
    }

    bool operator==(const Scheduler&) const = default;

private:
    // Heap order for a min-heap: a comes after b.
    static bool later(const Entry<Event>& a, const Entry<Event>& b) {
        return a.time != b.time ? a.time > b.time : a.sequence > b.sequence;
    }

    uint64_t now_ = 0;
    uint64_t next_sequence_ = 0;
    std::vector<Entry<Event>> heap_;
};

}  // namespace emu_sched

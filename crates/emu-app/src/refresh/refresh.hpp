#pragma once
// Pacing to the display: locks the frame period to a whole multiple or fraction of the
// display's refresh period when the two are within 0.5 %, and steers the phase so each
// frame is ready a learnt margin before the display takes it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace kivrel::refresh {

using Instant = std::chrono::steady_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// The display-locked period for `wanted` given the display period, or none when the
// two do not fit within 0.5 % (or either is zero).
std::optional<Nanos> fit(Nanos display, Nanos wanted);

// d rounded to the nearest nanosecond from f64 seconds (negative values become 0,
// values beyond an hour are cut to an hour).
Nanos from_seconds(double seconds);
double seconds(Nanos d);

class Lock {
public:
    struct Sent {
        std::optional<Nanos> work;
        uint64_t seq = 0;
        Instant published_at;
    };

    explicit Lock(Nanos frame_period) : frame_period_(frame_period) {}

    // The display-locked period for `wanted` at `now`, or none when the display's
    // period is unknown or its last take is older than 250 ms.
    std::optional<Nanos> locked(Instant now, Nanos wanted) const;

    void set_display_period(std::optional<Nanos> period);
    std::optional<Nanos> display_period() const { return display_period_; }
    void frame_started(Instant at) { frame_start_ = at; }

    // At every publish, with the new published-frame count.
    void published(uint64_t seq, Instant now);
    // Once per turn, with the display's last take (count and instant). True when a take
    // was seen at all (the margin is then worth tracing).
    bool taken(uint64_t count, std::optional<Instant> at);

    // The next due time after `due_prev`; `factor` is the speed (none: unlimited).
    Instant next_due(Instant due_prev, Instant now, std::optional<double> factor);

    Nanos frame_period() const { return frame_period_; }
    Nanos margin() const { return margin_; }
    double correction() const { return correction_; }
    std::optional<Instant> taken_at() const { return taken_at_; }
    const std::deque<Sent>& sent() const { return sent_; }
    const std::deque<Nanos>& work_times() const { return work_times_; }

private:
    Nanos choose_margin(Nanos display) const;

    std::deque<Sent> sent_;
    std::deque<Nanos> work_times_;
    Nanos frame_period_;
    Nanos margin_ = std::chrono::milliseconds(2);
    std::optional<Nanos> display_period_;
    std::optional<Instant> frame_start_;
    std::optional<Instant> taken_at_;
    uint64_t taken_seq_ = 0;
    double correction_ = 0.0;
};

}  // namespace kivrel::refresh

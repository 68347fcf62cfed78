/*
 * Paces emulated frames against the display's refresh. published records each frame's work time,
 * measured from frame_started, and remembers the last eight published frames. taken, when the
 * display reports a newly taken frame, finds that frame among them, picks a margin from the
 * work-time history, and turns the gap between the frame's lead and that margin into a small phase
 * correction. next_due then adds the display-locked period from fit plus that correction once, or
 * the plain frame period when the display is unknown, stale or does not fit.
 */
#include "refresh/refresh.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kivrel::refresh {

namespace {
constexpr Nanos FRESH = std::chrono::milliseconds(250);
constexpr Nanos MAX_PERIOD = std::chrono::hours(1);
}  // namespace

double seconds(Nanos d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    // Whole seconds are split off first so the fractional part keeps nanosecond precision in the
    // double.
    return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

Nanos from_seconds(double s) {
    // Also catches NaN, since every comparison with NaN is false.
    if (!(s > 0)) return Nanos(0);
    if (s >= seconds(MAX_PERIOD)) return MAX_PERIOD;
    return Nanos(static_cast<int64_t>(std::llround(s * 1e9)));
}

std::optional<Nanos> fit(Nanos display, Nanos wanted) {
    if (display.count() <= 0 || wanted.count() <= 0) return std::nullopt;
    // At 60 Hz (16.667 ms), a wanted 16.639 ms gives m ≈ 0.998, r = round(1/m) = 1 and p = 16.667
    // ms, 0.17 % off, so it locks. A wanted 20 ms gives m = 1.2 and p = 16.667 ms, 17 % off, so it
    // does not.
    double m = seconds(wanted) / seconds(display);
    Nanos p;
    if (m >= 1) {
        auto r = static_cast<int64_t>(std::round(m));
        p = display * r;
    } else {
        auto r = std::max<int64_t>(static_cast<int64_t>(std::round(1.0 / m)), 1);
        p = display / r;
    }
    if (std::fabs(seconds(p) / seconds(wanted) - 1.0) <= 0.005) return p;
    return std::nullopt;
}

std::optional<Nanos> Lock::locked(Instant now, Nanos wanted) const {
    if (!display_period_ || !taken_at_) return std::nullopt;
    // A take goes stale only after 250 ms, and a now before taken_at counts as fresh.
    if (now > *taken_at_ && now - *taken_at_ > FRESH) return std::nullopt;
    return fit(*display_period_, wanted);
}

void Lock::set_display_period(std::optional<Nanos> period) {
    if (period && period->count() <= 0) period.reset();
    display_period_ = period;
}

void Lock::published(uint64_t seq, Instant now) {
    std::optional<Nanos> work;
    if (frame_start_) {
        // A clock that went backwards records zero work. frame_start_ is cleared, so a publish
        // with no frame_started before it records no work time.
        Nanos w = now > *frame_start_ ? Nanos(now - *frame_start_) : Nanos(0);
        frame_start_.reset();
        // Keeps the last 120 work times and the last 8 published frames.
        if (work_times_.size() == 120) work_times_.pop_front();
        work_times_.push_back(w);
        work = w;
    }
    if (sent_.size() == 8) sent_.pop_front();
    sent_.push_back({work, seq, now});
}

Nanos Lock::choose_margin(Nanos display) const {
    const Nanos two_ms = std::chrono::milliseconds(2);
    size_t n = work_times_.size();
    // Below 30 samples the margin stays at 2 ms.
    if (n < 30) return two_ms;
    double mean = 0;
    for (auto w : work_times_) mean += seconds(w);
    mean /= static_cast<double>(n);
    std::vector<double> dev;
    dev.reserve(n);
    for (auto w : work_times_) dev.push_back(seconds(w) - mean);
    std::sort(dev.begin(), dev.end());

    const double d = seconds(display);
    std::vector<std::pair<Nanos, size_t>> candidates;
    // Candidates run from 2 ms in 0.25 ms steps while m ≤ d − 1 ms; at 60 Hz that is 2 ms to 15.5
    // ms, 55 margins. Each candidate counts the deviations that fall in [m − d + 1 ms, m − 1 ms].
    for (Nanos m = two_ms; seconds(m) <= d - 0.001; m += std::chrono::microseconds(250)) {
        double lo = seconds(m) - d + 0.001;
        double hi = seconds(m) - 0.001;
        auto first = std::lower_bound(dev.begin(), dev.end(), lo);
        auto last = std::upper_bound(dev.begin(), dev.end(), hi);
        candidates.emplace_back(m, last > first ? static_cast<size_t>(last - first) : 0);
    }
    if (candidates.empty()) return two_ms;
    size_t best = 0;
    for (auto& c : candidates) best = std::max(best, c.second);
    // slack is about 2 % of the samples: 120 samples give 60 / 25 = 2, so the smallest margin
    // within 2 of the best count wins.
    size_t slack = (n / 2) / 25;
    size_t need = best > slack ? best - slack : 0;
    for (auto& c : candidates)
        if (c.second >= need) return c.first;
    return two_ms;
}

bool Lock::taken(uint64_t count, std::optional<Instant> at) {
    if (!at) return false;
    // Only a newer take acts; a repeated count returns true without changing anything.
    if (count > taken_seq_) {
        taken_at_ = at;
        taken_seq_ = count;
        auto it = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.seq == count; });
        if (it != sent_.end() && display_period_) {
            const Nanos display = *display_period_;
            Nanos margin = choose_margin(display);
            size_t n = work_times_.size();
            double lead = *at > it->published_at ? seconds(*at - it->published_at) : 0.0;
            // When enough history exists, the taken frame's own work deviation from the mean is
            // added to the error.
            double err = lead - seconds(margin);
            if (n >= 30 && it->work) {
                double mean = 0;
                for (auto w : work_times_) mean += seconds(w);
                mean /= static_cast<double>(n);
                err += seconds(*it->work) - mean;
            }
            double d = seconds(display);
            // Wraps the error to within half a display period and steers 30 % of it, at most ±1
            // ms. Example: lead 20 ms, margin 2 ms and d 16.667 ms give err 1.333 ms and a
            // correction of 0.4 ms.
            err -= d * std::round(err / d);
            correction_ = std::clamp(0.3 * err, -0.001, 0.001);
            margin_ = margin;
        }
    }
    return true;
}

Instant Lock::next_due(Instant due_prev, Instant now, std::optional<double> factor) {
    // No factor means unlimited speed, so the frame is due at once.
    if (!factor) return now;
    Nanos t = from_seconds(seconds(frame_period_) / *factor);
    Instant due;
    if (auto p = locked(now, t)) {
        Nanos d = from_seconds(seconds(*p) + correction_);
        // The correction applies to one frame only. It is also dropped when unlocked, so it cannot
        // apply later.
        correction_ = 0;
        due = due_prev + d;
    } else {
        correction_ = 0;
        due = due_prev + t;
    }
    // When more than four periods behind, the schedule restarts from now instead of running a
    // burst of frames to catch up.
    if (now > due && now - due > 4 * t) due = now;
    return due;
}

}  // namespace kivrel::refresh

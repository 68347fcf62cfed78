#pragma once
// The clock behind timers, animations and tooltips: real, or driven by tests.

#include <chrono>
#include <mutex>

namespace uifw {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

class RealClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

// Stands still until advanced. App::advance_clock (or the test driver) fires timers as it moves.
class FakeClock final : public Clock {
public:
    Instant now() const override {
        std::lock_guard l(m_);
        return now_;
    }
    std::chrono::system_clock::time_point wall_now() const override {
        std::lock_guard l(m_);
        return wall_ + (now_ - start_);
    }
    void set(Instant t) {
        std::lock_guard l(m_);
        now_ = t;
    }

private:
    mutable std::mutex m_;
    Instant start_ = Instant(std::chrono::hours(1000));
    Instant now_ = start_;
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
};

}  // namespace uifw

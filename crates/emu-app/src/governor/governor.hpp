#pragma once
// Caps the matched 3D render scale by how fast the game actually runs: steps down when it
// falls behind its target speed, cautiously back up when it keeps up.

#include <chrono>
#include <cstdint>
#include <optional>

namespace kivrel::governor {

using Clock = std::chrono::steady_clock;

// The speed in effect: a multiplier of the native rate, or none for unlimited fast-forward.
struct Speed {
    std::optional<double> multiplier = 1.0;
    bool operator==(const Speed&) const = default;
};

struct Inputs {
    uint32_t desired = 1;      // what the render-scale rule asks for
    uint32_t last_sent = 1;    // the scale last sent to the session
    uint64_t frames_run = 0;   // the session's frames-run counter
    double native_fps = 60.0;  // clock rate ÷ cycles per frame
    Speed speed;
    Clock::time_point now;
};

class Governor {
public:
    // The scale to send: min(cap, desired).
    uint32_t step(const Inputs& in);
    // After every render-scale command: restart the measurement, skip judging the next window.
    void scale_sent();

    uint32_t cap() const { return cap_; }
    uint32_t ceiling() const { return ceiling_; }
    uint32_t back_off() const { return back_off_; }
    bool probing() const { return probing_; }

    static constexpr uint32_t BACK_OFF_START = 10;
    static constexpr uint32_t BACK_OFF_MAX = 320;

private:
    struct Key {
        uint32_t desired;
        Speed speed;
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> key_;
    uint32_t ceiling_ = 1;
    uint32_t cap_ = 1;
    uint32_t slow_ = 0;
    uint32_t good_ = 0;
    uint32_t back_off_ = BACK_OFF_START;
    bool probing_ = false;
    std::optional<Clock::time_point> start_;
    uint64_t start_count_ = 0;
    bool just_sent_ = false;
};

}  // namespace kivrel::governor

namespace kivrel::governor {

// One render's render-scale decision: a fixed factor is sent as it is, a matched one through
// the governor; a scale is sent only when it differs from the last one sent, and sending
// restarts the governor's measurement. `in.desired` and `in.last_sent` are filled in here.
struct ScaleSender {
    uint32_t last_sent = 1;
    Governor governor;

    std::optional<uint32_t> decide(bool fixed, uint32_t desired, Inputs in);
};

}  // namespace kivrel::governor

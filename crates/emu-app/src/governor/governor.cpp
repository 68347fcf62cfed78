/*
 * Adjusts a render-scale cap in one-second windows by comparing frames run with the target speed.
 * Two slow windows in a row lower the cap below the last sent scale. A run of good windows at the
 * cap probes one step higher, and a failed probe doubles the wait before the next one.
 * `ScaleSender` calls `step` and sends only changed scales. It then calls `scale_sent`, which
 * restarts the window and skips judging the next one.
 */
#include "governor/governor.hpp"

#include <algorithm>

namespace kivrel::governor {

void Governor::scale_sent() {
    start_.reset();
    just_sent_ = true;
}

uint32_t Governor::step(const Inputs& in) {
    const Key key{in.desired, in.speed};
    if (!key_ || !(*key_ == key)) {
        key_ = key;
        ceiling_ = cap_ = std::max<uint32_t>(in.desired, 1);
        slow_ = good_ = 0;
        back_off_ = BACK_OFF_START;
        probing_ = false;
        just_sent_ = false;
        start_.reset();
    }
    const auto answer = [&] { return std::min(cap_, in.desired); };
    const uint64_t count = in.frames_run;
    if (!start_) {
        start_ = in.now;
        start_count_ = count;
        return answer();
    }
    if (in.now < *start_) return answer();
    const double elapsed = std::chrono::duration<double>(in.now - *start_).count();
    // A window closes only after a full second; a clock running backwards just waits.
    if (elapsed < 1.0) return answer();
    const uint64_t start_count = start_count_;
    start_ = in.now;
    start_count_ = count;
    if (just_sent_) {
        just_sent_ = false;
        return answer();
    }

    const double fps = count >= start_count ? double(count - start_count) / elapsed : 0.0;
    const double native = in.native_fps;
    enum class Verdict { None, Good, Slow } verdict = Verdict::None;
    if (in.speed.multiplier) {
        const double target = *in.speed.multiplier * native;
        auto judge = [&] { return fps >= 0.95 * target ? Verdict::Good : Verdict::Slow; };
        // Below a quarter of the expected rate nothing is judged. Fast speeds are judged only
        // within 1.6× of target or during a probe: at 2× with a native rate of 60, 70 fps is
        // skipped and 80 fps is Slow.
        if (fps < 0.25 * std::min(native, target)) {
            verdict = Verdict::None;
        } else if (target <= 1.05 * native) {
            verdict = judge();
        } else if (1.6 * fps >= target || probing_) {
            verdict = judge();
        } else {
            slow_ = good_ = 0;
            return answer();
        }
    } else {
        verdict = fps < 0.25 * native ? Verdict::None : Verdict::Slow;
    }

    if (verdict == Verdict::Slow) {
        good_ = 0;
        slow_ += 1;
        if (in.last_sent > 1 && (slow_ > 1 || probing_)) {
            // A failed probe doubles the wait: 10, 20, 40 and so on, up to 320 good windows.
            if (probing_) back_off_ = std::min(2 * back_off_, BACK_OFF_MAX);
            cap_ = std::min(in.last_sent - 1, cap_);
            probing_ = false;
            slow_ = 0;
        }
    } else if (verdict == Verdict::Good) {
        slow_ = 0;
        good_ += 1;
        if (good_ >= 2 && probing_) probing_ = false;
        if (in.last_sent == cap_ && cap_ < ceiling_ && good_ >= back_off_) {
            cap_ = in.last_sent + 1;
            probing_ = true;
            good_ = 0;
        }
    }
    return answer();
}

}  // namespace kivrel::governor

namespace kivrel::governor {

std::optional<uint32_t> ScaleSender::decide(bool fixed, uint32_t desired, Inputs in) {
    in.desired = desired;
    in.last_sent = last_sent;
    const uint32_t scale = fixed ? desired : governor.step(in);
    if (scale == last_sent) return std::nullopt;
    last_sent = scale;
    governor.scale_sent();
    return scale;
}

}  // namespace kivrel::governor

/*
 * Runs the gamepad thread: facility events become named press and release events, stick axes
 * become direction presses with hysteresis, and right-stick positions become accumulated pointer
 * motion, all sent on one channel. `Pads` holds the per-pad state these steps share. `run` first
 * integrates motion over the time since its last wake, then handles the event it woke for. `spawn`
 * puts `run` on its own named thread.
 */
#include "gamepad/gamepad.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "worker/thread.hpp"

namespace kivrel::gamepad {

std::string pad_id(const PadGuid& guid) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (uint8_t b : guid) {
        s.push_back(hex[b >> 4]);
        s.push_back(hex[b & 15]);
    }
    return s;
}

namespace {

const char* direction_name(Axis axis, int dir) {
    switch (axis) {
        case Axis::LeftX: return dir < 0 ? "LeftStickLeft" : "LeftStickRight";
        case Axis::LeftY: return dir < 0 ? "LeftStickDown" : "LeftStickUp";
        case Axis::RightX: return dir < 0 ? "RightStickLeft" : "RightStickRight";
        case Axis::RightY: return dir < 0 ? "RightStickDown" : "RightStickUp";
        case Axis::Other: break;
    }
    return "Unknown";
}

struct Pads {
    PadSender& tx;
    const Wake& wake;

    void emit(PadEvent e) {
        if (tx.send(std::move(e)) && wake) wake();
    }
    // Names currently pressed on each pad handle, so that a disconnect can release them.
    std::map<int32_t, std::set<std::string>> held;
    std::map<std::pair<int32_t, Axis>, int> directions;
    std::map<int32_t, std::pair<float, float>> right;

    void input(int32_t handle, const PadGuid& guid, const std::string& name, bool pressed) {
        if (pressed)
            held[handle].insert(name);
        else if (auto it = held.find(handle); it != held.end())
            it->second.erase(name);
        emit(PadEvent{PadEvent::Input{pad_id(guid), name, pressed}});
    }

    void handle(const FacilityEvent& e) {
        using K = FacilityEvent::Kind;
        switch (e.kind) {
            case K::ButtonDown: input(e.handle, e.guid, e.button, true); break;
            case K::ButtonUp: input(e.handle, e.guid, e.button, false); break;
            case K::Axis: {
                if (e.axis == Axis::Other) return;
                auto& pos = right[e.handle];
                if (e.axis == Axis::RightX) pos.first = e.value;
                if (e.axis == Axis::RightY) pos.second = e.value;
                int next;
                // Hysteresis: a direction presses at half deflection and releases only below 0.3,
                // and values in between keep the current state. For example, 0.6 then 0.4 keeps
                // Right held, and 0.2 releases it.
                if (e.value >= 0.5f)
                    next = 1;
                else if (e.value <= -0.5f)
                    next = -1;
                else if (std::fabs(e.value) < 0.3f)
                    next = 0;
                else
                    return;
                auto key = std::pair{e.handle, e.axis};
                int old = directions.count(key) ? directions[key] : 0;
                if (next == old) return;
                directions[key] = next;
                if (old != 0) input(e.handle, e.guid, direction_name(e.axis, old), false);
                if (next != 0) input(e.handle, e.guid, direction_name(e.axis, next), true);
                break;
            }
            case K::Disconnected: {
                right.erase(e.handle);
                auto it = held.find(e.handle);
                if (it == held.end()) return;
                // The set is moved out and erased before emitting, then each name still held gets
                // a pressed=false event.
                auto names = std::move(it->second);
                held.erase(it);
                for (const auto& n : names) emit(PadEvent{PadEvent::Input{pad_id(e.guid), n, false}});
                break;
            }
            default: break;
        }
    }
};

}  // namespace

void run(PadSender tx, const Opener& open, const Clock& now_fn, const Wake& wake) {
    auto now = [&] { return now_fn ? now_fn() : std::chrono::steady_clock::now(); };
    auto facility = open();
    if (!facility) {
        std::fprintf(stderr, "kivrel: gamepads unavailable: %s\n", facility.error().c_str());
        return;
    }
    auto& pads_in = *facility.value();
    Pads pads{tx, wake, {}, {}, {}};
    float dx = 0, dy = 0;
    std::chrono::nanoseconds gathered{0};
    auto previous = now();
    while (tx.receiver_alive()) {
        float vx = 0, vy = 0;
        for (const auto& [handle, pos] : pads.right) {
            // Each pad's right stick adds velocity. A radius up to 0.15 is dead zone, and the rest
            // is rescaled to 0..1 and squared, so r=0.575 gives 0.5 squared, which is 0.25. Y is
            // negated because stick-up is positive while Move's y points down.
            float r = std::hypot(pos.first, pos.second);
            if (r <= 0.15f) continue;
            float s = std::min((r - 0.15f) / 0.85f, 1.0f);
            s *= s;
            vx += s * pos.first / r;
            vy += -(s * pos.second / r);
        }
        bool still = vx == 0 && vy == 0;
        auto event = pads_in.wait(std::chrono::milliseconds(still ? 250 : 8));
        auto t = now();
        // A clock that did not advance contributes no time.
        auto dt = t > previous ? t - previous : std::chrono::steady_clock::duration::zero();
        previous = t;
        float secs = std::chrono::duration<float>(dt).count();
        // The velocity from before the wait is applied over the time the wait took: full
        // deflection for 8 ms adds 0.008.
        dx += vx * secs;
        dy += vy * secs;
        gathered += dt;
        // Motion is sent in batches of at least 8 ms, or at once when no stick is deflected, so
        // the remainder is not held back.
        if (still || gathered >= std::chrono::milliseconds(8)) {
            if (dx != 0 || dy != 0) pads.emit(PadEvent{PadEvent::Move{dx, dy}});
            dx = dy = 0;
            gathered = std::chrono::nanoseconds(0);
        }
        if (event) pads.handle(*event);
    }
}

std::optional<std::thread> spawn(PadSender tx, Opener open, Wake wake) {
    try {
        // The lambda is mutable so the captured sender can be moved into run. A thread that cannot
        // start throws std::system_error, which is caught below.
        return std::thread([tx = std::move(tx), open = std::move(open), wake = std::move(wake)]() mutable {
            kivrel::worker::name_this_thread("gamepad");
            run(std::move(tx), open, {}, wake);
        });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "kivrel: cannot start gamepad thread: %s\n", e.what());
        return std::nullopt;
    }
}

}  // namespace kivrel::gamepad

#pragma once
// Game controller events drained from SDL's queue by the UI thread, waited on by another thread.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace uifw {

struct GamepadEvent {
    enum class Kind { Added, Removed, ButtonDown, ButtonUp, Axis };
    Kind kind = Kind::Added;
    int32_t instance = -1;            // stable while the pad stays connected
    std::array<uint8_t, 16> guid{};   // SDL's joystick GUID
    std::string name;
    int button = -1;                  // SDL_GameControllerButton
    int axis = -1;                    // SDL_GameControllerAxis
    int16_t value = 0;
};

class GamepadSink {
public:
    void push(GamepadEvent e) {
        {
            std::lock_guard l(m_);
            if (closed_) return;
            q_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    // Nullopt on timeout or once closed and drained.
    std::optional<GamepadEvent> wait(std::chrono::nanoseconds timeout) {
        std::unique_lock l(m_);
        cv_.wait_for(l, timeout, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        auto e = std::move(q_.front());
        q_.pop_front();
        return e;
    }
    std::optional<GamepadEvent> try_next() { return wait(std::chrono::nanoseconds(0)); }
    void close() {
        {
            std::lock_guard l(m_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() const {
        std::lock_guard l(m_);
        return closed_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<GamepadEvent> q_;
    bool closed_ = false;
};

}  // namespace uifw

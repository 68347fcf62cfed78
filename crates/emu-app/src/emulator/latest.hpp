#pragma once
// What the emulation thread leaves for the UI: the newest screens, the script's drawings
// and the debugger snapshot. An event announces new data; at most one frame event and
// one snapshot event are in flight, because the UI clears the flag before it looks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "debugger/debugger.hpp"
#include "emu_core/video.hpp"
#include "scripting/scripting.hpp"

namespace kivrel::emulator {

class Latest {
public:
    using Instant = std::chrono::steady_clock::time_point;

    struct Frames {
        uint64_t count = 0;  // frames published so far
        std::vector<emu_core::video::Frame> screens;
    };
    struct Taken {
        uint64_t count = 0;  // the count the UI took last
        std::optional<Instant> at;
    };

    // UI: when a frame was published since the last take, swaps its screens into `into`
    // (whose old buffers go back for reuse) and answers the frame's count.
    std::optional<uint64_t> take_frame(std::vector<emu_core::video::Frame>& into,
                                       Instant now = std::chrono::steady_clock::now());
    // Debugger window: the newest snapshot (none while the window is closed).
    std::shared_ptr<const debugger::Snapshot> take_snapshot();
    // The running script's drawings.
    std::shared_ptr<const scripting::Drawings> drawings() const;
    // Frames run so far, each rewind step counting as one.
    uint64_t frames_run() const { return run_.load(std::memory_order_relaxed); }

    // The emulation thread's side.
    std::mutex frames_lock;
    Frames frames;
    mutable std::mutex drawings_lock;
    std::shared_ptr<const scripting::Drawings> drawings_list = std::make_shared<const scripting::Drawings>();
    std::mutex snapshot_lock;
    std::shared_ptr<const debugger::Snapshot> snapshot;
    mutable std::mutex taken_lock;
    Taken taken;
    std::atomic<uint64_t> run_{0};
    std::atomic<bool> frame_pending{false};
    std::atomic<bool> snapshot_pending{false};

    Taken last_taken() const {
        std::lock_guard l(taken_lock);
        return taken;
    }
};

}  // namespace kivrel::emulator

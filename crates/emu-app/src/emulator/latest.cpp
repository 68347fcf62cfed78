/*
 * The UI's side of Latest: each take clears its pending flag first, so a publish that lands
 * afterwards raises a fresh event, and only then reads under the matching lock.
 */
#include "emulator/latest.hpp"

namespace kivrel::emulator {

std::optional<uint64_t> Latest::take_frame(std::vector<emu_core::video::Frame>& into, Instant now) {
    frame_pending.store(false);
    std::lock_guard l(frames_lock);
    std::lock_guard t(taken_lock);
    // Equal counts mean nothing new since the last take; `into` is left untouched and none is
    // returned.
    if (frames.count == taken.count) return std::nullopt;
    // A swap, not a copy: the UI's previous buffers go to the emulation side to be reused for the
    // next frame.
    into.swap(frames.screens);
    taken.count = frames.count;
    taken.at = now;
    return frames.count;
}

// Returns a shared copy of the pointer, so the snapshot stays alive for the caller even if a newer
// one replaces it.
std::shared_ptr<const debugger::Snapshot> Latest::take_snapshot() {
    snapshot_pending.store(false);
    std::lock_guard l(snapshot_lock);
    return snapshot;
}

std::shared_ptr<const scripting::Drawings> Latest::drawings() const {
    std::lock_guard l(drawings_lock);
    return drawings_list;
}

}  // namespace kivrel::emulator

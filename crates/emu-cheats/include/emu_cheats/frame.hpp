#pragma once
// Running cheats against a core after every frame.

#include <cstdint>
#include <span>
#include <vector>

#include "emu_cheats/cheats.hpp"
#include "emu_core/core.hpp"

namespace emu_cheats {

// Bytes a cheat's slides may write per frame, and values per slide.
inline constexpr uint64_t kSlideBudget = 0x400000;
inline constexpr uint64_t kSlideItems = 0x40000;
// Bytes an Action Replay DS cheat's copies may write per frame, and codes it may run.
inline constexpr uint64_t kCopyBudget = 0x400000;
inline constexpr uint64_t kArdsSteps = 0x100000;

// The cheat lists of the session's consoles.
class FrameCheats {
public:
    // Replaces a console's list and hands the core its ROM patches (an empty list removes them).
    // A console the core does not have is ignored.
    void set(emu_core::Core& core, uint32_t console, std::vector<Cheat> cheats);
    // Runs the enabled cheats of consoles 0 .. consoles - 1 once, in list order.
    void apply(emu_core::Core& core, uint32_t consoles);

    std::span<const Cheat> cheats(uint32_t console) const;
    bool empty() const;

private:
    std::vector<std::vector<Cheat>> lists_;
};

// One run of one cheat's operations or Action Replay DS codes against a console.
void run_ops(emu_core::Core& core, uint32_t console, std::span<const ops::Op> ops);
void run_action_replay(emu_core::Core& core, uint32_t console, std::span<const ArdsPair> pairs);

}  // namespace emu_cheats

#pragma once
// The slice loop, generic over the stepper: the plain one and the debugger's checks each
// instantiate it (the debugger's stepper in its own source file).

#include <algorithm>

#include "emu_nds/bus.hpp"
#include "emu_nds/machine.hpp"

namespace emu_nds::machine {

// The bus a processor steps on: the stepper's wrapper when it has one (the debugger's watches
// data accesses), else the bus itself.
template <class S, class B>
decltype(auto) stepping_bus(S& stepper, B& bus, int cpu) {
    if constexpr (requires { stepper.wrap(bus, cpu); }) return stepper.wrap(bus, cpu);
    else return (bus);
}

// The end of the 64-cycle slice from `start` that bus cycle `at` falls in (the first when `at`
// lies before `start`).
inline uint64_t next_slice_end(uint64_t start, uint64_t at) {
    return start + (at < start ? 64 : ((at - start) / 64 + 1) * 64);
}

// A quiet run of the ARM9 lasts up to a clock limit or a mapped access or CP15 write (both clear
// `fast_step`, and neither is served from a page). The clock is the one the ARM9's bus charges.
struct QuietRun {
    hardware::SideState* s;
    uint64_t limit;
    uint64_t& clock() const { return s->clock; }
    uint64_t time_limit() const { return limit; }
    bool in_time() const { return s->clock < limit; }
    bool operator()() const { return in_time() && s->fast_step; }
};

// A quiet run in a long turn goes on over the turn's slice edges, keeping the slice of the next
// instruction as `track_turn` would.
struct TurnRun {
    hardware::SideState* s;
    hardware::Hardware::LongTurn* t;
    uint64_t limit;
    uint64_t end;
    uint64_t& clock() const { return s->clock; }
    uint64_t time_limit() const { return limit; }
    bool in_time() {
        if (s->clock >= limit) [[unlikely]] {
            if (!t->active || s->clock >= 2 * end) return false;
            const uint64_t next = next_slice_end(t->start, s->clock / 2);
            t->slice_start = next - 64;
            t->slice_end = std::min(next, end);
            limit = 2 * t->slice_end;
        }
        return true;
    }
    bool operator()() { return in_time() && s->fast_step; }
};

template <class S>
std::pair<bool, bool> Machine::run_slice_with(S& stepper, uint64_t limit) {
    constexpr bool WATCH = !S::CHECKS;
    bool watch = WATCH && skip_polling;
    uint64_t start = hw.scheduler.now();
    const bool resumed = pending_end.has_value();
    uint64_t end = resumed ? *pending_end : slice_end(start, limit);
    pending_end.reset();
    forget_moved_arm9_pages();
    if (watch && slice_repeats && end == start + 64) {
        // Slices of 64 cycles up to the next event would each repeat the last one; the one that
        // crosses the caller's limit still ends where it would.
        end = std::min(hw.scheduler.earliest().value_or(UINT64_MAX), whole_slices_past(start, limit));
    }
    slice_repeats = false;
    hw.arm9.fast_step = false;
    hw.arm7.fast_step = false;
    bus::Arm9Bus b9(hw);
    bus::Arm7Bus b7(hw);
    auto&& w9 = stepping_bus(stepper, b9, 0);
    auto&& w7 = stepping_bus(stepper, b7, 1);

    LoopWatch& lw9 = loop_watch[0];
    LoopWatch& lw7 = loop_watch[1];
    lw9.new_turn();
    lw7.new_turn();

    hardware::SideState& s9 = hw.arm9;
    // A long turn while the ARM7 sleeps: the slices up to the next event (or the caller's limit)
    // would each see the ARM9 alone at work.
    hardware::Hardware::LongTurn& turn = hw.long_turn;
    bool long_turn = false;
    if (watch && !resumed && end == start + 64 && arm7_sleeps_through()) {
        const uint64_t far = std::min(hw.scheduler.earliest().value_or(UINT64_MAX), whole_slices_past(start, limit));
        if (far > end) {
            turn.active = true;
            turn.start = turn.slice_start = start;
            turn.slice_end = end;
            ++turn.begun;
            long_turn = true;
            end = far;
        }
    }
    // After a step: a turn an access settled ends with the slice it settled into.
    auto settled_turn = [&] {
        if (long_turn && !turn.active) {
            long_turn = false;
            end = turn.slice_end;
        }
    };
    // Before a step: the 64-cycle slice the next instruction falls in, the first whose end lies
    // past the ARM9's clock; the last one ends with the turn.
    auto track_turn = [&] {
        if (!turn.active) return;
        const uint64_t next = next_slice_end(turn.start, s9.clock / 2);
        turn.slice_start = next - 64;
        turn.slice_end = std::min(next, end);
    };
    while (s9.clock < 2 * end) {
        track_turn();
        if (s9.fast_step && !arm9.model.waiting_for_interrupt && arm9.registers[15] < 0xFFFF0000u) [[likely]] {
            if constexpr (!S::CHECKS) {
                const uint64_t limit9 = 2 * (turn.active ? turn.slice_end : end);
                // A quiet run stops only at the limit or at a mapped access or CP15 write (both
                // clear `fast_step`): the BIOS area is reached through a mapped fetch unless the
                // instruction TCM covers it.
                if (!arm9.irq_line && !itcm_covers_bios() &&
                    emu_arm::HearsCoprocessorWrites<std::remove_reference_t<decltype(w9)>>) {
                    if (turn.active) arm9.run_quiet_while(w9, TurnRun{&s9, &turn, limit9, end});
                    else arm9.run_quiet_while(w9, QuietRun{&s9, limit9});
                } else {
                    arm9.run_while(w9, [&] {
                        return s9.clock < limit9 && s9.fast_step && !arm9.model.waiting_for_interrupt &&
                               arm9.registers[15] < 0xFFFF0000u;
                    });
                }
                settled_turn();
                continue;
            }
            arm9.step(w9);
            if constexpr (S::CHECKS) {
                if (stepper.after_step(*this, 0)) {
                    pending_end = end;
                    return {false, true};
                }
            }
            continue;
        }
        s9.fast_step = false;
        if (s9.dma.any_pending()) {
            if (turn.active) {
                hw.settle_long_turn();
                settled_turn();
            }
            lw9.drop();
            for (unsigned n = 0; n < 4; ++n)
                if (s9.dma.channels[n].pending) {
                    hw.run_dma_channel(0, n);
                    break;
                }
            continue;
        }
        if (s9.halted || arm9.model.waiting_for_interrupt) {
            lw9.drop();
            if ((s9.ie & s9.if_) == 0) {
                s9.clock = std::max(s9.clock, 2 * end);
                continue;
            }
            s9.halted = false;
            arm9.model.waiting_for_interrupt = false;
        }
        const bool swi = hle_bios && arm9.registers[15] == 0xFFFF0010u && (arm9.cpsr & 0x3F) == 0x13;
        const bool callback = !swi && hle_bios && arm9.pc() == ARM9_CALLBACK_RETURN && !suspended[0].empty();
        if ((swi || callback) && turn.active) {
            // The native BIOS reaches the hardware directly.
            hw.settle_long_turn();
            settled_turn();
        }
        if (swi) {
            lw9.drop();
            serve_swi(0);
        } else if (callback) {
            lw9.drop();
            resume_callback(0);
        } else {
            arm9.irq_line = s9.ime && (s9.ie & s9.if_);
            if (watch) {
                if (arm9.registers[15] < 0xFFFF0000u) {
                    s9.clock = lw9.before_step(arm9, s9.clock, 2 * end, hw.effects[0]);
                } else {
                    lw9.drop();
                }
            }
            s9.fast_step = !lw9.watching();
            hw.effects_watched[0] = lw9.watching();
            track_turn();
            arm9.step(w9);
            settled_turn();
        }
        if constexpr (S::CHECKS) {
            if (stepper.after_step(*this, 0)) {
                pending_end = end;
                return {false, true};
            }
        }
    }

    // A turn the ARM9 ran through (or slept through) unsettled: the ARM7 sleeps to its end.
    turn.active = false;

    // The ARM9 may have moved the shared work RAM.
    forget_moved_arm7_pages();
    hardware::SideState& s7 = hw.arm7;
    while (s7.clock < end) {
        if (s7.fast_step && arm7.registers[15] >= 0x4000) [[likely]] {
            if constexpr (!S::CHECKS) {
                // The BIOS area is reached only through a mapped fetch, which clears `fast_step`.
                if (!arm7.irq_line) arm7.run_quiet_while(w7, [s = &s7, end] { return s->clock < end && s->fast_step; });
                else arm7.run_while(w7, [&] { return s7.clock < end && s7.fast_step && arm7.registers[15] >= 0x4000; });
                continue;
            }
            arm7.step(w7);
            if constexpr (S::CHECKS) {
                if (stepper.after_step(*this, 1)) {
                    pending_end = end;
                    return {false, true};
                }
            }
            continue;
        }
        s7.fast_step = false;
        if (s7.dma.any_pending()) {
            lw7.drop();
            for (unsigned n = 0; n < 4; ++n)
                if (s7.dma.channels[n].pending) {
                    hw.run_dma_channel(1, n);
                    break;
                }
            continue;
        }
        if (s7.halted) {
            lw7.drop();
            if ((s7.ie & s7.if_) == 0) {
                s7.clock = std::max(s7.clock, end);
                continue;
            }
            s7.halted = false;
        }
        if (hle_bios && arm7.registers[15] == 0x10 && (arm7.cpsr & 0x3F) == 0x13) {
            lw7.drop();
            serve_swi(1);
        } else if (hle_bios && arm7.pc() == ARM7_CALLBACK_RETURN && !suspended[1].empty()) {
            lw7.drop();
            resume_callback(1);
        } else {
            arm7.irq_line = s7.ime && (s7.ie & s7.if_);
            if (watch) {
                if (arm7.registers[15] >= 0x4000) {
                    s7.clock = lw7.before_step(arm7, s7.clock, end, hw.effects[1]);
                } else {
                    lw7.drop();
                }
            }
            s7.fast_step = !lw7.watching();
            hw.effects_watched[1] = lw7.watching();
            arm7.step(w7);
        }
        if constexpr (S::CHECKS) {
            if (stepper.after_step(*this, 1)) {
                pending_end = end;
                return {false, true};
            }
        }
    }

    hw.scheduler.set_now(end);
    size_t queued = hw.gpu3d.queued();
    bool geometry_idle = true;
    if (hw.geometry_wants_irq()) {
        geometry_idle = hw.arm9.if_ & hardware::irq::GEOMETRY_FIFO;
        hw.raise(0, hardware::irq::GEOMETRY_FIFO);
    }
    // Only a channel waiting for the geometry FIFO takes the trigger.
    if (queued <= 131 && hw.arm9.dma.waiting_for()) {
        geometry_idle = false;
        hw.arm9.dma.trigger(dma::timing::GEOMETRY);
    }

    bool frame_done = false;
    size_t handled = dispatch_events(frame_done);
    if (watch && handled == 0 && geometry_idle) {
        auto settled = [](const hardware::SideState& s, bool asleep, const LoopWatch& lw) {
            if (s.dma.any_pending()) return false;
            return asleep ? (s.ie & s.if_) == 0 : lw.looping();
        };
        slice_repeats = settled(s9, arm9_halted(), lw9) && settled(s7, s7.halted, lw7);
    }
    return {frame_done, false};
}

}  // namespace emu_nds::machine

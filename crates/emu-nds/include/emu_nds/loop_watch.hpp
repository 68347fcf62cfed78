#pragma once
// Spotting a processor that goes round a polling loop within its turn of a slice.
//
// While one processor takes its turn nothing else in the machine moves: the other processor,
// the DMA units and the events all wait for the turn to end. A stretch of instructions that
// reads only memory and plain registers, stores nothing that changes anything, and comes back
// to where it began with every register, the pipeline and the status as they were will
// therefore do exactly the same again, at the same cost, until the turn ends. The watch times one such
// round and then moves the clock over as many whole rounds as fit before the turn's end; the
// rest of the turn runs instruction by instruction as before.

#include <algorithm>
#include <array>
#include <cstdint>

#include "emu_arm/effects.hpp"

namespace emu_nds::machine {

class LoopWatch {
public:
    // The longest round watched, in instructions.
    static constexpr uint16_t MAX_STEPS = 20;
    // Checked-path visits let pass after a stretch that was no loop, before the next watch
    // begins: doubled after each such stretch up to the most, back to the least after a loop.
    static constexpr uint16_t LEAST_REST = 64;
    static constexpr uint16_t MOST_REST = 1024;

    // Processor cycles stepped over so far.
    uint64_t skipped() const { return skipped_; }

    // True while every instruction must come through the checked path.
    bool watching() const { return watching_; }

    // Forgets the watch: something other than a plain instruction ran.
    void drop() {
        if (watching_) fail();
    }
    // A new turn: what the last one saw no longer holds.
    void new_turn() {
        watching_ = false;
        looping_ = false;
    }
    // True when a round came back unchanged in this turn: the processor goes round that loop
    // for as long as nothing outside it changes.
    bool looping() const { return looping_; }

    // Called on the checked path just before the processor steps an instruction at a fetch
    // address inside the fast path's range; returns the clock, advanced over the whole rounds
    // that fit below `limit` when a round has just been completed.
    template <class Cpu>
    // `effects` is the side's count of accesses that change something or read moving values.
    uint64_t before_step(const Cpu& cpu, uint64_t clock, uint64_t limit, uint32_t effects) {
        if (!watching_) {
            if (rest_) {
                --rest_;
                return clock;
            }
            restarts_ = 0;
            start(cpu, clock, effects);
        } else if (cpu.registers[15] == registers_[15]) {
            if (effects == effects_ && same(cpu)) {
                uint64_t round = clock - clock_;
                if (round > 0 && clock < limit) {
                    uint64_t over = (limit - 1 - clock) / round * round;
                    clock += over;
                    skipped_ += over;
                }
                watching_ = false;
                looping_ = true;
                next_rest_ = LEAST_REST;
                return clock;
            }
            // Back at the start, but the first round began from other flags or values.
            if (++restarts_ > 2) {
                fail();
                return clock;
            }
            start(cpu, clock, effects);
        } else if (++steps_ > MAX_STEPS) {
            fail();
            return clock;
        }
        bool plain = cpu.thumb() ? emu_arm::effects::memory_only_thumb(cpu.pipeline[0], Cpu::V5)
                                 : emu_arm::effects::memory_only_arm(cpu.pipeline[0], Cpu::V5);
        if (!plain) fail();
        return clock;
    }

private:
    template <class Cpu>
    void start(const Cpu& cpu, uint64_t clock, uint32_t effects) {
        watching_ = true;
        steps_ = 0;
        registers_ = cpu.registers;
        cpsr_ = cpu.cpsr;
        pipeline_ = cpu.pipeline;
        sequential_ = cpu.sequential;
        clock_ = clock;
        effects_ = effects;
    }
    template <class Cpu>
    bool same(const Cpu& cpu) const {
        return cpu.registers == registers_ && cpu.cpsr == cpsr_ && cpu.pipeline == pipeline_ &&
               cpu.sequential == sequential_;
    }
    void fail() {
        watching_ = false;
        rest_ = next_rest_;
        next_rest_ = std::min<uint16_t>(MOST_REST, static_cast<uint16_t>(2 * next_rest_));
    }

    bool watching_ = false;
    bool looping_ = false;
    bool sequential_ = false;
    uint8_t restarts_ = 0;
    uint16_t steps_ = 0;
    uint16_t rest_ = 0;
    uint16_t next_rest_ = LEAST_REST;
    uint32_t cpsr_ = 0;
    uint32_t effects_ = 0;
    uint64_t clock_ = 0;
    uint64_t skipped_ = 0;
    std::array<uint32_t, 16> registers_{};
    std::array<uint32_t, 2> pipeline_{};
};

}  // namespace emu_nds::machine

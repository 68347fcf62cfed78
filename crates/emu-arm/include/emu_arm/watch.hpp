/*
 * Wraps a bus of type B so one processor step can be checked against debug watchpoints. Each read
 * and write goes to the wrapped bus first and is then tested: reads with the value the bus
 * returned, writes with the value supplied. A hit is stored in an optional owned by the caller,
 * and once it holds a stop, later accesses in that step are not tested. Watched keeps only
 * references, so the bus, the watchpoint list and the optional must outlive it; step_checked
 * builds one on its own stack for a single step.
 */
#pragma once
// A bus that forwards every access to the real bus and tests data accesses against the
// watchpoints of a debug run, keeping the first hit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "emu_arm/bus.hpp"
#include "emu_core/debug.hpp"

namespace emu_arm::watch {

template <Bus B>
class Watched {
public:
    Watched(B& inner, const std::vector<emu_core::debug::Watchpoint>& watchpoints,
            std::optional<emu_core::debug::DebugStop>& stop, size_t cpu)
        : inner_(inner), watchpoints_(watchpoints), stop_(stop), cpu_(cpu) {}

    uint32_t read_8(uint32_t address, uint8_t kind) {
        uint32_t v = inner_.read_8(address, kind);
        test(address, 1, v, false, kind);
        return v;
    }
    uint32_t read_16(uint32_t address, uint8_t kind) {
        uint32_t v = inner_.read_16(address, kind);
        test(address, 2, v, false, kind);
        return v;
    }
    uint32_t read_32(uint32_t address, uint8_t kind) {
        uint32_t v = inner_.read_32(address, kind);
        test(address, 4, v, false, kind);
        return v;
    }
    void write_8(uint32_t address, uint32_t value, uint8_t kind) {
        inner_.write_8(address, value, kind);
        test(address, 1, value, true, kind);
    }
    void write_16(uint32_t address, uint32_t value, uint8_t kind) {
        inner_.write_16(address, value, kind);
        test(address, 2, value, true, kind);
    }
    void write_32(uint32_t address, uint32_t value, uint8_t kind) {
        inner_.write_32(address, value, kind);
        test(address, 4, value, true, kind);
    }
    // Idle cycles are forwarded without any watchpoint test.
    void idle() { inner_.idle(); }

    // Data accesses served inside the processor (tightly coupled memories).
    void note_data(uint32_t address, uint32_t size, uint32_t value, bool write) {
        emu_arm::note_data(inner_, address, size, value, write);
        // Kind 0 has neither the CODE nor the BYPASS bit set, so these accesses are tested
        // whenever no stop is held yet.
        test(address, size, value, write, 0);
    }

    B& inner() { return inner_; }

private:
    void test(uint32_t address, uint32_t size, uint32_t value, bool write, uint8_t kind) {
        // Returning once a stop exists keeps the first hit of the step; code fetches and bypass
        // accesses never match.
        if (stop_ || (kind & (access::CODE | access::BYPASS))) return;
        // The end is computed in 64 bits so it cannot wrap: address 0xFFFFFFFE with size 4 gives
        // last 0x100000001, and both ranges are compared inclusively.
        uint64_t first = address, last = uint64_t{address} + size - 1;
        for (const auto& w : watchpoints_) {
            if (w.cpu != cpu_) continue;
            // A write matches every watch kind except Read, and a read matches every kind except
            // Write.
            bool direction = write ? w.kind != emu_core::debug::WatchKind::Read
                                   : w.kind != emu_core::debug::WatchKind::Write;
            if (!direction || w.first > last || w.last < first) continue;
            emu_core::debug::DebugStop s;
            s.cpu = cpu_;
            s.hit = emu_core::debug::DebugStop::Hit::Watch;
            s.access = {address, size, value, write};
            stop_ = s;
            return;
        }
    }

    B& inner_;
    const std::vector<emu_core::debug::Watchpoint>& watchpoints_;
    std::optional<emu_core::debug::DebugStop>& stop_;
    size_t cpu_;
};

}  // namespace emu_arm::watch

namespace emu_arm {

template <model::hooks::Hooks M>
template <Bus B>
std::optional<emu_core::debug::DebugStop> Processor<M>::step_checked(B& bus, const emu_core::debug::Stops& stops,
                                                                     size_t cpu) {
    // Starts empty, so a step with no matching access returns nullopt.
    std::optional<emu_core::debug::DebugStop> stop;
    watch::Watched<B> watched(bus, stops.watchpoints, stop, cpu);
    step(watched);
    return stop;
}

}  // namespace emu_arm

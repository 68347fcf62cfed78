#pragma once
// The debugger's side of the DS: its two processors, side-effect-free memory with the ARM9's
// tightly coupled memories in front, disassembly, the I/O listing, the pending events, the
// graphics viewer, and runs that stop at breakpoints, watchpoints and single steps.

#include <cstddef>
#include <optional>
#include <utility>

#include "emu_arm/processor.hpp"
#include "emu_arm/watch.hpp"
#include "emu_core/debug.hpp"

namespace emu_nds {
class Nds;
}
namespace emu_nds::machine {
class Machine;
}

namespace emu_nds::debug {

// The slice loop's checking stepper: after every instruction it tests the stops of one run;
// the processors' data accesses go through a watching bus.
class Checks {
public:
    static constexpr bool CHECKS = true;

    // `base` is the CPU index of this console's ARM9 (0 alone, 2 for a linked pair's console 1).
    Checks(size_t base, const emu_core::debug::Stops& stops) : base(base), stops(stops) {}

    bool after_step(machine::Machine& machine, int cpu);
    template <class B>
    emu_arm::watch::Watched<B> wrap(B& bus, int cpu) {
        return emu_arm::watch::Watched<B>(bus, stops.watchpoints, stop, base + static_cast<size_t>(cpu));
    }

    size_t base;
    const emu_core::debug::Stops& stops;
    std::optional<emu_core::debug::DebugStop> stop;
};

// One slice under the checks: (frame complete, stopped).
std::pair<bool, bool> run_checked_slice(machine::Machine& machine, Checks& checks, uint64_t limit);

// The DS's answers to the debugger interface. CPU 0 is the ARM9, any other index the ARM7.
class Inspector final : public emu_core::debug::Debugger {
public:
    explicit Inspector(Nds& nds) : nds_(nds) {}

    std::vector<std::pair<std::string, uint32_t>> cpus() const override;
    std::vector<emu_core::debug::Register> registers(size_t cpu) const override;
    std::string status(size_t cpu) const override;
    uint32_t pc(size_t cpu) const override;
    std::optional<uint8_t> read(size_t cpu, uint32_t address) const override;
    bool write(size_t cpu, uint32_t address, uint8_t value) override;
    emu_core::debug::Instruction disassemble(size_t cpu, uint32_t address) const override;
    std::vector<emu_core::debug::IoRegister> io_registers(size_t cpu) const override;
    std::vector<emu_core::debug::ScheduledEvent> events(size_t cpu) const override;
    std::optional<emu_core::debug::Graphics> graphics(size_t cpu,
                                                      const emu_core::debug::GraphicsRequest& request) const override;
    emu_core::debug::RunResult run_until(std::span<const emu_core::PlayerInput> inputs,
                                         emu_core::core::Samples& audio,
                                         const emu_core::debug::Stops& stops) override;

private:
    Nds& nds_;
};

}  // namespace emu_nds::debug

#pragma once
#include <cstdint>
#include <span>

#include "emu_core/core.hpp"
#include "emu_core/debug.hpp"

namespace emu_core::pair {

enum class PairKind : uint8_t { Gb, Gba, Nds };

// Two linked consoles of one kind. Implementations also implement Core; the shared
// Debugger below routes each CPU index to one console.
class Pair {
public:
    virtual ~Pair() = default;
    virtual PairKind pair_kind() const = 0;
    // Console 0 or 1 (each implements Core and hands out its own Debugger).
    virtual Core& console(uint32_t index) = 0;
    virtual const Core& console(uint32_t index) const = 0;
    virtual debug::RunResult run_pair_until(std::span<const PlayerInput> inputs, core::Samples& audio,
                                            const debug::Stops& stops) = 0;
};

// The one Debugger of every Pair.
class PairDebugger : public debug::Debugger {
public:
    explicit PairDebugger(Pair& pair) : pair_(pair) {}
    std::vector<std::pair<std::string, uint32_t>> cpus() const override;
    std::vector<debug::Register> registers(size_t cpu) const override;
    std::string status(size_t cpu) const override;
    uint32_t pc(size_t cpu) const override;
    std::optional<uint8_t> read(size_t cpu, uint32_t address) const override;
    bool write(size_t cpu, uint32_t address, uint8_t value) override;
    debug::Instruction disassemble(size_t cpu, uint32_t address) const override;
    std::vector<debug::IoRegister> io_registers(size_t cpu) const override;
    std::vector<debug::ScheduledEvent> events(size_t cpu) const override;
    std::optional<debug::Graphics> graphics(size_t cpu, const debug::GraphicsRequest& request) const override;
    debug::RunResult run_until(std::span<const PlayerInput> inputs, core::Samples& audio,
                               const debug::Stops& stops) override;

    // (console, CPU within it) for a pair-wide CPU index.
    std::pair<uint32_t, size_t> route(size_t cpu) const;

private:
    // The console's own debugger, or null when it has none.
    debug::Debugger* console_debugger(uint32_t console) const;
    Pair& pair_;
};

// Appends the per-channel averages of two stereo lists to out: as many as the longer list when
// `longest`, else the shorter; a sample missing from one list counts as 0.
void mix(std::span<const core::Sample> a, std::span<const core::Sample> b, bool longest, core::Samples& out);

}  // namespace emu_core::pair

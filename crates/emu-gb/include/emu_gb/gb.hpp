#pragma once
// The Game Boy and Game Boy Color as one emulation core.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/debug.hpp"
#include "emu_core/media.hpp"
#include "emu_core/result.hpp"

namespace emu_gb {

struct Machine;

// The result of one checked processor step.
struct StepOutcome {
    std::optional<emu_core::debug::DebugStop> stop;
    bool picture = false;
};

class Gb final : public emu_core::core::Core, public emu_core::debug::Debugger, public emu_core::core::SerialLog {
public:
    static emu_core::Result<std::unique_ptr<Gb>, emu_core::LoadError> create(const emu_core::Media& media);
    ~Gb() override;

    // Core
    emu_core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override { return {frame_}; }
    void reset() override;
    void save_state(std::vector<uint8_t>& out) const override;
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> payload) override;
    std::optional<uint64_t> backup_generation(uint32_t player) const override;
    void save_backup(uint32_t player, std::vector<uint8_t>& out) const override;
    std::optional<uint8_t> peek(uint32_t player, uint32_t address) const override;
    bool poke(uint32_t player, uint32_t address, uint8_t value) override;
    bool poke_bank(uint32_t player, uint8_t bank, uint32_t address, uint8_t value) override;
    void set_rom_patches(uint32_t player, std::vector<emu_core::RomPatch> patches) override;
    std::optional<std::span<const uint8_t>> memory(uint32_t selector) const override;
    emu_core::debug::Debugger* debugger() override { return this; }

    // Debugger
    std::vector<std::pair<std::string, uint32_t>> cpus() const override;
    std::vector<emu_core::debug::Register> registers(size_t cpu) const override;
    std::string status(size_t cpu) const override;
    uint32_t pc(size_t cpu) const override;
    std::optional<uint8_t> read(size_t cpu, uint32_t address) const override;
    bool write(size_t cpu, uint32_t address, uint8_t value) override;
    emu_core::debug::Instruction disassemble(size_t cpu, uint32_t address) const override;
    std::vector<emu_core::debug::IoRegister> io_registers(size_t cpu) const override;
    std::optional<emu_core::debug::Graphics> graphics(size_t cpu,
                                                      const emu_core::debug::GraphicsRequest& request) const override;
    emu_core::debug::RunResult run_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                         const emu_core::debug::Stops& stops) override;

    // SerialLog: the bytes the game sent with the internal clock.
    std::span<const uint8_t> serial_log() const override;

    // The machine itself (for the linked pair and tests).
    Machine& machine() { return *machine_; }
    const Machine& machine() const { return *machine_; }

    // One processor step; copies a finished picture into the frame. Answers whether it did.
    bool step();
    // Steps until the bus cycle count reaches `end`, copying pictures as they are presented.
    void run_to(uint64_t end);
    // One processor step with the debugger's watchpoints, breakpoints and single step for `cpu`.
    StepOutcome step_checked(size_t cpu, const emu_core::debug::Stops& stops);
    // Latches one frame's buttons (a, b, select, start, right, left, up, down).
    void latch_input(uint8_t buttons);
    // Checks a decoded machine as a state load does; answers the refusal text.
    std::optional<std::string> check_state(const Machine& decoded) const;
    // Replaces the machine with a decoded one that passed check_state.
    void install(std::unique_ptr<Machine> decoded);
    uint64_t cycles() const;
    void drain_samples(emu_core::core::Samples& out);

private:
    Gb() = default;
    // Copies a finished picture into the frame; answers whether there was one.
    bool take_picture();

    std::unique_ptr<Machine> machine_;
    emu_core::video::Frame frame_{160, 144};
    std::optional<uint64_t> frame_start_;
    uint8_t dmg_colors_ = 0;
    uint8_t dmg_combo_ = 0;
};

}  // namespace emu_gb

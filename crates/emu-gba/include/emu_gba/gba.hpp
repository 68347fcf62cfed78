#pragma once
// The Game Boy Advance as one emulation core, running on its high-level BIOS unless a BIOS
// dump is supplied.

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

namespace emu_gba {

struct Machine;  // the processor and the bus: everything a save state carries

class Gba final : public emu_core::core::Core, public emu_core::debug::Debugger {
public:
    static constexpr uint32_t CYCLES_PER_FRAME = 280896;
    static constexpr uint16_t STATE_VERSION = 12;

    static emu_core::Result<std::unique_ptr<Gba>, emu_core::LoadError> create(const emu_core::Media& media);
    ~Gba() override;
    Gba(Gba&&) noexcept;
    Gba& operator=(Gba&&) noexcept;

    // One machine step: an instruction, a halted wait or a high-level BIOS call.
    void step();
    // One step with the debugger's watchpoints, breakpoints and single step.
    std::optional<emu_core::debug::DebugStop> step_checked(size_t cpu, const emu_core::debug::Stops& stops);
    void power_on();

    // ---------------------------------------------------------------- Core
    emu_core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override { return {frame_}; }
    void reset() override;
    void save_state(std::vector<uint8_t>& out) const override;
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> payload) override;
    std::optional<uint64_t> backup_generation(uint32_t index) const override;
    void save_backup(uint32_t index, std::vector<uint8_t>& out) const override;
    std::optional<uint8_t> peek(uint32_t player, uint32_t address) const override;
    bool poke(uint32_t player, uint32_t address, uint8_t value) override;
    bool poke_io_16(uint32_t player, uint32_t address, uint16_t value) override;
    void set_rom_patches(uint32_t player, std::vector<emu_core::RomPatch> patches) override;
    std::optional<std::span<const uint8_t>> memory(uint32_t selector) const override;
    emu_core::debug::Debugger* debugger() override { return this; }

    // ---------------------------------------------------------------- Debugger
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
    emu_core::debug::RunResult run_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                         const emu_core::debug::Stops& stops) override;

    // ---------------------------------------------------------------- for the linked pair and tests
    Machine& machine() { return *machine_; }
    const Machine& machine() const { return *machine_; }
    uint64_t cycles() const;
    uint64_t frames_presented() const { return frames_presented_; }
    bool hle_bios() const { return hle_bios_; }
    const emu_core::video::Frame& frame() const { return frame_; }
    // Sets KEYINPUT from a player's buttons and tests the keypad interrupt.
    void set_keys(const emu_core::PlayerInput* input);
    // Installs a decoded machine, taking this console's ROM, BIOS and patches.
    void install(std::unique_ptr<Machine> machine);
    // Copies the loaded picture into the frame.
    void refresh_frame();

private:
    Gba();
    bool present_if_ready();
    // Skips whole iterations of a branch to itself that would end before `limit` and before the
    // next event, once two iterations in a row began with the bus in the same state.
    void skip_idle_loop(uint64_t limit);

    std::unique_ptr<Machine> machine_;
    emu_core::video::Frame frame_{240, 160};
    uint64_t frames_presented_ = 0;
    bool hle_bios_ = true;
};

}  // namespace emu_gba

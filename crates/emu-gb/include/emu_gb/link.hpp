/*
 * Declares a core that owns two Game Boy consoles and offers them to the frontend both as one
 * core, through the Core interface, and as a pair whose halves can be reached one at a time,
 * through the Pair interface. Running a frame, states and backups are declared here and defined
 * elsewhere. The per-player calls take a player number that picks the console they act on.
 */
#pragma once
// Two Game Boys joined by a link cable, run in lockstep as one core.

#include <array>
#include <memory>
#include <span>

#include "emu_core/core.hpp"
#include "emu_core/pair.hpp"
#include "emu_gb/gb.hpp"

namespace emu_gb::link {

class Linked final : public emu_core::core::Core, public emu_core::pair::Pair {
public:
    static emu_core::Result<std::unique_ptr<Linked>, emu_core::LoadError> create(std::span<const emu_core::Media> media);
    ~Linked() override;

    emu_core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    // Returns copies of both consoles' latest pictures, the first console's first.
    std::vector<emu_core::video::Frame> screens() const override { return {frames_[0], frames_[1]}; }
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
    emu_core::debug::Debugger* debugger() override;

    emu_core::pair::PairKind pair_kind() const override { return emu_core::pair::PairKind::Gb; }
    // Any nonzero index selects the second console, so an index can never reach past the two-entry
    // array.
    emu_core::core::Core& console(uint32_t index) override { return *consoles_[index ? 1 : 0]; }
    const emu_core::core::Core& console(uint32_t index) const override { return *consoles_[index ? 1 : 0]; }
    emu_core::debug::RunResult run_pair_until(std::span<const emu_core::PlayerInput> inputs,
                                              emu_core::core::Samples& audio,
                                              const emu_core::debug::Stops& stops) override;

    // Uses the same index rule as console, but returns the concrete Gb rather than the Core
    // interface.
    Gb& gb(uint32_t index) { return *consoles_[index ? 1 : 0]; }

private:
    // The constructor is private, so outside code gets instances through create, which can return
    // a LoadError instead.
    Linked() = default;
    // Runs to the frame's end or a stop; `stops` null for a plain frame.
    emu_core::debug::RunResult run(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                   const emu_core::debug::Stops* stops);
    void exchange();

    std::array<std::unique_ptr<Gb>, 2> consoles_;
    // Both pictures start at 160 by 144, one per console.
    std::array<emu_core::video::Frame, 2> frames_{emu_core::video::Frame(160, 144), emu_core::video::Frame(160, 144)};
    bool stop_pending_ = false;
    uint64_t frame_end_ = 0;
    uint64_t slice_end_ = 0;
    int resume_console_ = 0;
    std::unique_ptr<emu_core::debug::Debugger> debugger_;
};

}  // namespace emu_gb::link

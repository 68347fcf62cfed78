/*
 * Declares a core made of two owned Gba consoles that presents itself both as one Core, whose
 * screens() returns two 240x160 frames, and as a Pair of kind Gba whose console(i) exposes either
 * machine. Construction goes only through create, which takes a span of media, because the
 * constructor is private. The debugger it hands out is a PairDebugger built over the pair itself,
 * not either console's own debugger. The per-frame and per-slice end marks and the pending-stop
 * flag are state kept between calls to the private run.
 */
#pragma once
// Two Game Boy Advance consoles joined by a link cable, run in lockstep slices.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "emu_core/core.hpp"
#include "emu_core/pair.hpp"
#include "emu_gba/gba.hpp"

namespace emu_gba::link {

class Linked final : public emu_core::core::Core, public emu_core::pair::Pair {
public:
    static constexpr uint64_t SLICE = 128;

    static emu_core::Result<std::unique_ptr<Linked>, emu_core::LoadError> create(std::span<const emu_core::Media> media);

    // ---------------------------------------------------------------- Core
    emu_core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override { return {screens_[0], screens_[1]}; }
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
    emu_core::debug::Debugger* debugger() override { return &debugger_; }

    // ---------------------------------------------------------------- Pair
    emu_core::pair::PairKind pair_kind() const override { return emu_core::pair::PairKind::Gba; }
    // Only the lowest bit of the index is used, so any even index selects the first console and
    // any odd index the second; no index is out of range.
    emu_core::core::Core& console(uint32_t index) override { return *consoles_[index & 1]; }
    const emu_core::core::Core& console(uint32_t index) const override { return *consoles_[index & 1]; }
    emu_core::debug::RunResult run_pair_until(std::span<const emu_core::PlayerInput> inputs,
                                              emu_core::core::Samples& audio,
                                              const emu_core::debug::Stops& stops) override;

    Gba& gba(uint32_t index) { return *consoles_[index & 1]; }

private:
    // The pair debugger is constructed with a reference to this object; it is the last member
    // declared, so it is also initialised last.
    Linked() : debugger_(*this) {}
    void link_fields();
    void exchange();
    void deliver(int from);
    emu_core::debug::RunResult run(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                   const emu_core::debug::Stops* stops);

    // Index 0 is the first console and index 1 the second, matching the masking in console and
    // gba.
    std::array<std::unique_ptr<Gba>, 2> consoles_;
    std::array<emu_core::video::Frame, 2> screens_{emu_core::video::Frame(240, 160), emu_core::video::Frame(240, 160)};
    bool stop_pending_ = false;
    uint64_t frame_end_ = 0;
    uint64_t slice_end_ = 0;
    emu_core::pair::PairDebugger debugger_;
};

}  // namespace emu_gba::link

// The DS core's save states: the machine's payload out, and a decoded, checked machine in place
// of the running one with what a state does not hold carried over.
#include "emu_nds/bios.hpp"
#include "emu_nds/machine.hpp"
#include "emu_nds/nds.hpp"
#include "emu_nds/state.hpp"

namespace emu_nds {

using emu_core::core::StateError;

void Nds::save_state(std::vector<uint8_t>& out) const {
    emu_core::payload::Append append(out);
    state::save(*machine_, append);
}

emu_core::Result<void, std::string> Nds::try_save_state(std::vector<uint8_t>& out) {
    save_state(out);
    return emu_core::ok;
}

emu_core::Result<void, StateError> Nds::check_state(const machine::Machine& loaded, bool gba_cartridge,
                                                    bool bios_dumps) {
    if (auto failure = state::check(loaded, gba_cartridge, bios_dumps)) return emu_core::err(StateError::malformed(*failure));
    return emu_core::ok;
}

emu_core::Result<void, StateError> Nds::load_state(std::span<const uint8_t> payload) {
    emu_core::payload::Reader in(payload);
    std::unique_ptr<machine::Machine> loaded = state::load(in);
    if (!loaded || !in.finish()) return emu_core::err(StateError::malformed(state::NOT_A_STATE));
    auto checked = check_state(*loaded, machine_->hw.gba_slot.present(), bios_.dumps.has_value());
    if (!checked.ok()) return checked;
    install(std::move(loaded));
    return emu_core::ok;
}

void Nds::install(std::unique_ptr<machine::Machine> loaded) {
    hardware::Hardware& from = machine_->hw;
    hardware::Hardware& into = loaded->hw;

    // The images a state does not hold.
    if (loaded->hle_bios == machine_->hle_bios) {
        into.arm9_bios = std::move(from.arm9_bios);
        into.arm7_bios = std::move(from.arm7_bios);
    } else {
        const auto& images = loaded->hle_bios ? bios_.hle : *bios_.dumps;
        into.arm9_bios = images.first;
        into.arm7_bios = images.second;
        into.arm9_bios.resize(hardware::ARM9_BIOS_SIZE, 0);
        into.arm7_bios.resize(hardware::ARM7_BIOS_SIZE, 0);
    }
    // The session sees a changed battery save and writes the loaded contents, even when they
    // equal the running ones; the loaded counters stay as saved, so a new save gives the same bytes.
    into.cart.rom = std::move(from.cart.rom);
    generation_shift_[0] = from.cart.generation + generation_shift_[0] + 1 - into.cart.generation;
    if (into.gba_slot.cartridge && from.gba_slot.cartridge) {
        auto& cartridge = *into.gba_slot.cartridge;
        cartridge.rom = std::move(from.gba_slot.cartridge->rom);
        generation_shift_[1] = from.gba_slot.cartridge->generation + generation_shift_[1] + 1 - cartridge.generation;
    }
    // The player's input of the running frame.
    into.spi.mic_loudness = from.spi.mic_loudness;

    // The renderer's workers and scale belong to the core, not the machine: the loaded machine
    // keeps them and draws its own front list at once; its scaled screens start as its saved
    // pictures enlarged.
    into.gpu3d.adopt_renderer(from.gpu3d);
    machine_ = std::move(loaded);
    apply_render_scale();
    machine_->hw.gpu3d.render_frame(machine_->hw.vram);
    present();
}

}  // namespace emu_nds

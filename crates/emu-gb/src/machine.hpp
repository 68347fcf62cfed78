#pragma once
// Everything a save state carries: the processor and the bus.

#include <cstdint>
#include <memory>
#include <vector>

#include "bus.hpp"
#include "cpu.hpp"

namespace emu_gb {

struct Machine {
    cpu::Cpu cpu;
    bus::Bus bus;

    static std::unique_ptr<Machine> power_on(Model model, uint8_t dmg_colors, uint8_t dmg_combo,
                                             cartridge::Cartridge cartridge,
                                             std::shared_ptr<const std::vector<uint8_t>> boot_rom);
    void step() { cpu.step(bus); }

    void save(emu_core::payload::Append& out) const;
    // Decodes one machine record; failure is left in the reader.
    static std::unique_ptr<Machine> load(emu_core::payload::Reader& in);
};

}  // namespace emu_gb

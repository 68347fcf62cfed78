#pragma once
// The whole machine a save state carries: the processor and the bus.

#include "bus.hpp"
#include "emu_arm/processor.hpp"
#include "emu_core/debug.hpp"

namespace emu_gba {

using Cpu = emu_arm::Processor<emu_arm::model::Arm7tdmi>;

struct Machine {
    Cpu cpu;
    bus::Bus bus;

    void save(emu_core::payload::Append& out) const;
};

namespace graphics {
// The debugger's pictures of video memory: tiles, one background, the sprites or the palettes.
emu_core::debug::Graphics draw(const ppu::Ppu& ppu, const emu_core::debug::GraphicsRequest& request);
}  // namespace graphics

namespace bios {
// Carries out the software interrupt the processor is about to take.
void call(Cpu& cpu, bus::Bus& bus);
// The built-in stub BIOS image.
std::vector<uint8_t> stub_image();
struct ArcTan {
    uint32_t result, r1, r3, cycles;
};
ArcTan arc_tan(int32_t x);
}  // namespace bios

}  // namespace emu_gba

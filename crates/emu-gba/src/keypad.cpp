// The keypad interrupt condition.

#include "bus.hpp"
#include "io_registers.hpp"

namespace emu_gba::bus {

void Bus::check_keypad_interrupt() {
    uint16_t keycnt = static_cast<uint16_t>(io[io::KEYCNT] | (io[io::KEYCNT + 1] << 8));
    if (!(keycnt & 0x4000)) return;
    uint16_t keys = keycnt & 0x3FF;
    // A clear bit in keyinput counts as a pressed key.
    uint16_t pressed = keys & ~keyinput & 0x3FF;
    // With bit 15 set, every selected key must be down; with it clear, any one key is enough.
    bool hit = (keycnt & 0x8000) ? pressed == keys : pressed != 0;
    if (hit) request_interrupt(0x1000, cycles + 1);
}

}  // namespace emu_gba::bus

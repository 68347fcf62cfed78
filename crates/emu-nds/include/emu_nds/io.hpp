#pragma once
// The I/O registers of each processor by name, in address order, for the debugger's listing.

#include <array>
#include <cstdint>
#include <span>

namespace emu_nds::hardware {
class Hardware;
}

namespace emu_nds::io {

struct IoRegister {
    const char* name;
    uint32_t address;
    uint8_t width;  // bits: 8, 16 or 32
};

extern const std::array<IoRegister, 157> ARM9_REGISTERS;
extern const std::array<IoRegister, 134> ARM7_REGISTERS;

// A register's value as the processor reads it, halfword by halfword (bytes for 8-bit rows),
// without side effects: the receive port reads as the front word waiting, nothing is taken.
uint32_t read_register(hardware::Hardware& hw, bool arm9, const IoRegister& row);

}  // namespace emu_nds::io

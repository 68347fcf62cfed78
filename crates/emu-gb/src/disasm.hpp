#pragma once
// SM83 instruction text for the debugger.

#include <cstdint>
#include <string>

namespace emu_gb::disasm {

struct Decoded {
    std::string text;
    bool call = false;
    uint8_t length = 1;
};

// bytes: b0 | b1 << 8 | b2 << 16.
Decoded disassemble(uint16_t address, uint32_t bytes);
std::string signed_operand(uint8_t byte);
std::string prefixed(uint8_t second);

}  // namespace emu_gb::disasm

#pragma once
// ARM and Thumb disassembly in the classic pre-unified syntax (MOVNES, LDRNEB, STMEQIA).

#include <cstdint>
#include <string>

namespace emu_arm::disasm {

struct Disassembly {
    std::string text;
    uint32_t length = 4;  // bytes: 4 for ARM, 2 for Thumb (4 for a branch-with-link pair)
    bool call = false;    // branch with link
    bool operator==(const Disassembly&) const = default;
};

// Operand formatters, each displayed as text.
struct ShiftedRegister {
    uint32_t word;
    std::string text() const;
};
struct Operand2 {
    uint32_t word;
    std::string text() const;
};
struct Offset {
    uint32_t word;
    bool immediate;
    uint32_t value;  // the immediate offset (when immediate)
    bool halfword;   // register offsets of halfword transfers never show a shift
    std::string text() const;
};
struct Address {
    uint32_t address;  // of the instruction
    uint32_t word;
    Offset offset;
    std::string text() const;
};
struct BaseOffset {
    uint32_t base;
    uint32_t offset;
    std::string text() const;
};
struct RegisterList {
    uint32_t mask;
    std::string text() const;
};

Disassembly disassemble_arm(uint32_t address, uint32_t word, bool armv5 = false);
Disassembly disassemble_thumb(uint32_t address, uint16_t halfword, uint16_t next, bool armv5 = false);

const char* register_name(uint32_t r);

}  // namespace emu_arm::disasm

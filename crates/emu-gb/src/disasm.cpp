/*
 * Turns one SM83 instruction into its text, its length in bytes and a flag that is set for CALL
 * and RST. disassemble sorts the opcode by range: undefined opcodes, HALT, the
 * register-to-register LD block, the ALU-on-register block, then 0x00–0x3F by low nibble, low
 * three bits and a few specials, then 0xC0–0xFF through a switch, with ALU-immediate and RST left
 * for last. The caller packs up to three bytes little-endian, and only the returned length tells
 * how many of them belong to the instruction.
 */
#include "disasm.hpp"

#include <fmt/format.h>

#include "cpu.hpp"

namespace emu_gb::disasm {

namespace {

// Indexed by a three-bit register field, so index 6 is the memory byte at HL rather than a
// register.
constexpr const char* kR8[8] = {"B", "C", "D", "E", "H", "L", "[HL]", "A"};
constexpr const char* kR16[4] = {"BC", "DE", "HL", "SP"};
constexpr const char* kR16Stack[4] = {"BC", "DE", "HL", "AF"};
// The last two entries step HL after the access, upward for HL+ and downward for HL-.
constexpr const char* kIndirect[4] = {"[BC]", "[DE]", "[HL+]", "[HL-]"};
constexpr const char* kCond[4] = {"NZ", "Z", "NC", "C"};
constexpr const char* kAcc[8] = {"RLCA", "RRCA", "RLA", "RRA", "DAA", "CPL", "SCF", "CCF"};
constexpr const char* kAlu[8] = {"ADD", "ADC", "SUB", "SBC", "AND", "XOR", "OR", "CP"};
constexpr const char* kRot[8] = {"RLC", "RRC", "RL", "RR", "SLA", "SRA", "SWAP", "SRL"};

}  // namespace

// Shows the byte as a signed displacement: 0xFE is -2 and gives "-$02", 0x05 gives "$05", and 0x80
// gives "-$80", because negating in int avoids overflowing int8_t.
std::string signed_operand(uint8_t byte) {
    int8_t v = static_cast<int8_t>(byte);
    if (v < 0) return fmt::format("-${:02X}", static_cast<unsigned>(-static_cast<int>(v)));
    return fmt::format("${:02X}", static_cast<unsigned>(v));
}

// The top two bits of the byte after 0xCB pick the group, bits 3–5 pick the rotate or shift (or
// the bit number), and the low three bits pick the operand; for example 0x7C is group 1, y 7,
// register H, giving "BIT 7, H".
std::string prefixed(uint8_t b) {
    const char* r = kR8[b & 7];
    int y = (b >> 3) & 7;
    switch (b >> 6) {
    case 0: return fmt::format("{} {}", kRot[y], r);
    case 1: return fmt::format("BIT {}, {}", y, r);
    case 2: return fmt::format("RES {}, {}", y, r);
    default: return fmt::format("SET {}, {}", y, r);
    }
}

// y is bits 3–5 of the opcode and p is bits 4–5; the operand strings are built from bytes 1 and 2
// even when the instruction turns out to be shorter.
Decoded disassemble(uint16_t address, uint32_t bytes) {
    uint8_t op = bytes & 0xFF;
    uint8_t n = (bytes >> 8) & 0xFF;
    uint16_t nn = static_cast<uint16_t>((bytes >> 8) & 0xFFFF);
    std::string n8 = fmt::format("${:02X}", n);
    std::string n16 = fmt::format("${:04X}", nn);
    int y = (op >> 3) & 7;
    int p = op >> 4 & 3;
    if (cpu::undefined_opcode(op)) return {fmt::format("DB ${:02X}", op), false, 1};
    // Must come before the LD block below, since 0x76 lies inside it and would otherwise read as
    // LD [HL], [HL].
    if (op == 0x76) return {"HALT", false, 1};
    if (op >= 0x40 && op < 0x80) return {fmt::format("LD {}, {}", kR8[y], kR8[op & 7]), false, 1};
    if (op >= 0x80 && op < 0xC0) return {fmt::format("{} A, {}", kAlu[y], kR8[op & 7]), false, 1};
    if (op < 0x40) {
        switch (op & 0x0F) {
        case 0x01: return {fmt::format("LD {}, {}", kR16[p], n16), false, 3};
        case 0x02: return {fmt::format("LD {}, A", kIndirect[p]), false, 1};
        case 0x03: return {fmt::format("INC {}", kR16[p]), false, 1};
        case 0x09: return {fmt::format("ADD HL, {}", kR16[p]), false, 1};
        case 0x0A: return {fmt::format("LD A, {}", kIndirect[p]), false, 1};
        case 0x0B: return {fmt::format("DEC {}", kR16[p]), false, 1};
        default: break;
        }
        switch (op & 7) {
        case 4: return {fmt::format("INC {}", kR8[y]), false, 1};
        case 5: return {fmt::format("DEC {}", kR8[y]), false, 1};
        case 6: return {fmt::format("LD {}, {}", kR8[y], n8), false, 2};
        case 7: return {kAcc[y], false, 1};
        default: break;
        }
        // Relative to the address after the two-byte JR: at 0x0150 with n = 0xFE, the target is
        // 0x0150 + 2 − 2 = 0x0150.
        uint16_t target = static_cast<uint16_t>(address + 2 + static_cast<int8_t>(n));
        switch (op) {
        case 0x00: return {"NOP", false, 1};
        case 0x08: return {fmt::format("LD [{}], SP", n16), false, 3};
        case 0x10: return {"STOP", false, 2};
        case 0x18: return {fmt::format("JR ${:04X}", target), false, 2};
        // What reaches here is 0x20, 0x28, 0x30 or 0x38, and (op >> 3) & 3 maps them to NZ, Z, NC
        // and C in that order.
        default: return {fmt::format("JR {}, ${:04X}", kCond[(op >> 3) & 3], target), false, 2};
        }
    }
    switch (op) {
    case 0xC0: case 0xC8: case 0xD0: case 0xD8: return {fmt::format("RET {}", kCond[y & 3]), false, 1};
    case 0xC1: case 0xD1: case 0xE1: case 0xF1: return {fmt::format("POP {}", kR16Stack[p]), false, 1};
    case 0xC2: case 0xCA: case 0xD2: case 0xDA: return {fmt::format("JP {}, {}", kCond[y & 3], n16), false, 3};
    case 0xC3: return {fmt::format("JP {}", n16), false, 3};
    case 0xC4: case 0xCC: case 0xD4: case 0xDC: return {fmt::format("CALL {}, {}", kCond[y & 3], n16), true, 3};
    case 0xC5: case 0xD5: case 0xE5: case 0xF5: return {fmt::format("PUSH {}", kR16Stack[p]), false, 1};
    case 0xC9: return {"RET", false, 1};
    // The CB prefix and the byte after it form one two-byte instruction.
    case 0xCB: return {prefixed(n), false, 2};
    case 0xCD: return {fmt::format("CALL {}", n16), true, 3};
    case 0xD9: return {"RETI", false, 1};
    case 0xE0: return {fmt::format("LDH [$FF{:02X}], A", n), false, 2};
    case 0xE2: return {"LD [$FF00+C], A", false, 1};
    case 0xE8: return {fmt::format("ADD SP, {}", signed_operand(n)), false, 2};
    case 0xE9: return {"JP HL", false, 1};
    case 0xEA: return {fmt::format("LD [{}], A", n16), false, 3};
    case 0xF0: return {fmt::format("LDH A, [$FF{:02X}]", n), false, 2};
    case 0xF2: return {"LD A, [$FF00+C]", false, 1};
    case 0xF3: return {"DI", false, 1};
    // signed_operand already carries a minus sign, so "+" is added only for non-negative values:
    // 0x05 gives "SP+$05" and 0xFB gives "SP-$05".
    case 0xF8: return {fmt::format("LD HL, SP{}{}", static_cast<int8_t>(n) >= 0 ? "+" : "", signed_operand(n)), false, 2};
    case 0xF9: return {"LD SP, HL", false, 1};
    case 0xFA: return {fmt::format("LD A, [{}]", n16), false, 3};
    case 0xFB: return {"EI", false, 1};
    default: break;
    }
    // Of the opcodes the switch leaves, low bits 6 mean ALU with an immediate byte; the rest are
    // RST, whose vector is bits 3–5, so 0xFF gives $38.
    if ((op & 7) == 6) return {fmt::format("{} A, {}", kAlu[y], n8), false, 2};
    return {fmt::format("RST ${:02X}", op & 0x38), true, 1};  // (op & 7) == 7
}

}  // namespace emu_gb::disasm

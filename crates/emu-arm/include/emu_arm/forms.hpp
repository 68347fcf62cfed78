#pragma once
// Instruction forms: the bits of an instruction that select what it does (as opposed to its
// registers and immediates). The interpreter has one handler per form, made from the generic
// code with those bits fixed, so decoding is one table lookup and the fixed bits' tests fold away.

#include <cstdint>

#include "emu_arm/arm.hpp"

namespace emu_arm::forms {

// A form: its class (ARM state), the instruction bits it fixes and their values.
struct Form {
    uint8_t cls = 0;
    uint32_t known = 0;
    uint32_t value = 0;
};

// ARM state, by decode index (bits 27-20 and 7-4, as `arm::decode_index`). Classes whose work
// depends little on their bits share one handler; the others fix the bits they branch on.
constexpr Form arm_form(bool v5, uint32_t index) {
    uint32_t high = index >> 4, low = index & 0xF;
    uint8_t cls = arm::classify(v5, high, low);
    uint32_t op = (high << 20) | (low << 4);
    uint32_t known = 0;
    switch (cls) {
        case arm::DataProcessing:
            // Operand kind, opcode and S; for a register operand, the shift type and whether the
            // amount comes from a register (bit 7 is then part of the immediate amount).
            known = 0x03F00000u;
            if (!(op & (1u << 25))) known |= 0x70u;
            break;
        case arm::SingleTransfer:
            // I, P, U, B, W, L; for a register offset, the shift type.
            known = 0x03F00000u;
            if (op & (1u << 25)) known |= 0x60u;
            break;
        case arm::HalfwordTransfer: known = 0x01F00000u | 0x60u; break;
        case arm::BlockTransfer: known = 0x01F00000u; break;  // P, U, S, W, L
        case arm::Branch: known = 0x01000000u; break;
        default: break;
    }
    return {cls, known, op & known};
}

// Thumb state, by the top ten bits of the halfword: the bits each format branches on.
constexpr Form thumb_form(uint32_t index) {
    uint32_t i = index << 6;
    uint32_t known;
    if (i < 0x1800) known = 0xF800;       // shift by immediate: the shift type
    else if (i < 0x2000) known = 0xFE00;  // add/subtract: register or immediate, which
    else if (i < 0x4000) known = 0xF800;  // MOV/CMP/ADD/SUB immediate: which
    else if (i < 0x4400) known = 0xFFC0;  // ALU: the operation
    else if (i < 0x4800) known = 0xFF00;  // high registers and BX: the operation
    else if (i < 0x5000) known = 0xF800;
    else if (i < 0x6000) known = 0xFE00;  // register offset: which transfer
    else if (i < 0xB000) known = 0xF800;
    else if (i < 0xC000) known = 0xFF00;  // miscellaneous: which
    else if (i < 0xD000) known = 0xF800;
    else if (i < 0xE000) known = 0xFF00;  // conditional branch: the condition
    else known = 0xF800;
    // The pipeline holds a halfword zero-extended; a word left there by a state change without
    // a refill runs as the last form, which reads only the low eleven bits.
    known |= 0xFFFF0000u;
    return {0, known, i & known};
}

}  // namespace emu_arm::forms

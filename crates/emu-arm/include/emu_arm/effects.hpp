#pragma once
// Which instructions act on the registers alone: no store, no coprocessor, no exception call and
// no mode change by any path other than a plain branch; and which act on registers and memory. A stretch of such instructions that comes
// back to where it began with every register as it was has done nothing the rest of the machine
// could see, besides its reads.

#include <cstdint>

#include "emu_arm/arm.hpp"

namespace emu_arm::effects {

inline constexpr bool registers_only_arm(uint32_t op, bool v5) {
    if ((op >> 28) == 0xF) return v5 && (op & 0x0E000000u) == 0x0A000000u;  // BLX to an immediate
    switch (arm::DECODE[(v5 ? 4096 : 0) + arm::decode_index(op)]) {
        case arm::DataProcessing:
            // An S-flagged write of R15 takes the SPSR back, swapping register banks.
            return !((op & (1u << 20)) && ((op >> 12) & 15) == 15);
        case arm::SingleTransfer:
        case arm::HalfwordTransfer: return (op >> 20) & 1;
        case arm::DoublewordTransfer: return (op & 0x20) == 0;  // LDRD; STRD has bit 5 set
        case arm::BlockTransfer: return ((op >> 20) & 1) && !(op & (1u << 22));
        case arm::Branch:
        case arm::BranchExchange:
        case arm::BranchLinkExchange:
        case arm::Multiply:
        case arm::MultiplyLong:
        case arm::MoveFromPsr:
        case arm::CountLeadingZeros:
        case arm::SaturatingArithmetic:
        case arm::SignedHalfwordMultiply: return true;
        default: return false;  // stores, swaps, PSR writes, coprocessors, SWI, BKPT, undefined
    }
}

inline constexpr bool registers_only_thumb(uint32_t op, bool v5) {
    op &= 0xFFFF;
    bool load = (op >> 11) & 1;
    switch (op >> 12) {
        case 0x0: case 0x1: case 0x2: case 0x3: return true;
        case 0x4: return true;  // ALU, high registers, BX/BLX, PC-relative load
        case 0x5:
            if (op & 0x0200) return ((op >> 10) & 3) != 0;  // STRH / LDSB / LDRH / LDSH
            return load;
        case 0x6: case 0x7: case 0x8: case 0x9: return load;
        case 0xA: return true;
        case 0xB:
            if ((op & 0x0F00) == 0x0000) return true;  // SP adjust
            if ((op & 0x0600) == 0x0400) return load;  // POP; PUSH stores
            return false;                              // BKPT and undefined
        case 0xC: return load;
        case 0xD: return ((op >> 8) & 0xF) < 0xE;   // SWI and undefined not
        case 0xE: return !(op & 0x0800) || v5;      // B, or the BLX suffix
        default: return true;                       // BL halves
    }
}

// Registers and memory alone: also the plain stores (single, halfword, doubleword, block without
// the user-bank or SPSR form); never swaps, PSR writes, coprocessors or exception calls.
inline constexpr bool memory_only_arm(uint32_t op, bool v5) {
    if (registers_only_arm(op, v5)) return true;
    if ((op >> 28) == 0xF) return false;
    switch (arm::DECODE[(v5 ? 4096 : 0) + arm::decode_index(op)]) {
        case arm::SingleTransfer:
        case arm::HalfwordTransfer:
        case arm::DoublewordTransfer: return true;
        case arm::BlockTransfer: return !(op & (1u << 22));
        default: return false;
    }
}

inline constexpr bool memory_only_thumb(uint32_t op, bool v5) {
    op &= 0xFFFF;
    if (registers_only_thumb(op, v5)) return true;
    switch (op >> 12) {
        case 0x5: case 0x6: case 0x7: case 0x8: case 0x9: case 0xC: return true;
        case 0xB: return (op & 0x0600) == 0x0400;  // PUSH
        default: return false;
    }
}

}  // namespace emu_arm::effects

/*
 * Each function returns a shifted operand and its carry out, with c the current carry flag handed
 * back where the shift leaves it. Amounts a C++ shift cannot take (0 in some encodings, 32 and
 * above) get their architectural results before any shift runs.
 */
#pragma once
// The barrel shifter: immediate and register-specified shifts with their carry out.

#include <bit>
#include <cstdint>

namespace emu_arm::detail {

struct Shifted {
    uint32_t value;
    uint32_t carry;  // 0 or 1
};

// Shift by an immediate amount (0-31) as encoded: LSR/ASR #0 mean 32, ROR #0 is RRX.
inline Shifted shift_immediate(uint32_t v, uint32_t type, uint32_t amount, uint32_t c) {
    switch (type) {
        case 0:
            if (amount == 0) return {v, c};
            return {v << amount, (v >> (32 - amount)) & 1};
        case 1:
            // LSR #32: result 0, carry out bit 31.
            if (amount == 0) return {0, v >> 31};
            return {v >> amount, (v >> (amount - 1)) & 1};
        case 2:
            if (amount == 0) return {static_cast<uint32_t>(static_cast<int32_t>(v) >> 31), v >> 31};
            return {static_cast<uint32_t>(static_cast<int32_t>(v) >> amount), (v >> (amount - 1)) & 1};
        default:
            // RRX: the carry in becomes bit 31 and bit 0 goes out; v = 3, c = 1 gives 0x80000001
            // with carry 1.
            if (amount == 0) return {(c << 31) | (v >> 1), v & 1};
            return {std::rotr(v, static_cast<int>(amount)), (v >> (amount - 1)) & 1};
    }
}

// Shift by the low byte of a register.
inline Shifted shift_register(uint32_t v, uint32_t type, uint32_t amount, uint32_t c) {
    // The amount is 0-255 here; 0 leaves the value and carry untouched for every type.
    if (amount == 0) return {v, c};
    switch (type) {
        case 0:
            if (amount < 32) return {v << amount, (v >> (32 - amount)) & 1};
            if (amount == 32) return {0, v & 1};
            return {0, 0};
        case 1:
            if (amount < 32) return {v >> amount, (v >> (amount - 1)) & 1};
            if (amount == 32) return {0, v >> 31};
            return {0, 0};
        case 2:
            if (amount < 32)
                return {static_cast<uint32_t>(static_cast<int32_t>(v) >> amount), (v >> (amount - 1)) & 1};
            return {static_cast<uint32_t>(static_cast<int32_t>(v) >> 31), v >> 31};
        default: {
            uint32_t r = amount & 31;
            // A multiple of 32 (32, 64, ...) leaves the value, carrying out bit 31.
            if (r == 0) return {v, v >> 31};
            return {std::rotr(v, static_cast<int>(r)), (v >> (r - 1)) & 1};
        }
    }
}

}  // namespace emu_arm::detail

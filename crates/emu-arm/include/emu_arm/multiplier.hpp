#pragma once
// The ARMv4T multiplier array: exact product and the carry flag a flag-setting multiply leaves.

#include <cstdint>

namespace emu_arm::multiplier {

// 0: MUL/MLA (32-bit), 1: SMULL/SMLAL, 2: UMULL/UMLAL.
enum Kind : uint8_t { Short = 0, Signed = 1, Unsigned = 2 };

struct Product {
    uint64_t product = 0;
    bool carry = false;
};

Product multiply(uint8_t kind, uint32_t multiplicand, uint32_t multiplier, uint64_t accumulate);

// Internal multiplier cycles m for the operand Rs (signed rule unless `unsigned_rule`).
inline constexpr uint32_t cycles(uint32_t rs, bool unsigned_rule) {
    auto top = [&](int from) {
        uint32_t v = rs >> from;
        uint32_t ones = 0xFFFFFFFFu >> from;
        return v == 0 || (!unsigned_rule && v == ones);
    };
    if (top(8)) return 1;
    if (top(16)) return 2;
    if (top(24)) return 3;
    return 4;
}

}  // namespace emu_arm::multiplier

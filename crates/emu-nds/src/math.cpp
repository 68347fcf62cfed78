/*
 * Emulates the memory-mapped divider and square-root unit. Any write to an operand or mode
 * register recomputes that unit's result at once, and reads return operands, results and a
 * divide-by-zero flag. Offsets 0x00–0x2C belong to division and 0x30–0x3C to the square root; save
 * and load carry every field.
 */
#include "emu_nds/math.hpp"

namespace emu_nds::math {

// Digit-by-digit root giving the floor of the true root. For v = 10, bit starts at 4; the first
// step leaves v 6 and result 4, and the step with bit 1 leaves result 3.
uint64_t isqrt(uint64_t v) {
    uint64_t result = 0;
    uint64_t bit = uint64_t{1} << 62;
    while (bit > v) bit >>= 2;
    while (bit != 0) {
        if (v >= result + bit) {
            v -= result + bit;
            result = (result >> 1) + bit;
        } else {
            result >>= 1;
        }
        bit >>= 2;
    }
    return result;
}

uint32_t Math::read(uint32_t offset) const {
    switch (offset) {
    // Bit 14 flags a zero across the full 64-bit denominator, whatever the mode.
    case 0x00: return div_mode | (denominator == 0 ? 0x4000 : 0);
    case 0x10: return static_cast<uint32_t>(numerator);
    case 0x14: return static_cast<uint32_t>(numerator >> 32);
    case 0x18: return static_cast<uint32_t>(denominator);
    case 0x1C: return static_cast<uint32_t>(denominator >> 32);
    case 0x20: return static_cast<uint32_t>(quotient);
    case 0x24: return static_cast<uint32_t>(quotient >> 32);
    case 0x28: return static_cast<uint32_t>(remainder);
    case 0x2C: return static_cast<uint32_t>(remainder >> 32);
    case 0x30: return sqrt_mode;
    case 0x34: return sqrt_result;
    case 0x38: return static_cast<uint32_t>(sqrt_param);
    case 0x3C: return static_cast<uint32_t>(sqrt_param >> 32);
    default: return 0;
    }
}

static void set_low(uint64_t& v, uint32_t x) { v = (v & 0xFFFFFFFF00000000ull) | x; }
static void set_high(uint64_t& v, uint32_t x) { v = (v & 0xFFFFFFFFull) | (uint64_t{x} << 32); }

void Math::write(uint32_t offset, uint32_t value) {
    // Unaligned offsets and those past 0x3C are ignored; the result registers are read-only.
    if (offset & 3 || offset >= 0x40) return;
    switch (offset) {
    case 0x00: div_mode = value & 3; break;
    case 0x10: set_low(numerator, value); break;
    case 0x14: set_high(numerator, value); break;
    case 0x18: set_low(denominator, value); break;
    case 0x1C: set_high(denominator, value); break;
    case 0x30: sqrt_mode = value & 1; break;
    case 0x38: set_low(sqrt_param, value); break;
    case 0x3C: set_high(sqrt_param, value); break;
    case 0x20: case 0x24: case 0x28: case 0x2C: case 0x34: return;  // results
    default: return;
    }
    // Every accepted write recomputes, so the result is ready on the next read.
    if (offset >= 0x30) square_root();
    else divide();
}

void Math::divide() {
    // Mode 3 behaves as mode 1.
    uint32_t mode = div_mode == 3 ? 1 : div_mode;
    if (mode == 0) {
        int32_t a = static_cast<int32_t>(numerator);
        int32_t b = static_cast<int32_t>(denominator);
        if (b == 0) {
            // -1 or +1 against the numerator's sign, the high half inverted as the unit gives it.
            quotient = (a < 0 ? 1 : ~uint64_t{0}) ^ 0xFFFFFFFF00000000ull;
            remainder = static_cast<uint64_t>(int64_t{a});
        } else if (a == INT32_MIN && b == -1) {
            quotient = 0x80000000ull;
            remainder = 0;
        } else {
            // C++ division truncates toward zero and the remainder takes the numerator's sign: -7
            // / 2 gives -3 remainder -1, both sign-extended.
            quotient = static_cast<uint64_t>(int64_t{a / b});
            remainder = static_cast<uint64_t>(int64_t{a % b});
        }
        return;
    }
    int64_t n = static_cast<int64_t>(numerator);
    // Mode 1 divides all 64 numerator bits by the sign-extended low 32 bits of the denominator;
    // mode 2 uses all 64 bits of both.
    int64_t d = mode == 1 ? int64_t{static_cast<int32_t>(denominator)} : static_cast<int64_t>(denominator);
    // Mode 1 counts a zero low half as division by zero, while mode 2 needs the whole value zero.
    if (static_cast<uint32_t>(denominator) == 0 && (mode == 1 || d == 0)) {
        quotient = n < 0 ? 1 : ~uint64_t{0};
        remainder = static_cast<uint64_t>(n);
    } else if (d == 0) {
        // 64 by 64 with a zero low half but a nonzero whole: ordinary division below.
        quotient = n < 0 ? 1 : ~uint64_t{0};
        remainder = static_cast<uint64_t>(n);
    } else if (n == INT64_MIN && d == -1) {
        quotient = 0x8000000000000000ull;
        remainder = 0;
    } else {
        quotient = static_cast<uint64_t>(n / d);
        remainder = static_cast<uint64_t>(n % d);
    }
}

void Math::square_root() {
    // Mode 1 takes the root of all 64 bits and mode 0 of the low 32; a 64-bit root always fits in
    // 32 bits.
    uint64_t p = sqrt_mode == 1 ? sqrt_param : (sqrt_param & 0xFFFFFFFFull);
    sqrt_result = static_cast<uint32_t>(isqrt(p));
}

void Math::save(emu_core::payload::Append& out) const {
    out.u32(div_mode);
    out.u64(numerator);
    out.u64(denominator);
    out.u64(quotient);
    out.u64(remainder);
    out.u32(sqrt_mode);
    out.u64(sqrt_param);
    out.u32(sqrt_result);
}

Math Math::load(emu_core::payload::Reader& in) {
    Math m;
    // The modes are masked to their valid bits as they load.
    m.div_mode = in.u32() & 3;
    m.numerator = in.u64();
    m.denominator = in.u64();
    m.quotient = in.u64();
    m.remainder = in.u64();
    m.sqrt_mode = in.u32() & 1;
    m.sqrt_param = in.u64();
    m.sqrt_result = in.u32();
    return m;
}

}  // namespace emu_nds::math

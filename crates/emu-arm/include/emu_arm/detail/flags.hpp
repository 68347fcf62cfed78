#pragma once
// Additions and subtractions with their condition flags, built as the CPSR's top four bits
// (N Z C V at 31-28). On x86-64 the host's own flags of the same operation are taken (the
// carry of a subtraction complemented: the ARM's C is "no borrow"): its N, Z, C and V mean
// exactly what the ARM's do for a 32-bit add with carry and subtract with borrow.

#include <cstdint>

namespace emu_arm::detail {

struct Alu {
    uint32_t value;
    uint32_t nzcv;  // the flags at bits 31-28, the rest zero
};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// LAHF leaves SF, ZF and CF at bits 15, 14 and 8 of AX and SETO the overflow at bit 0; one
// multiplication moves the four to bits 31-28 (the other copies it makes land elsewhere).
inline uint32_t host_flags_to_nzcv(uint32_t ax) {
    return ((ax & 0xC101u) * ((1u << 16) | (1u << 21) | (1u << 28))) & 0xF0000000u;
}
// The same without V: SF, ZF and CF to bits 31-29.
inline uint32_t host_flags_to_nzc(uint32_t ax) {
    return ((ax & 0xC100u) * ((1u << 16) | (1u << 21))) & 0xE0000000u;
}
#define EMU_ARM_HOST_FLAGS 1
#endif

// a + b + c (c is 0 or 1).
[[gnu::always_inline]] inline Alu add_with_flags(uint32_t a, uint32_t b, uint32_t c) {
#ifdef EMU_ARM_HOST_FLAGS
    uint32_t ax;
    if (__builtin_constant_p(c) && c == 0) {
        asm("addl %[b], %[r]\n\tlahf\n\tseto %%al" : [r] "+r"(a), "=&a"(ax) : [b] "rm"(b) : "cc");
    } else {
        asm("btl $0, %[c]\n\tadcl %[b], %[r]\n\tlahf\n\tseto %%al"
            : [r] "+r"(a), "=&a"(ax)
            : [b] "rm"(b), [c] "r"(c)
            : "cc");
    }
    return {a, host_flags_to_nzcv(ax)};
#else
    uint64_t wide = uint64_t{a} + b + c;
    uint32_t r = static_cast<uint32_t>(wide);
    return {r, (r & 0x80000000u) | (r == 0 ? 1u << 30 : 0) | (static_cast<uint32_t>(wide >> 32) << 29) |
                   ((((a ^ r) & (b ^ r)) >> 31) << 28)};
#endif
}

// a - b - (1 - c) (c is 0 or 1): C is "no borrow".
[[gnu::always_inline]] inline Alu sub_with_flags(uint32_t a, uint32_t b, uint32_t c) {
#ifdef EMU_ARM_HOST_FLAGS
    uint32_t ax;
    if (__builtin_constant_p(c) && c == 1) {
        asm("subl %[b], %[r]\n\tcmc\n\tlahf\n\tseto %%al" : [r] "+r"(a), "=&a"(ax) : [b] "rm"(b) : "cc");
    } else {
        asm("btl $0, %[c]\n\tcmc\n\tsbbl %[b], %[r]\n\tcmc\n\tlahf\n\tseto %%al"
            : [r] "+r"(a), "=&a"(ax)
            : [b] "rm"(b), [c] "r"(c)
            : "cc");
    }
    return {a, host_flags_to_nzcv(ax)};
#else
    uint32_t r = a - b - (1 - c);
    uint32_t carry = uint64_t{a} >= uint64_t{b} + (1 - c);
    return {r, (r & 0x80000000u) | (r == 0 ? 1u << 30 : 0) | (carry << 29) | ((((a ^ b) & (a ^ r)) >> 31) << 28)};
#endif
}

// LSL (type 0), LSR (1) or ASR (2) by 1-31 with N, Z and the carry out, at bits 31-29.
[[gnu::always_inline]] inline Alu shift_with_flags(uint32_t v, uint32_t type, uint32_t amount) {
#ifdef EMU_ARM_HOST_FLAGS
    uint32_t ax;
    if (type == 0) asm("shll %%cl, %[r]\n\tlahf" : [r] "+r"(v), "=&a"(ax) : "c"(amount) : "cc");
    else if (type == 1) asm("shrl %%cl, %[r]\n\tlahf" : [r] "+r"(v), "=&a"(ax) : "c"(amount) : "cc");
    else asm("sarl %%cl, %[r]\n\tlahf" : [r] "+r"(v), "=&a"(ax) : "c"(amount) : "cc");
    return {v, host_flags_to_nzc(ax)};
#else
    uint32_t r, carry;
    if (type == 0) {
        r = v << amount;
        carry = (v >> (32 - amount)) & 1;
    } else {
        carry = (v >> (amount - 1)) & 1;
        r = type == 1 ? v >> amount : static_cast<uint32_t>(static_cast<int32_t>(v) >> amount);
    }
    return {r, (r & 0x80000000u) | (r == 0 ? 1u << 30 : 0) | (carry << 29)};
#endif
}

// N and Z of a result, at bits 31 and 30.
[[gnu::always_inline]] inline uint32_t nz_flags(uint32_t r) {
    return r == 0 ? 1u << 30 : r & 0x80000000u;
}

}  // namespace emu_arm::detail

#undef EMU_ARM_HOST_FLAGS

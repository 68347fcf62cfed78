/*
 * Emulates a multiply-accumulate unit stage by stage, so that it yields both the result and a
 * carry flag taken from its internal carry-save rows. Each pass of the outer loop handles eight
 * multiplier bits as four radix-4 Booth steps. Each step folds one partial product into a 33-bit
 * sum and carry pair and moves two settled bits out into `sum` and `carry`. The loop stops early
 * once the remaining multiplier bits are all zeros, or all ones for kinds other than Unsigned.
 */
#include "emu_arm/multiplier.hpp"

namespace emu_arm::multiplier {

namespace {
constexpr uint64_t M33 = (uint64_t{1} << 33) - 1;
// Returns 0 for n of 64 or more, where a plain shift would be undefined.
inline uint64_t bit(uint64_t v, unsigned n) { return n < 64 ? (v >> n) & 1 : 0; }
// Copies bit 31 into bits 32 and 33. For example, 0x80000000 becomes 0x380000000.
inline uint64_t sext34(uint32_t v) { return v | (v & 0x80000000u ? uint64_t{0x300000000} : 0); }
}  // namespace

Product multiply(uint8_t kind, uint32_t multiplicand, uint32_t multiplier, uint64_t accumulate) {
    uint64_t a = kind == Unsigned ? uint64_t{multiplicand} : sext34(multiplicand);
    uint64_t b = kind == Unsigned ? uint64_t{multiplier} : sext34(multiplier);
    uint64_t m0 = multiplier & 1;
    // An odd multiplier starts the carry row with ~a, and the final `+ m0` turns that into -a.
    uint64_t initial = m0 ? ~a : 0;

    uint64_t sum = accumulate & 1;
    uint64_t carry = initial & 1;
    uint64_t ps = accumulate >> 1;
    uint64_t pc = initial >> 1;
    uint64_t h = accumulate >> 34;
    unsigned t = 1;
    int cycles = 0;

    for (;;) {
        for (unsigned i = 0; i < 4; ++i) {
            // Three overlapping bits select the Booth digit. Chunk 3 gives +2a. Chunk 4 gives -2a
            // as ~(a<<1) with k=1 supplying the missing +1.
            uint64_t chunk = (b >> (2 * i)) & 7;
            uint64_t x = 0, k = 0;
            switch (chunk) {
                case 0: case 7: break;
                case 1: case 2: x = a; break;
                case 3: x = a << 1; break;
                case 4: x = ~(a << 1); k = 1; break;
                default: x = ~a; k = 1; break;
            }
            // A 3:2 compressor works on 33-bit lanes: s is the bitwise sum and d is the majority
            // carry.
            uint64_t p = ps & M33, q = pc & M33, r = x & M33;
            uint64_t s = p ^ q ^ r;
            uint64_t d = (p & q) | (q & r) | (p & r);
            unsigned pos = t + 2 * i;
            sum |= (s & 1) << pos;
            sum |= ((s >> 1) & 1) << (pos + 1);
            carry |= k << pos;
            carry |= (d & 1) << (pos + 1);
            uint64_t magic = bit(h, 2 * i) + (1 - bit(pc, 32)) + (1 - bit(x, 33));
            ps = (s >> 2) | (magic << 31);
            pc = (d >> 1) | ((1 - bit(h, 2 * i + 1)) << 32);
        }
        h >>= 8;
        t += 8;
        bool top = bit(b, 32);
        // Shifts in eight copies of bit 32 (bits 25 to 32) so that a negative multiplier stays
        // negative.
        b = (b >> 8) | (top ? uint64_t{0x1FE000000} : 0);
        ++cycles;
        // Stops after at most four passes, one for each byte of the multiplier.
        if (b == 0 || (kind != Unsigned && b == 0x1FFFFFFFFull) || cycles == 4) break;
    }

    sum |= ps << t;
    carry |= pc << t;
    Product out;
    // Short keeps the low 32 bits and takes its carry flag from bit 31 of the carry row.
    if (kind == Short) {
        out.product = static_cast<uint32_t>(sum + carry + m0);
        out.carry = (carry >> 31) & 1;
        return out;
    }
    // On an early stop, the accumulate's untouched high bits and the carry row's sign are placed
    // above bit t+33.
    if (cycles < 4) {
        if (bit(pc, 32)) carry |= ~uint64_t{0} << (t + 33);
        sum |= h << (t + 33);
        out.carry = (carry >> 31) & 1;
    } else {
        out.carry = (carry >> 63) & 1;
    }
    out.product = sum + carry + m0;
    return out;
}

}  // namespace emu_arm::multiplier

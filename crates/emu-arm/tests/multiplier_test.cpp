/*
 * Checks the multiplier model in three ways. It compares products and carry outputs against a
 * fixed table for the Short, Signed and Unsigned kinds, checks products on random operands against
 * plain C++ arithmetic, and checks `cycles` against expected counts for chosen multiplier values.
 */
#include <gtest/gtest.h>

#include "emu_arm/multiplier.hpp"

using namespace emu_arm::multiplier;

namespace {

// One expected case: the inputs to `multiply`, then the product and carry it must return.
struct Vector {
    uint8_t kind;
    uint32_t multiplicand;
    uint32_t multiplier;
    uint64_t accumulate;
    uint64_t product;
    bool carry;
};

// Short products keep only the low 32 bits; for example, 0xFFFFFFFF squared is 2^64 - 2^33 + 1,
// whose low word is 1.
const Vector VECTORS[] = {
    {Short, 3, 5, 0, 15, false},
    {Short, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1, false},
    {Short, 0x80000000, 0x80000000, 0, 0, true},
    {Short, 0x12345678, 0x9ABCDEF0, 0, 0x242D2080, true},
    {Signed, 0x12345678, 0x9ABCDEF0, 0, 0xF8CC93D6242D2080ull, true},
    {Unsigned, 0x12345678, 0x9ABCDEF0, 0, 0x0B00EA4E242D2080ull, false},
    {Unsigned, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFE00000000ull, true},
    {Unsigned, 0x12345678, 0x0000FFFF, 0, 0x12344443A988ull, true},
};

TEST(Multiplier, CarryVectors) {
    for (const auto& v : VECTORS) {
        Product p = multiply(v.kind, v.multiplicand, v.multiplier, v.accumulate);
        EXPECT_EQ(p.product, v.product) << std::hex << v.multiplicand << " x " << v.multiplier;
        EXPECT_EQ(p.carry, v.carry) << std::hex << v.multiplicand << " x " << v.multiplier;
    }
}

// The array always yields the ordinary arithmetic product.
TEST(Multiplier, ProductMatchesArithmetic) {
    // Xorshift with a fixed seed gives the same sequence on every run, so a failing case can be
    // reproduced.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 20000; ++i) {
        uint32_t a = static_cast<uint32_t>(next()), b = static_cast<uint32_t>(next());
        // Vary the multiplier's significant bytes so that every cycle count is reached.
        int shift = static_cast<int>(next() % 4) * 8;
        // Shifts by 0, 8, 16 or 24 bits, either logically or arithmetically, so the top bytes
        // become all zeros or all ones: 0x9ABCDEF0 shifted by 16 gives 0x00009ABC or 0xFFFF9ABC.
        b = next() & 1 ? b >> shift : static_cast<uint32_t>(static_cast<int32_t>(b) >> shift);
        uint64_t acc = next();
        // Short uses only the low 32 bits of the accumulator, and the sum wraps at 2^32.
        EXPECT_EQ(multiply(Short, a, b, acc & 0xFFFFFFFF).product, static_cast<uint32_t>(a * b + static_cast<uint32_t>(acc)));
        EXPECT_EQ(multiply(Unsigned, a, b, acc).product, uint64_t{a} * b + acc);
        // Both operands are sign-extended to 64 bits before multiplying, and the accumulator is
        // then added modulo 2^64.
        EXPECT_EQ(multiply(Signed, a, b, acc).product,
                  static_cast<uint64_t>(int64_t{static_cast<int32_t>(a)} * static_cast<int32_t>(b)) + acc);
    }
}

TEST(Multiplier, CycleCounts) {
    // Per these expectations, with the flag false, leading all-one bytes shorten the count just as
    // leading zero bytes do (0xFFFFFF80 gives 1). With the flag true they do not (0xFFFFFF80 gives
    // 4, while 0x000000FF gives 1).
    EXPECT_EQ(cycles(0xFFFFFF80, false), 1u);
    EXPECT_EQ(cycles(0xFFFFFF80, true), 4u);
    EXPECT_EQ(cycles(0x000000FF, true), 1u);
    EXPECT_EQ(cycles(0x0000FFFF, false), 2u);
    EXPECT_EQ(cycles(0xFFFF0000, false), 2u);
    EXPECT_EQ(cycles(0xFF000000, false), 3u);
    EXPECT_EQ(cycles(0xFF000000, true), 4u);
    EXPECT_EQ(cycles(0x00FFFFFF, true), 3u);
    EXPECT_EQ(cycles(0x01000000, false), 4u);
}

}  // namespace

// The flags of additions and subtractions against their definitions in wide arithmetic: N the
// top bit, Z a zero result, C the unsigned carry out (for a subtraction: no borrow), V a signed
// result outside 32 bits; over operands at every edge and each carry in.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emu_arm/detail/flags.hpp"
#include "emu_arm/detail/shift.hpp"

namespace {

using emu_arm::detail::Alu;

uint32_t expected_flags(uint32_t r, bool carry, int64_t signed_result) {
    bool overflow = signed_result < INT32_MIN || signed_result > INT32_MAX;
    return (r & 0x80000000u) | (r == 0 ? 1u << 30 : 0) | (carry ? 1u << 29 : 0) | (overflow ? 1u << 28 : 0);
}

Alu expected_add(uint32_t a, uint32_t b, uint32_t c) {
    uint64_t wide = uint64_t{a} + b + c;
    uint32_t r = static_cast<uint32_t>(wide);
    int64_t s = int64_t{static_cast<int32_t>(a)} + static_cast<int32_t>(b) + c;
    return {r, expected_flags(r, wide >> 32, s)};
}

Alu expected_sub(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t borrow = 1 - c;
    uint32_t r = a - b - borrow;
    int64_t s = int64_t{static_cast<int32_t>(a)} - static_cast<int32_t>(b) - borrow;
    return {r, expected_flags(r, uint64_t{a} >= uint64_t{b} + borrow, s)};
}

std::vector<uint32_t> operands() {
    std::vector<uint32_t> v = {0,          1,          2,          0x7FFFFFFEu, 0x7FFFFFFFu, 0x80000000u,
                               0x80000001u, 0xFFFFFFFEu, 0xFFFFFFFFu, 0x0000FFFFu, 0x00010000u, 0x12345678u};
    std::mt19937 rng(34);
    for (int i = 0; i < 20; ++i) v.push_back(rng());
    return v;
}

// `volatile` keeps the carry in from being a known constant, so both forms of each operation run.
TEST(Flags, AdditionsAndSubtractionsMatchWideArithmetic) {
    const std::vector<uint32_t> values = operands();
    for (uint32_t a : values) {
        for (uint32_t b : values) {
            for (uint32_t c : {0u, 1u}) {
                volatile uint32_t carry_in = c;
                Alu want = expected_add(a, b, c);
                Alu got = emu_arm::detail::add_with_flags(a, b, carry_in);
                EXPECT_EQ(got.value, want.value) << std::hex << a << " + " << b << " + " << c;
                EXPECT_EQ(got.nzcv, want.nzcv) << std::hex << a << " + " << b << " + " << c;
                want = expected_sub(a, b, c);
                got = emu_arm::detail::sub_with_flags(a, b, carry_in);
                EXPECT_EQ(got.value, want.value) << std::hex << a << " - " << b << " carry " << c;
                EXPECT_EQ(got.nzcv, want.nzcv) << std::hex << a << " - " << b << " carry " << c;
            }
            // The forms whose carry in is fixed: ADD, SUB, CMP, CMN.
            EXPECT_EQ(emu_arm::detail::add_with_flags(a, b, 0).nzcv, expected_add(a, b, 0).nzcv);
            EXPECT_EQ(emu_arm::detail::sub_with_flags(a, b, 1).nzcv, expected_sub(a, b, 1).nzcv);
            EXPECT_EQ(emu_arm::detail::sub_with_flags(a, b, 1).value, a - b);
        }
        EXPECT_EQ(emu_arm::detail::nz_flags(a), (a & 0x80000000u) | (a == 0 ? 1u << 30 : 0)) << std::hex << a;
    }
}

// Shifts by 1-31 with their flags against the barrel shifter (whose carry out they must give).
TEST(Flags, ShiftsMatchTheBarrelShifter) {
    for (uint32_t v : operands()) {
        for (uint32_t type = 0; type < 3; ++type) {
            for (uint32_t amount = 1; amount < 32; ++amount) {
                volatile uint32_t t = type;
                emu_arm::detail::Shifted want = emu_arm::detail::shift_immediate(v, type, amount, 0);
                Alu got = emu_arm::detail::shift_with_flags(v, t, amount);
                EXPECT_EQ(got.value, want.value) << std::hex << v << " type " << type << " by " << std::dec << amount;
                EXPECT_EQ(got.nzcv, emu_arm::detail::nz_flags(want.value) | (want.carry << 29))
                    << std::hex << v << " type " << type << " by " << std::dec << amount;
            }
        }
    }
}

}  // namespace

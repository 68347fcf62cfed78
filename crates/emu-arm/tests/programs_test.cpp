/*
 * Runs each test program on the ARMv4T and ARMv5TE models, passing false as the last argument of
 * run_program for Arm7 and true for Arm9, and runs the ARMv5 program only on Arm9.
 */
#include "flat_bus.hpp"

namespace {

using test::Arm7;
using test::Arm9;
using test::Machine;

TEST(Programs, Smoke) {
    REQUIRE_PROGRAMS();
    Machine<Arm7> a;
    test::run_program(a, "smoke", false);
    Machine<Arm9> b;
    test::run_program(b, "smoke", true);
}

}  // namespace

namespace {

// Runs a program on both models.
void both(const char* name) {
    {
        SCOPED_TRACE("ARMv4T");
        test::Machine<test::Arm7> m;
        test::run_program(m, name, false);
    }
    {
        SCOPED_TRACE("ARMv5TE");
        test::Machine<test::Arm9> m;
        test::run_program(m, name, true);
    }
}

TEST(Programs, ArmDataProcessingAndMultiplies) {
    REQUIRE_PROGRAMS();
    both("arm_alu");
}

TEST(Programs, ArmLoadsStoresAndBlocks) {
    REQUIRE_PROGRAMS();
    both("arm_memory");
}

TEST(Programs, ThumbFormats) {
    REQUIRE_PROGRAMS();
    both("thumb");
}

TEST(Programs, CallsBetweenCodePages) {
    REQUIRE_PROGRAMS();
    both("page_hops");
}

TEST(Programs, ExceptionsBankingAndIrq) {
    REQUIRE_PROGRAMS();
    both("exceptions");
}

// Stores over the instructions being fetched, in loops over page edges.
TEST(Programs, StoresAheadOfExecution) {
    REQUIRE_PROGRAMS();
    both("prefetch");
}

// Only the ARMv5TE model runs this program, so it is not given to both.
TEST(Programs, Armv5Additions) {
    REQUIRE_PROGRAMS();
    test::Machine<test::Arm9> m;
    test::run_program(m, "armv5", true);
}

}  // namespace

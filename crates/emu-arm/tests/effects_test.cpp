// Which instructions touch nothing but the registers.
#include <gtest/gtest.h>

#include "emu_arm/effects.hpp"

using emu_arm::effects::registers_only_arm;
using emu_arm::effects::registers_only_thumb;

namespace {

// One instruction, the architecture flag it is decoded under, and the expected answer; text only
// labels a failing row. The memory tests reuse registers_only to hold the expected memory_only
// result.
struct Case {
    uint32_t op;
    bool v5;
    bool registers_only;
    const char* text;
};

}  // namespace

// Loads, data processing, MRS and branches count as registers-only, including an LDR into PC and
// MOV PC, LR. Stores, SWP, MSR, SWI, coprocessor transfers, PLD, BKPT and undefined words do not,
// nor do MOVS PC, LR and LDM with ^, which take the SPSR.
TEST(Effects, ArmInstructions) {
    const Case cases[] = {
        {0xE1D230B4, false, true, "LDRH R3, [R2, #4]"},
        {0xE1C230B4, false, false, "STRH R3, [R2, #4]"},
        {0xE5912000, false, true, "LDR R2, [R1]"},
        {0xE4D21001, false, true, "LDRB R1, [R2], #1"},
        {0xE5810000, false, false, "STR R0, [R1]"},
        {0xE3130001, false, true, "TST R3, #1"},
        {0xE2433001, false, true, "SUB R3, R3, #1"},
        {0x0AFFFFFC, false, true, "BEQ back"},
        {0xEAFFFFFE, false, true, "B self"},
        {0xEB000010, false, true, "BL"},
        {0xE12FFF1E, false, true, "BX LR"},
        {0x979FF103, false, true, "LDRLS PC, [PC, R3, LSL #2]"},
        {0xE1B0F00E, false, false, "MOVS PC, LR (takes the SPSR)"},
        {0xE1A0F00E, false, true, "MOV PC, LR"},
        {0xE8BD4010, false, true, "LDMIA SP!, {R4, LR}"},
        {0xE92D4010, false, false, "STMDB SP!, {R4, LR}"},
        {0xE8FD8000, false, false, "LDMIA SP!, {PC}^"},
        {0xE1023091, false, false, "SWP"},
        {0xE129F000, false, false, "MSR CPSR_fc, R0"},
        {0xE10F0000, false, true, "MRS R0, CPSR"},
        {0xEF000005, false, false, "SWI"},
        {0xEE070F90, true, false, "MCR p15 (wait for interrupt)"},
        {0xEE110F10, true, false, "MRC p15"},
        {0xE1C020D0, true, true, "LDRD R2, [R0]"},
        {0xE1C020F0, true, false, "STRD R2, [R0]"},
        {0xE16F1F12, true, true, "CLZ"},
        {0xFA000001, true, true, "BLX immediate"},
        {0xF5D1F000, true, false, "PLD"},
        {0xE1200070, true, false, "BKPT"},
        {0xE7F000F0, false, false, "undefined"},
    };
    for (const Case& c : cases) EXPECT_EQ(registers_only_arm(c.op, c.v5), c.registers_only) << c.text;
}

// Stores join the loads; swaps, PSR writes, coprocessors, calls and bank swaps stay out.
TEST(Effects, ArmMemoryInstructions) {
    // Stores, including STM and STRD, now pass. STM with ^ stays out, like LDM of PC with ^.
    const Case cases[] = {
        {0xE1C230B4, false, true, "STRH R3, [R2, #4]"},
        {0xE5810000, false, true, "STR R0, [R1]"},
        {0xE92D4010, false, true, "STMDB SP!, {R4, LR}"},
        {0xE1C020F0, true, true, "STRD R2, [R0]"},
        {0xE5912000, false, true, "LDR R2, [R1]"},
        {0xE8FD8000, false, false, "LDMIA SP!, {PC}^"},
        {0xE8C00003, false, false, "STMIA R0, {R0, R1}^"},
        {0xE1023091, false, false, "SWP"},
        {0xE129F000, false, false, "MSR CPSR_fc, R0"},
        {0xEE070F90, true, false, "MCR p15"},
        {0xEF000005, false, false, "SWI"},
        {0xF5D1F000, true, false, "PLD"},
    };
    for (const Case& c : cases) EXPECT_EQ(emu_arm::effects::memory_only_arm(c.op, c.v5), c.registers_only) << c.text;
}

// Thumb splits the same way. Loads, POP, SP changes, compares, BX and branches pass; stores and
// PUSH do not. 0xE800 passes as a BLX suffix only under ARMv5TE and is undefined under ARMv4T.
TEST(Effects, ThumbInstructions) {
    const Case cases[] = {
        {0x8893, false, true, "LDRH R3, [R2, #4]"},
        {0x8093, false, false, "STRH R3, [R2, #4]"},
        {0x6808, false, true, "LDR R0, [R1]"},
        {0x6008, false, false, "STR R0, [R1]"},
        {0x7808, false, true, "LDRB R0, [R1]"},
        {0x7008, false, false, "STRB R0, [R1]"},
        {0x5A88, false, true, "LDRH R0, [R1, R2]"},
        {0x5288, false, false, "STRH R0, [R1, R2]"},
        {0x5688, false, true, "LDSB R0, [R1, R2]"},
        {0x5088, false, false, "STR R0, [R1, R2]"},
        {0x9801, false, true, "LDR R0, [SP, #4]"},
        {0x9001, false, false, "STR R0, [SP, #4]"},
        {0x4801, false, true, "LDR R0, [PC, #4]"},
        {0xB510, false, false, "PUSH {R4, LR}"},
        {0xBD10, false, true, "POP {R4, PC}"},
        {0xB082, false, true, "SUB SP, #8"},
        {0xC803, false, true, "LDMIA R0!, {R0, R1}"},
        {0xC003, false, false, "STMIA R0!, {R0, R1}"},
        {0x2B00, false, true, "CMP R3, #0"},
        {0x4218, false, true, "TST R0, R3"},
        {0x4770, false, true, "BX LR"},
        {0xD0FC, false, true, "BEQ back"},
        {0xE7FE, false, true, "B self"},
        {0xDF05, false, false, "SWI"},
        {0xDE00, false, false, "undefined"},
        {0xBE00, true, false, "BKPT"},
        {0xF000, false, true, "BL prefix"},
        {0xF800, false, true, "BL suffix"},
        {0xE800, true, true, "BLX suffix"},
        {0xE800, false, false, "undefined on ARMv4T"},
    };
    for (const Case& c : cases) EXPECT_EQ(registers_only_thumb(c.op, c.v5), c.registers_only) << c.text;
}

// With stores allowed, PUSH, STMIA and each store form pass, while SWI, BKPT and the undefined
// 0xDE00 still fail.
TEST(Effects, ThumbMemoryInstructions) {
    const Case cases[] = {
        {0x8093, false, true, "STRH R3, [R2, #4]"},
        {0x5088, false, true, "STR R0, [R1, R2]"},
        {0x9001, false, true, "STR R0, [SP, #4]"},
        {0xB510, false, true, "PUSH {R4, LR}"},
        {0xC003, false, true, "STMIA R0!, {R0, R1}"},
        {0x7008, false, true, "STRB R0, [R1]"},
        {0xDF05, false, false, "SWI"},
        {0xBE00, true, false, "BKPT"},
        {0xDE00, false, false, "undefined"},
    };
    for (const Case& c : cases) EXPECT_EQ(emu_arm::effects::memory_only_thumb(c.op, c.v5), c.registers_only) << c.text;
}

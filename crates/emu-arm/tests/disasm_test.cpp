/*
 * Checks the disassembler's text for ARM words and Thumb halfwords, decoded as ARMv4T or ARMv5TE,
 * and checks the one-line status register description. Each table row gives the address used for
 * PC-relative targets, the encoding, the architecture flag, and the expected text and call flag;
 * Thumb rows also give the expected length. The loops compare these fields per row and print the
 * encoding in hex on failure.
 */
#include <gtest/gtest.h>

#include "emu_arm/describe.hpp"
#include "emu_arm/disasm.hpp"

using emu_arm::disasm::disassemble_arm;
using emu_arm::disasm::disassemble_thumb;

namespace {

// address matters only for PC-relative forms, whose printed targets are computed from it. call is
// expected true only for the BL and BLX rows.
struct ArmCase {
    uint32_t address;
    uint32_t word;
    bool armv5;
    const char* text;
    bool call;
};

// Some targets worked through. MOV with 0xFF rotated right by 2 gives 0xC000003F. LDR [PC, #4] at
// 0x02000000 reads 0x02000000 + 8 + 4 = 0x0200000C. B with offset 0x800000 sign-extends to
// −0x2000000 bytes and lands on 0x8. BLX 0xFB000000 adds 2 for its H bit, giving 0x0200000A. The
// same word may be UNDEFINED on ARMv4T and decode on ARMv5TE, as BLX, CLZ and LDRD show.
const ArmCase ARM_CASES[] = {
    {0, 0xE3A004FF, false, "MOV R0, #0xFF000000", false},
    {0, 0xE3A001FF, false, "MOV R0, #0xC000003F", false},
    {0, 0x01B00001, false, "MOVEQS R0, R1", false},
    {0, 0xF1B00001, false, "UNDEFINED", false},
    {0, 0xF1B00001, true, "UNDEFINED", false},
    {0, 0xE1A00022, false, "MOV R0, R2, LSR #32", false},
    {0, 0xE1A00062, false, "MOV R0, R2, RRX", false},
    {0, 0xE0810312, false, "ADD R0, R1, R2, LSL R3", false},
    {0x02000000, 0xE59F0004, false, "LDR R0, [PC, #0x4] ; 0x0200000C", false},
    {0x02000000, 0xE5BF0004, false, "LDR R0, [PC, #0x4]!", false},
    {0x02000000, 0xE4F10001, false, "LDRBT R0, [R1], #0x1", false},
    {0x02000000, 0xE7110002, false, "LDR R0, [R1, -R2]", false},
    {0, 0xE19100B2, false, "LDRH R0, [R1, R2]", false},
    {0, 0xE1910FB2, false, "LDRH R0, [R1, R2]", false},
    {0, 0xE8BD7FFF, false, "LDMIA SP!, {R0-R12, SP, LR}", false},
    {0, 0xE8900030, false, "LDMIA R0, {R4, R5}", false},
    {0, 0xE8900000, false, "LDMIA R0, {}", false},
    {0, 0xE8D0000F, false, "LDMIA R0, {R0-R3}^", false},
    {0, 0xE8801800, false, "STMIA R0, {R11, R12}", false},
    {0, 0xE8807800, false, "STMIA R0, {R11, R12, SP, LR}", false},
    {0, 0x192D4FF0, false, "STMNEDB SP!, {R4-R11, LR}", false},
    {0x02000000, 0xEB000010, false, "BL 0x02000048", true},
    {0x02000000, 0xEA800000, false, "B 0x00000008", false},
    {0x02000000, 0xFB000000, true, "BLX 0x0200000A", true},
    {0x02000000, 0xFB000000, false, "UNDEFINED", false},
    {0, 0xE1600000, false, "MSR SPSR_, R0", false},
    {0, 0xE126F001, false, "MSR CPSR_sx, R1", false},
    {0, 0xE328F20F, false, "MSR CPSR_f, #0xF0000000", false},
    {0, 0xE10F0000, false, "MRS R0, CPSR", false},
    {0, 0xE14F1000, false, "MRS R1, SPSR", false},
    {0, 0xEF000005, false, "SWI 0x000005", false},
    {0, 0xEC900100, false, "LDC P1, C0, [R0], {0}", false},
    {0, 0xED100100, false, "LDC P1, C0, [R0, #-0x0]", false},
    {0, 0xEC100100, false, "UNDEFINED", false},
    {0, 0xEE070F90, false, "MCR P15, 0, R0, C7, C0, 4", false},
    {0, 0xEE110F10, false, "MRC P15, 0, R0, C1, C0, 0", false},
    {0, 0xEE012345, false, "CDP P3, 0, C2, C1, C5, 2", false},
    {0, 0xFE070F90, true, "MCR2 P15, 0, R0, C7, C0, 4", false},
    {0, 0xFFFFFFFF, true, "UNDEFINED", false},
    {0, 0xF5D1F000, true, "PLD [R1]", false},
    {0, 0xE1C100D0, true, "LDRD R0, [R1]", false},
    {0, 0xE1C100D0, false, "UNDEFINED", false},
    {0, 0xE1C110D0, true, "UNDEFINED", false},
    {0, 0xE1C120F8, true, "STRD R2, [R1, #0x8]", false},
    {0, 0xE1D100D4, false, "LDRSB R0, [R1, #0x4]", false},
    {0, 0xE15100F2, false, "LDRSH R0, [R1, #-0x2]", false},
    {0, 0xE0C100B2, false, "STRH R0, [R1], #0x2", false},
    {0, 0xE12FFF13, false, "BX R3", false},
    {0, 0xE12FFF33, true, "BLX R3", true},
    {0, 0xE12FFF33, false, "UNDEFINED", false},
    {0, 0xE1200071, true, "BKPT 0x1", false},
    {0, 0xE16F0F11, true, "CLZ R0, R1", false},
    {0, 0xE16F0F11, false, "UNDEFINED", false},
    {0, 0xE1020051, true, "QADD R0, R1, R2", false},
    {0, 0xE1620051, true, "QDSUB R0, R1, R2", false},
    {0, 0xE1003281, true, "SMLABB R0, R1, R2, R3", false},
    {0, 0xE12032C1, true, "SMLAWT R0, R1, R2, R3", false},
    {0, 0xE12002E1, true, "SMULWT R0, R1, R2", false},
    {0, 0xE14102E3, true, "SMLALTT R0, R1, R3, R2", false},
    {0, 0xE16002A1, true, "SMULTB R0, R1, R2", false},
    {0, 0xEC410203, true, "MCRR P2, 0, R0, R1, C3", false},
    {0, 0xE1010092, false, "SWP R0, R2, [R1]", false},
    {0, 0xE1410092, false, "SWPB R0, R2, [R1]", false},
    {0, 0xE0100291, false, "MULS R0, R1, R2", false},
    {0, 0xE0203291, false, "MLA R0, R1, R2, R3", false},
    {0, 0xE0810392, false, "UMULL R0, R1, R2, R3", false},
    {0, 0xE0F10392, false, "SMLALS R0, R1, R2, R3", false},
    {0, 0xE7F000F0, false, "UNDEFINED", false},
    {0, 0x10811002, false, "ADDNE R1, R1, R2", false},
    {0, 0xE1500001, false, "CMP R0, R1", false},
    {0, 0xE1100001, false, "TST R0, R1", false},
    {0, 0x21E00001, false, "MVNCS R0, R1", false},
    {0, 0x15D10003, false, "LDRNEB R0, [R1, #0x3]", false},
    {0, 0xE08000C1, false, "ADD R0, R0, R1, ASR #1", false},
};

// Every ARM word decodes to length 4, whatever its text.
TEST(Disassembler, ArmTexts) {
    for (const auto& c : ARM_CASES) {
        auto d = disassemble_arm(c.address, c.word, c.armv5);
        EXPECT_EQ(d.text, c.text) << std::hex << c.word << " armv5=" << c.armv5;
        EXPECT_EQ(d.length, 4u);
        EXPECT_EQ(d.call, c.call) << std::hex << c.word;
    }
}

// next is the halfword after half; it is read only to pair a BL prefix with its suffix. length is
// 4 when the two pair and 2 otherwise.
struct ThumbCase {
    uint32_t address;
    uint16_t half;
    uint16_t next;
    bool armv5;
    const char* text;
    uint32_t length;
    bool call;
};

// F000 then F800 at 0x02000000 gives 0x02000000 + 4 = 0x02000004. For BLX at 0x02000002, the sum
// 0x02000006 is aligned down to 0x02000004. On ARMv4T an E800 suffix is not paired, so the prefix
// stands alone with its partial target, as it also does before 0x4770. LDR from PC at 0x02000002
// uses (0x02000002 + 4) & ~3 = 0x02000004, and LSR by an encoded 0 prints as #32.
const ThumbCase THUMB_CASES[] = {
    {0, 0x0808, 0, false, "LSR R0, R1, #32", 2, false},
    {0, 0x0000, 0, false, "LSL R0, R0, #0", 2, false},
    {0, 0x1888, 0, false, "ADD R0, R1, R2", 2, false},
    {0, 0x1E48, 0, false, "SUB R0, R1, #0x1", 2, false},
    {0, 0x20FF, 0, false, "MOV R0, #0xFF", 2, false},
    {0, 0x4248, 0, false, "NEG R0, R1", 2, false},
    {0, 0x4348, 0, false, "MUL R0, R1", 2, false},
    {0, 0x44F7, 0, false, "ADD PC, LR", 2, false},
    {0, 0xB081, 0, false, "ADD SP, #-0x4", 2, false},
    {0, 0xB004, 0, false, "ADD SP, #0x10", 2, false},
    {0, 0xB400, 0, false, "PUSH {}", 2, false},
    {0, 0xB5F0, 0, false, "PUSH {R4-R7, LR}", 2, false},
    {0, 0xBD03, 0, false, "POP {R0, R1, PC}", 2, false},
    {0x02000000, 0xDE00, 0, false, "B 0x02000004", 2, false},
    {0x02000000, 0xD0FE, 0, false, "BEQ 0x02000000", 2, false},
    {0x02000000, 0xE7FE, 0, false, "B 0x02000000", 2, false},
    {0x02000002, 0x4800, 0, false, "LDR R0, [PC, #0x0] ; 0x02000004", 2, false},
    {0, 0x5888, 0, false, "LDR R0, [R1, R2]", 2, false},
    {0, 0x5E88, 0, false, "LDRSH R0, [R1, R2]", 2, false},
    {0, 0x6848, 0, false, "LDR R0, [R1, #0x4]", 2, false},
    {0, 0x7008, 0, false, "STRB R0, [R1]", 2, false},
    {0, 0x8848, 0, false, "LDRH R0, [R1, #0x2]", 2, false},
    {0, 0x9001, 0, false, "STR R0, [SP, #0x4]", 2, false},
    {0, 0xA801, 0, false, "ADD R0, SP, #0x4", 2, false},
    {0, 0xA001, 0, false, "ADD R0, PC, #0x4", 2, false},
    {0, 0xC803, 0, false, "LDMIA R0!, {R0, R1}", 2, false},
    {0, 0xDF05, 0, false, "SWI 0x5", 2, false},
    {0x02000000, 0xF000, 0xF800, false, "BL 0x02000004", 4, true},
    {0x02000002, 0xF000, 0xE800, true, "BLX 0x02000004", 4, true},
    {0x02000002, 0xF000, 0xE800, false, "BL prefix 0x02000006", 2, false},
    {0x02000000, 0xF000, 0x4770, false, "BL prefix 0x02000004", 2, false},
    {0, 0xF801, 0, false, "BL suffix #0x2", 2, true},
    {0, 0xE802, 0, true, "BLX suffix #0x4", 2, true},
    {0, 0xE801, 0, true, "UNDEFINED", 2, false},
    {0, 0xE802, 0, false, "UNDEFINED", 2, false},
    {0, 0x4780, 0, true, "BLX R0", 2, true},
    {0, 0x4780, 0, false, "BX R0", 2, false},
    {0, 0x4770, 0, false, "BX LR", 2, false},
    {0, 0xBE01, 0, true, "BKPT 0x1", 2, false},
    {0, 0xBE01, 0, false, "UNDEFINED", 2, false},
    {0, 0xB100, 0, true, "UNDEFINED", 2, false},
};

TEST(Disassembler, ThumbTexts) {
    for (const auto& c : THUMB_CASES) {
        auto d = disassemble_thumb(c.address, c.half, c.next, c.armv5);
        EXPECT_EQ(d.text, c.text) << std::hex << c.half << " armv5=" << c.armv5;
        EXPECT_EQ(d.length, c.length) << std::hex << c.half;
        EXPECT_EQ(d.call, c.call) << std::hex << c.half;
    }
}

TEST(Disassembler, StatusRegisterDescription) {
    using emu_arm::describe::describe_psr;
    EXPECT_EQ(describe_psr(0x600000D3), "-ZC- IF- ARM Supervisor");
    EXPECT_EQ(describe_psr(0xF80000FF), "NZCV IFT Thumb System");
    EXPECT_EQ(describe_psr(0x0000001C), "---- --- ARM User");
    EXPECT_EQ(describe_psr(0x00000011), "---- --- ARM FIQ");
    EXPECT_EQ(describe_psr(0x10000032), "---V --T Thumb IRQ");
    EXPECT_EQ(describe_psr(0x00000017), "---- --- ARM Abort");
    EXPECT_EQ(describe_psr(0x0000001B), "---- --- ARM Undefined");
}

}  // namespace

// The ARM946E-S model: CP15 registers, TCM windows and the protection table.
#include <gtest/gtest.h>

#include "emu_arm/arm9.hpp"
#include "flat_bus.hpp"

namespace {

using emu_arm::cp15::Cp15;

// A fresh model is checked before any CP15 write. The ITCM holds 32 KiB and the DTCM 16 KiB, the
// vector base is 0xFFFF0000, and both windows show the value that TcmWindows expects for a window
// left off.
TEST(Cp15, PowerOnState) {
    emu_arm::arm9::Arm946es model;
    EXPECT_EQ(model.cp15.read(1, 0, 0), 0x00002078u);
    EXPECT_EQ(model.cp15.itcm_window, (emu_arm::cp15::TcmWindow{0xFFFFFE00, 1, 1}));
    EXPECT_EQ(model.cp15.dtcm_window, (emu_arm::cp15::TcmWindow{0xFFFFFE00, 1, 1}));
    EXPECT_EQ(model.itcm.size(), 0x8000u);
    EXPECT_EQ(model.dtcm.size(), 0x4000u);
    EXPECT_EQ(model.vector_base(), 0xFFFF0000u);
    // A final flag of true marks a user access, as RefusedAccessesAbortOnce shows. With protection
    // still off, even a user fetch is allowed.
    EXPECT_TRUE(model.can_execute(0x02000000, true));
    test::FlatBus bus;
    bus.template store<4>(0x10, 0x1234);
    EXPECT_EQ(model.read_32(bus, 0x10, 0, true), 0x1234u);  // no window, no protection
}

// Reads of the identification registers are compared with fixed values. Each write after them
// checks which bits a register keeps, or which other encoding it aliases.
TEST(Cp15, RegisterMap) {
    Cp15 c;
    struct Read {
        uint32_t crn, crm, op2, value;
    };
    const Read reads[] = {{0, 0, 0, 0x41059461}, {0, 0, 1, 0x0F0D2112}, {0, 0, 2, 0x00140180},
                          {0, 0, 5, 0x41059461}, {0, 1, 0, 0},          {7, 5, 0, 0},
                          {4, 0, 0, 0},          {15, 0, 0, 0}};
    for (const auto& r : reads) EXPECT_EQ(c.read(r.crn, r.crm, r.op2), r.value) << r.crn << " " << r.crm << " " << r.op2;
    // Writing all ones to the control register leaves only the bits in 0x000FF0FD.
    c.write(1, 0, 0, 0xFFFFFFFF);
    EXPECT_EQ(c.control, 0x000FF0FDu);
    // The c2 register keeps one bit per region, eight in all, so 0x1FF reads back as 0xFF.
    c.write(2, 0, 1, 0x1FF);
    EXPECT_EQ(c.read(2, 0, 1), 0xFFu);
    c.write(5, 0, 0, 0x0000FFFF);  // basic form: two bits per region
    EXPECT_EQ(c.read(5, 0, 2), 0x33333333u);
    // The extended form holds one nibble per region and the basic form two bits. 0x61 gives region
    // 0 nibble 1 and region 1 nibble 6; their low bits, 01 and 10, pack into 0b1001 = 9.
    c.write(5, 0, 3, 0x00000061);
    EXPECT_EQ(c.read(5, 0, 1), 0x00000009u);  // low two bits of each nibble
    // Op2 1 of a region register writes the same region as op2 0, and bits 6 to 11 read back as
    // zero.
    c.write(6, 3, 1, 0xFFFFFFFF);
    EXPECT_EQ(c.read(6, 3, 0), 0xFFFFF03Fu);
    // For c13 the CRm field is not decoded, so c13,c1,1 and c13,c0,1 reach one register.
    c.write(13, 1, 1, 0xABCD);
    EXPECT_EQ(c.read(13, 0, 1), 0xABCDu);
    // Of all ones, only bits 1 to 5 (the size field) survive in the ITCM region; its base bits
    // read back zero.
    c.write(9, 1, 1, 0xFFFFFFFF);
    EXPECT_EQ(c.itcm_region, 0x3Eu);
}

// The model decodes raw MRC and MCR words itself. Coprocessors other than p15 are refused, with an
// empty result or false. A p15 write returns true even when it has no effect, and among the writes
// shown only c7,c8,2 sets waiting_for_interrupt.
TEST(Cp15, CoprocessorDecoding) {
    emu_arm::arm9::Arm946es model;
    EXPECT_EQ(model.coprocessor_read(0xEE100F10), std::optional<uint32_t>(0x41059461));  // c0
    EXPECT_EQ(model.coprocessor_read(0xEE300F10), std::optional<uint32_t>(0));           // opcode 1 = 1
    EXPECT_FALSE(model.coprocessor_read(0xEE100E10));                                     // p14
    EXPECT_FALSE(model.coprocessor_write(0xEE000E10, 0));
    EXPECT_TRUE(model.coprocessor_write(0xEE070F9A, 0));  // c7, c10, 4: a cache operation
    EXPECT_FALSE(model.waiting_for_interrupt);
    EXPECT_TRUE(model.coprocessor_write(0xEE070F15, 0));  // c7, c5, 0: nothing
    EXPECT_FALSE(model.waiting_for_interrupt);
    EXPECT_TRUE(model.coprocessor_write(0xEE070F58, 0));  // c7, c8, 2: wait
    EXPECT_TRUE(model.waiting_for_interrupt);
}

// The size field sits at bits 1 to 5, and the expected mask is ~((512 << size) − 1). DTCM size 5
// gives 16 KiB and 0xFFFFC000; ITCM size 16 gives 0xFE000000. The load-mode bits 17 and 19 turn
// the third member to 1.
TEST(Cp15, TcmWindows) {
    struct Case {
        uint32_t control;
        uint32_t dtcm, itcm;
        emu_arm::cp15::TcmWindow d, i;
    };
    const Case cases[] = {
        {0x10078, 0x0080000A, 0, {0xFFFFC000, 0x00800000, 0x00800000}, {0xFFFFFE00, 1, 1}},
        {0x30078, 0x0080000A, 0, {0xFFFFC000, 0x00800000, 1}, {0xFFFFFE00, 1, 1}},
        {0x40078, 0, 0x20, {0xFFFFFE00, 1, 1}, {0xFE000000, 0, 0}},
        {0xC0078, 0, 0x20, {0xFFFFFE00, 1, 1}, {0xFE000000, 0, 1}},
        {0x10078, 0x0080002E, 0, {0, 0, 0}, {0xFFFFFE00, 1, 1}},  // size 23: the whole space
    };
    for (const auto& c : cases) {
        Cp15 cp;
        // The regions are set before the control write, so the windows checked afterwards are
        // built from both.
        cp.set_dtcm_region(c.dtcm);
        cp.set_itcm_region(c.itcm);
        cp.write(1, 0, 0, c.control);
        EXPECT_EQ(cp.dtcm_window, c.d) << std::hex << c.control;
        EXPECT_EQ(cp.itcm_window, c.i) << std::hex << c.control;
    }
}

// A 32 KiB ITCM behind a 32 MiB window repeats every 0x8000 bytes. So 0x8004, 0x4, 0x01FF8004 and
// 0x10004 all reach offset 4.
TEST(Cp15, TcmAccessesAndMirrors) {
    emu_arm::arm9::Arm946es model;
    model.cp15.set_itcm_region(0x20);  // 32 MiB window at 0
    model.cp15.write(1, 0, 0, 0x40078);
    test::FlatBus bus;
    model.write_32(bus, 0x8004, 0xCAFEF00D, 0, false);
    EXPECT_EQ(model.read_32(bus, 0x4, 0, false), 0xCAFEF00Du);  // mirrored every 32 KiB
    EXPECT_EQ(model.read_32(bus, 0x01FF8004, 0, false), 0xCAFEF00Du);
    // With little-endian storage, the upper half of the word sits at offset 6.
    EXPECT_EQ(model.read_16(bus, 0x6, false), 0xCAFEu);
    EXPECT_EQ(model.fetch_32(bus, 0x10004, 0), 0xCAFEF00Du);
    EXPECT_EQ(bus.counts, (test::Counts{0, 0, 0, 0, 5}));  // one cycle per TCM access, none on the bus
    EXPECT_EQ(bus.load<4>(0x8004), 0u);
    // 0x02000004 masked by 0xFE000000 leaves 0x02000000, which is outside the window at 0. The
    // read therefore goes to the bus as one non-sequential data access, and the bus memory there
    // was never written.
    EXPECT_EQ(model.read_32(bus, 0x02000004, 0, false), 0u);
    EXPECT_EQ(bus.counts.data_n, 1u);
}

// Where regions overlap, the higher-numbered one wins: region 1 replaces region 0 inside its 4 MiB
// only. Region 1's permission nibbles are 0 in both words, which gives page value 0. Region 2 is
// ignored, so region 0 stays in force at 0x04000000 even though region 2's data nibble is 6.
TEST(Cp15, ProtectionTable) {
    Cp15 c;
    c.regions[0] = 0x3F;                     // 4 GiB
    c.regions[1] = 0x02000000 | (21 << 1) | 1;  // 4 MiB at 0x02000000
    c.regions[2] = 0x04000000 | (10 << 1) | 1;  // 2 KiB: ignored
    c.access_permissions = {0x603, 0x003};
    // Bit 0 of the control value turns protection on; the 0x78 written below is the same value
    // with that bit clear.
    c.write(1, 0, 0, 0x79);
    EXPECT_EQ(c.page(0x00000000), 0x33 | 0x44);
    EXPECT_EQ(c.page(0x02000000), 0x00);
    EXPECT_EQ(c.page(0x023FF000), 0x00);
    EXPECT_EQ(c.page(0x02400000), 0x33 | 0x44);
    EXPECT_EQ(c.page(0x04000000), 0x33 | 0x44);
    // rebuilds counts how often the page table is recomputed. Rewriting an unchanged value costs
    // no rebuild, and two identical new writes cost one.
    uint64_t rebuilds = c.rebuilds;
    c.write(6, 1, 0, c.regions[1]);  // unchanged: no rebuild
    EXPECT_EQ(c.rebuilds, rebuilds);
    c.write(6, 5, 0, 0x08000000 | (11 << 1) | 1);
    c.write(6, 5, 0, 0x08000000 | (11 << 1) | 1);
    EXPECT_EQ(c.rebuilds, rebuilds + 1);
    EXPECT_EQ(c.page(0x08000000), 0x00);  // permission nibble 0
    // Protection off: the table is left alone and every access is allowed.
    c.write(1, 0, 0, 0x78);
    emu_arm::arm9::Arm946es model;
    // The copy keeps the page table built while protection was on. With bit 0 now clear, a fetch
    // from a page whose value is 0 still passes.
    model.cp15 = c;
    EXPECT_TRUE(model.can_execute(0x02000000, false));
}

// Region 0 covers all memory with permission 2 for both data and instructions. So the user write
// is refused, while privileged writes and user reads go through.
TEST(Cp15, RefusedAccessesAbortOnce) {
    emu_arm::arm9::Arm946es model;
    model.cp15.regions[0] = 0x3F;
    model.cp15.access_permissions = {0x2, 0x2};  // privileged all, user read only
    model.cp15.write(1, 0, 0, 0x79);
    test::FlatBus bus;
    model.write_32(bus, 0x100, 1, 0, true);
    EXPECT_TRUE(model.abort_pending);
    EXPECT_EQ(model.read_32(bus, 0x100, 0, false), 0u);  // refused while the abort is pending
    // Each refused access adds one idle cycle, and neither reaches the bus.
    EXPECT_EQ(bus.counts, (test::Counts{0, 0, 0, 0, 2}));
    // take_abort reports a pending abort once and clears it, so the second call sees none.
    EXPECT_TRUE(model.take_abort());
    EXPECT_FALSE(model.take_abort());
    model.write_32(bus, 0x100, 7, 0, false);
    EXPECT_EQ(model.read_32(bus, 0x100, 0, true), 7u);
    EXPECT_FALSE(model.take_abort());
}

}  // namespace

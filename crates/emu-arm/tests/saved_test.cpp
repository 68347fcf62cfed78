// The saved form of both processors: round trips and refused payloads.
#include "flat_bus.hpp"

namespace {

using emu_core::payload::Append;
using emu_core::payload::Reader;
using test::Arm7;
using test::Arm9;

// Serialises the processor through Append into a new byte vector, so two saved states can be
// compared byte for byte.
template <class P>
std::vector<uint8_t> saved(const P& cpu) {
    std::vector<uint8_t> out;
    Append a(out);
    cpu.save(a);
    return out;
}

// A processor saved in the middle of a program reloads byte-identically and runs on exactly
// as the original does.
template <class P>
void round_trip(const char* program, bool v5) {
    test::Machine<P> m;
    std::vector<uint8_t> image = test::program(program, v5);
    ASSERT_FALSE(image.empty());
    m.load(image);
    // Boots at address 0 and runs 300 steps, so the saved state comes from a program that has
    // already started.
    m.boot(0);
    for (int i = 0; i < 300; ++i) m.step();
    std::vector<uint8_t> bytes = saved(m.cpu);
    Reader r(bytes);
    auto loaded = P::load(r);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Load must consume exactly the bytes that save wrote, and saving the loaded processor again
    // must give the same bytes.
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(saved(*loaded), bytes);

    test::Machine<P> copy;
    // The copy starts from the original's bus contents at the save point. Only the processor comes
    // from the payload, so any difference in later behaviour comes from the saved CPU state.
    copy.bus = m.bus;
    copy.cpu = std::move(*loaded);
    // Steps both machines in lockstep until the original's bus reports finished, comparing
    // registers and CPSR after every step. At the end, the access counts must also match.
    while (!m.bus.finished) {
        m.step();
        copy.step();
        ASSERT_EQ(m.cpu.registers, copy.cpu.registers);
        ASSERT_EQ(m.cpu.cpsr, copy.cpu.cpsr);
    }
    EXPECT_EQ(m.bus.counts, copy.bus.counts);
    EXPECT_EQ(copy.bus.result, 0u);
}

TEST(Saved, RoundTripMidProgram) {
    REQUIRE_PROGRAMS();
    round_trip<Arm7>("exceptions", false);
    round_trip<Arm9>("armv5", true);
}

TEST(Saved, Arm7FormEndsAfterTheIrqLine) {
    Arm7 cpu;
    cpu.irq_line = true;
    std::vector<uint8_t> bytes = saved(cpu);
    // The trailing 0x5A must stay unread. This shows that Arm7::load stops right after the
    // irq_line byte and leaves the rest to whatever follows in the machine's payload.
    EXPECT_EQ(bytes.back(), 1);  // irq_line
    bytes.push_back(0x5A);       // the machine's next item
    Reader r(bytes);
    ASSERT_TRUE(Arm7::load(r).ok());
    EXPECT_EQ(r.remaining(), 1u);
}

TEST(Saved, ProtectionTableIsRebuilt) {
    Arm9 cpu;
    auto& cp15 = cpu.model.cp15;
    cp15.regions[0] = 0x3F;
    cp15.regions[1] = 0x02000000 | (21 << 1) | 1;
    cp15.access_permissions = {0x3, 0x3};
    // 0x79 and the 0x78 written later differ only in bit 0. The test treats 0x79 as protection on,
    // which is when page_permissions is expected to be built.
    cp15.write(1, 0, 0, 0x79);
    std::vector<uint8_t> bytes = saved(cpu);
    Reader r(bytes);
    auto on = Arm9::load(r);
    ASSERT_TRUE(on.ok());
    EXPECT_EQ(on->model.cp15.page_permissions, cp15.page_permissions);

    cp15.write(1, 0, 0, 0x78);  // protection off: the table is not rebuilt on load
    bytes = saved(cpu);
    Reader r2(bytes);
    auto off = Arm9::load(r2);
    ASSERT_TRUE(off.ok());
    // With protection off at save time, the loaded table stays empty until a control write turns
    // protection on. After that, page 0 gives 0x77 and 0x02000000 gives 0.
    EXPECT_EQ(off->model.cp15.page(0), 0);
    off->model.cp15.write(1, 0, 0, 0x79);
    EXPECT_EQ(off->model.cp15.page(0), 0x77);
    EXPECT_EQ(off->model.cp15.page(0x02000000), 0);
}

TEST(Saved, WindowsAreTakenAsSaved) {
    Arm9 cpu;
    cpu.model.cp15.dtcm_window = {0xFFFFC000, 0x00800000, 1};  // not what the registers give
    cpu.model.dtcm[5] = 0x99;
    cpu.model.waiting_for_interrupt = true;
    std::vector<uint8_t> bytes = saved(cpu);
    Reader r(bytes);
    auto loaded = Arm9::load(r);
    ASSERT_TRUE(loaded.ok());
    // Load keeps the saved window rather than deriving it again. The TCM contents and the wait
    // flag also survive, and abort_pending, never set here, loads as false.
    EXPECT_EQ(loaded->model.cp15.dtcm_window, cpu.model.cp15.dtcm_window);
    EXPECT_EQ(loaded->model.dtcm[5], 0x99);
    EXPECT_TRUE(loaded->model.waiting_for_interrupt);
    EXPECT_FALSE(loaded->model.abort_pending);
}

// The payload of an ARM9 with the given TCM blocks and flag bytes.
std::vector<uint8_t> arm9_payload(size_t itcm, size_t dtcm, uint8_t sequential, uint8_t irq, uint8_t waiting) {
    std::vector<uint8_t> out;
    Append a(out);
    for (int i = 0; i < 16 + 1 + 10 + 12 + 5 + 2; ++i) a.u32(0);
    a.u8(sequential);
    a.u8(irq);
    for (int i = 0; i < 1 + 2 + 1 + 2 + 8 + 2 + 3 + 6; ++i) a.u32(1);
    a.bytes(std::vector<uint8_t>(itcm, 0));
    a.bytes(std::vector<uint8_t>(dtcm, 0));
    a.u8(waiting);
    return out;
}

TEST(Saved, RefusedPayloads) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::optional<std::string> text;  // none: a decoding failure
    };
    std::vector<uint8_t> truncated = arm9_payload(0x8000, 0x4000, 0, 0, 0);
    // Dropping the last byte removes the waiting flag, so the payload ends early.
    truncated.pop_back();
    std::vector<uint8_t> wide = arm9_payload(0x8000, 0x4000, 0, 0, 0);
    wide.insert(wide.begin(), {0xFF, 0xFF, 0xFF, 0xFF, 0x1F});  // R0 beyond 32 bits
    // Bad TCM sizes are refused with a custom message naming the size. Flag bytes of 2, truncation
    // and an over-wide number are refused as decode errors.
    const Case cases[] = {
        {"empty ITCM", arm9_payload(0, 0x4000, 0, 0, 0), "TCM block of 0 bytes"},
        {"3-byte ITCM", arm9_payload(3, 0x4000, 0, 0, 0), "TCM block of 3 bytes"},
        {"24 KiB ITCM", arm9_payload(24576, 0x4000, 0, 0, 0), "TCM block of 24576 bytes"},
        {"odd DTCM", arm9_payload(0x8000, 100, 0, 0, 0), "TCM block of 100 bytes"},
        {"sequential 2", arm9_payload(0x8000, 0x4000, 2, 0, 0), std::nullopt},
        {"irq_line 2", arm9_payload(0x8000, 0x4000, 0, 2, 0), std::nullopt},
        {"waiting 2", arm9_payload(0x8000, 0x4000, 0, 0, 2), std::nullopt},
        {"truncated", truncated, std::nullopt},
        {"wide number", wide, std::nullopt},
    };
    for (const auto& c : cases) {
        Reader r(c.bytes);
        auto loaded = Arm9::load(r);
        ASSERT_FALSE(loaded.ok()) << c.what;
        if (c.text) {
            EXPECT_EQ(loaded.error().kind, emu_arm::LoadError::Kind::Custom) << c.what;
            EXPECT_EQ(loaded.error().message(), *c.text) << c.what;
        } else {
            EXPECT_EQ(loaded.error().kind, emu_arm::LoadError::Kind::Decode) << c.what;
        }
    }
    // 65536 bytes loads even though 24576, which lies between the accepted 0x4000 and 0x8000 and
    // 65536, is refused. So the size check is not a plain range.
    std::vector<uint8_t> large = arm9_payload(65536, 0x4000, 0, 0, 0);
    Reader r(large);
    auto loaded = Arm9::load(r);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->model.itcm.size(), 65536u);
}

}  // namespace

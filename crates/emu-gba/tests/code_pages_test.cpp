// Code fetches served from plain pages against fetches through the bus: every program runs on two
// machines that differ only in whether the bus hands out code pages, and the two must agree after
// every step in the processor's registers and pipeline, the cycle count and all the fetch state
// of the bus (prefetch buffer, DMA, open bus), and in the picture at the end.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "helpers.hpp"
#include "kivrel_test/testroms.hpp"

using namespace gba_test;

namespace {

// The first difference between the two machines, empty when they agree.
std::string difference(emu_gba::Machine& a, emu_gba::Machine& b) {
    std::ostringstream out;
    out << std::hex;
    for (int i = 0; i < 16; ++i)
        if (a.cpu.registers[i] != b.cpu.registers[i])
            out << "R" << std::dec << i << std::hex << " 0x" << a.cpu.registers[i] << " / 0x" << b.cpu.registers[i];
    if (a.cpu.cpsr != b.cpu.cpsr) out << " CPSR 0x" << a.cpu.cpsr << " / 0x" << b.cpu.cpsr;
    if (a.cpu.spsr != b.cpu.spsr || a.cpu.banked_r8_r12 != b.cpu.banked_r8_r12 ||
        a.cpu.banked_r13_r14 != b.cpu.banked_r13_r14)
        out << " banked registers";
    if (a.cpu.pipeline != b.cpu.pipeline)
        out << " pipeline 0x" << a.cpu.pipeline[0] << ",0x" << a.cpu.pipeline[1] << " / 0x" << b.cpu.pipeline[0]
            << ",0x" << b.cpu.pipeline[1];
    if (a.cpu.sequential != b.cpu.sequential) out << " sequential";
    if (a.bus.cycles != b.bus.cycles) out << std::dec << " cycles " << a.bus.cycles << " / " << b.bus.cycles;
    if (!(a.bus.access_state() == b.bus.access_state())) {
        const auto &x = a.bus.access_state(), &y = b.bus.access_state();
        out << " fetch state:";
        if (!(x.prefetch == y.prefetch)) out << " prefetch";
        if (x.last_fetch != y.last_fetch) out << " last fetch 0x" << x.last_fetch << " / 0x" << y.last_fetch;
        if (x.bios_latch != y.bios_latch) out << " BIOS latch";
        if (x.dma_cycles_left != y.dma_cycles_left || x.dma_access != y.dma_access || x.last_was_dma != y.last_was_dma)
            out << " DMA";
        if (x.in_bios != y.in_bios || x.rom_fetch != y.rom_fetch || x.force_nonsequential != y.force_nonsequential)
            out << " fetch flags";
    }
    if (a.bus.halted != b.bus.halted || a.bus.dma_pending != b.bus.dma_pending) out << " halted or DMA pending";
    return out.str();
}

struct Outcome {
    uint64_t steps = 0;
    uint64_t served_steps = 0;  // steps that began in a page the bus serves
};

// Runs `image` on both machines for `cycles`, comparing after every step; records a failure at the
// first difference.
Outcome lockstep(const std::vector<uint8_t>& image, uint64_t cycles, const std::string& name) {
    Outcome o;
    auto paged = make(image);
    auto plain = make(image);
    if (!paged || !plain) {
        ADD_FAILURE() << name << ": not accepted";
        return o;
    }
    plain->machine().bus.serve_code_pages = false;
    plain->machine().cpu.forget_code_pages();
    emu_gba::Machine& a = paged->machine();
    emu_gba::Machine& b = plain->machine();
    std::string first = difference(a, b);
    if (!first.empty()) {
        ADD_FAILURE() << name << ": differ after power-on:" << first;
        return o;
    }
    while (a.bus.cycles < cycles) {
        uint32_t pc = a.cpu.pc();
        if (a.bus.code_page(pc).bytes) ++o.served_steps;
        paged->step();
        plain->step();
        ++o.steps;
        std::string d = difference(a, b);
        if (!d.empty()) {
            ADD_FAILURE() << name << ": differ after step " << o.steps << " (from 0x" << std::hex << pc << ", "
                          << (b.cpu.thumb() ? "Thumb" : "ARM") << "):" << d;
            return o;
        }
    }
    EXPECT_EQ(a.bus.ppu.picture, b.bus.ppu.picture) << name;
    return o;
}

constexpr uint64_t FRAME = emu_gba::Gba::CYCLES_PER_FRAME;

#ifdef GBA_PROGRAMS
TEST(CodePages, OwnProgramsRunAlikeWithAndWithoutServedPages) {
    // BIOS calls and interrupts, the backup chips, wait states with and without the prefetch
    // buffer, and halting.
    for (const char* name : {"bios", "backup", "waitstates", "idle"}) {
        auto image = read_file(std::string(GBA_PROGRAMS) + "/" + name + ".gba");
        ASSERT_FALSE(image.empty()) << "missing program " << name;
        if (image.size() < 0x200) image.resize(0x200, 0);
        Outcome o = lockstep(image, 12 * FRAME, name);
        EXPECT_GT(o.served_steps, o.steps / 2) << name;
    }
}
#endif

// Which pages a code fetch may read straight from: only those whose every read answers the
// memory's own bytes.
TEST(CodePages, ServedOnlyWhereReadsAreTheBytes) {
    auto image = [](const char* code, const char* text) {
        std::vector<uint8_t> r = rom({0xEAFFFFFE}, 0x2800);  // two whole pages and half a third
        std::memcpy(&r[0xAC], code, 4);
        if (text) std::memcpy(&r[0x1000], text, std::strlen(text));
        return r;
    };
    auto machine = [](const std::vector<uint8_t>& r) {
        emu_gba_cart::cartridge::Cartridge cart(r, std::nullopt, 0);
        return emu_gba::bus::Bus::create(std::move(cart), emu_gba::bios::stub_image());
    };
    emu_gba::bus::Bus plain = machine(image("ABCE", nullptr));
    emu_gba::bus::Bus eeprom = machine(image("ABCE", "EEPROM_V"));
    emu_gba::bus::Bus clock = machine(image("U32E", nullptr));  // a game with the real-time clock
    emu_gba::bus::Bus patched = machine(image("ABCE", nullptr));
    patched.patches.push_back({0x10, 0x00, std::nullopt});
    struct Case {
        const char* what;
        emu_gba::bus::Bus* bus;
        uint32_t address;
        bool served;
    };
    const Case cases[] = {
        {"ROM", &plain, 0x08001234, true},
        {"ROM mirror", &plain, 0x0C001234, true},
        {"the page the ROM ends in", &plain, 0x08002FFC, true},
        {"past the ROM", &plain, 0x08003000, false},
        {"backup chip", &plain, 0x0E000000, false},
        {"BIOS", &plain, 0x00003FFC, true},
        {"past the BIOS", &plain, 0x00004000, false},
        {"EWRAM", &plain, 0x0203F000, true},
        {"IWRAM", &plain, 0x03007FFC, true},
        {"I/O", &plain, 0x04000000, false},
        {"palette", &plain, 0x05000000, false},
        {"VRAM", &plain, 0x06000000, false},
        {"OAM", &plain, 0x07000000, false},
        {"EEPROM cart ROM", &eeprom, 0x08001000, true},
        {"EEPROM window", &eeprom, 0x0D000000, false},
        {"clock port page", &clock, 0x080000C4, false},
        {"clock port page mirror", &clock, 0x0A000000, false},
        {"clock cart's next page", &clock, 0x08001000, true},
        {"patched ROM", &patched, 0x08001000, false},
        {"patched game's RAM", &patched, 0x03000000, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bus->code_page(c.address).bytes != nullptr, c.served) << c.what;
    // The tail page reads as the bus does, past the ROM's end as well.
    const uint8_t* tail = plain.code_page(0x08002000).bytes;
    ASSERT_NE(tail, nullptr);
    for (uint32_t at : {0x0u, 0x7FEu, 0x800u, 0xFFEu})
        EXPECT_EQ(tail[at] | (tail[at + 1] << 8), plain.load_16(0x08002000 + at)) << at;
    // Mirrors of a RAM share the page.
    EXPECT_EQ(plain.code_page(0x03FF8010).bytes, plain.code_page(0x03000010).bytes);
}

// Patching the ROM a program runs from takes effect although its page was being served.
TEST(CodePages, PatchesReachCodeAlreadyRunning) {
    // loop: mov r0, #1; add r1, r1, #1; b loop
    auto g = make(rom({0xE3A00001, 0xE2811001, 0xEAFFFFFC}, 0x2000));
    ASSERT_NE(g, nullptr);
    frames(*g, 2);
    EXPECT_EQ(g->machine().cpu.registers[0], 1u);
    g->set_rom_patches(0, {{0x08000000, 0x02, uint8_t{0x01}}});  // mov r0, #2
    frames(*g, 2);
    EXPECT_EQ(g->machine().cpu.registers[0], 2u);
    g->set_rom_patches(0, {});
    frames(*g, 2);
    EXPECT_EQ(g->machine().cpu.registers[0], 1u);
}

// Each folder of public test programs (and the one program beside them), for a little machine time each.
class CodePagesSuite : public ::testing::TestWithParam<const char*> {};

TEST_P(CodePagesSuite, RunsAlikeWithAndWithoutServedPages) {
    KIVREL_NEEDS_TESTROMS();
    std::filesystem::path folder = kivrel_test::testroms_dir() / "gba" / GetParam();
    std::vector<std::filesystem::path> roms;
    if (std::filesystem::is_regular_file(folder)) {
        roms.push_back(folder);
    } else {
        ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
        for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
            if (e.path().extension() == ".gba") roms.push_back(e.path());
    }
    std::sort(roms.begin(), roms.end());
    ASSERT_FALSE(roms.empty()) << folder;
    uint64_t served = 0;
    for (const auto& path : roms) {
        Outcome o = lockstep(read_file(path.string()), 40 * FRAME, path.filename().string());
        served += o.served_steps;
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(served, 0u);
}

INSTANTIATE_TEST_SUITE_P(Gba, CodePagesSuite,
                         ::testing::Values("alyosha-gba-tests/STM_ALU_IMM.gba", "alyosha-gba-tests/DMA", "alyosha-gba-tests/Interactions",
                                           "alyosha-gba-tests/LDM", "alyosha-gba-tests/Serial",
                                           "alyosha-gba-tests/fifo_dma", "alyosha-gba-tests/irq",
                                           "alyosha-gba-tests/ppu", "alyosha-gba-tests/prefetcher",
                                           "alyosha-gba-tests/thumb", "destoer-gba-tests", "fuzzarm",
                                           "jsmolka-gba-tests", "ladystarbreeze-gba-test-collection",
                                           "ladystarbreeze-gba-tests", "nba-hw-test"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string s = info.param;
                             for (char& c : s)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

}  // namespace

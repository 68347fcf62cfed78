// Public ARM7TDMI test ROMs run on a bare GBA memory map (no video, no BIOS): the programs'
// own verdicts are read from their registers and from the result dump they leave in memory.
#include <filesystem>
#include <fstream>

#include "gba_bus.hpp"

namespace {

namespace fs = std::filesystem;
using test::GbaBus;

// Pairs one ARM7 with a GbaBus. `load` must run before `run`, because it sets the registers and
// fills the pipeline.
struct GbaRun {
    test::Arm7 cpu;
    GbaBus bus;
    bool idle_loop = false;

    bool load(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        bus.rom.assign(std::istreambuf_iterator<char>(in), {});
        // A missing or empty file returns false before any processor state is touched.
        if (bus.rom.empty()) return false;
        // The state the BIOS leaves when it starts a cartridge.
        cpu.set_cpsr(emu_arm::mode::IRQ | emu_arm::psr::I | emu_arm::psr::F);
        // Each `set_cpsr` switches banks so the R13 written next is that mode's own stack pointer;
        // System comes last, so the program starts in System mode.
        cpu.registers[13] = 0x03007FA0;
        cpu.set_cpsr(emu_arm::mode::SUPERVISOR | emu_arm::psr::I | emu_arm::psr::F);
        cpu.registers[13] = 0x03007FE0;
        cpu.set_cpsr(emu_arm::mode::SYSTEM);
        cpu.registers[13] = 0x03007F00;
        cpu.registers[15] = 0x08000000;
        // The pipeline is refilled only after R15 is set, so the first fetches come from the start
        // of the ROM.
        cpu.reload_pipeline(bus);
        return true;
    }
    // Runs until the program branches to itself.
    void run(uint64_t budget) {
        // The loop stops at the first step that leaves the PC where it was, which is a branch to
        // itself; if the budget runs out, `idle_loop` stays false.
        for (uint64_t i = 0; i < budget; ++i) {
            uint32_t pc = cpu.pc();
            cpu.step(bus);
            if (cpu.pc() == pc) {
                idle_loop = true;
                return;
            }
        }
    }
};

fs::path rom_path(const char* relative) { return fs::path(KIVREL_SHARED_DIR) / "testroms" / "gba" / relative; }

TEST(GbaRoms, JsmolkaArmAndThumb) {
    struct Case {
        const char* rom;
        int result_register;
    };
    for (Case c : {Case{"jsmolka-gba-tests/arm/arm.gba", 12}, Case{"jsmolka-gba-tests/thumb/thumb.gba", 7},
                   Case{"alyosha-gba-tests/thumb/cpy.gba", 12}}) {
        // GTEST_SKIP ends the whole test, so the cases after a missing ROM do not run either.
        if (!fs::exists(rom_path(c.rom))) GTEST_SKIP() << "test ROM missing: " << c.rom;
        GbaRun run;
        ASSERT_TRUE(run.load(rom_path(c.rom)));
        run.run(20'000'000);
        EXPECT_TRUE(run.idle_loop) << c.rom << " never reached its final loop; pc " << std::hex << run.cpu.pc();
        // The register holds zero when every test passed; otherwise its value is printed as the
        // number of the failed test.
        EXPECT_EQ(run.cpu.registers[c.result_register], 0u) << c.rom << ": failed test " << run.cpu.registers[c.result_register];
    }
}

TEST(GbaRoms, FuzzArm) {
    for (const char* rom : {"fuzzarm/ARM_DataProcessing.gba", "fuzzarm/ARM_Any.gba", "fuzzarm/THUMB_DataProcessing.gba",
                            "fuzzarm/FuzzARM.gba"}) {
        if (!fs::exists(rom_path(rom))) GTEST_SKIP() << "test ROM missing: " << rom;
        GbaRun run;
        ASSERT_TRUE(run.load(rom_path(rom)));
        run.run(50'000'000);
        // The program leaves its verdict in the first word of EWRAM; only the two listed patterns
        // count as failure, and any other value passes.
        uint32_t state = run.bus.read(0x02000000, 4);
        bool failed = state == 0x41414141 || state == 0x54545454;  // "AAAA" / "TTTT"
        // The twelve bytes at EWRAM offset 4 are shown as text in the failure message.
        std::string opcode(reinterpret_cast<const char*>(&run.bus.ewram[4]), 12);
        EXPECT_FALSE(failed) << rom << ": " << opcode << " r0 " << std::hex << run.bus.read(0x02000010, 4) << " r1 "
                             << run.bus.read(0x02000014, 4) << " r2 " << run.bus.read(0x02000018, 4) << " cpsr "
                             << run.bus.read(0x0200001C, 4) << " got " << run.bus.read(0x02000020, 4) << " "
                             << run.bus.read(0x02000024, 4) << " " << run.bus.read(0x0200002C, 4) << " expected "
                             << run.bus.read(0x02000030, 4) << " " << run.bus.read(0x02000034, 4) << " "
                             << run.bus.read(0x0200003C, 4);
        EXPECT_TRUE(run.idle_loop) << rom << " never reached its final loop; pc " << std::hex << run.cpu.pc();
    }
}

}  // namespace

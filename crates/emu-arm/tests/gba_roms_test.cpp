// Public ARM7TDMI test ROMs run on a bare GBA memory map (no video, no BIOS): the programs'
// own verdicts are read from their registers and from the result dump they leave in memory.
#include <filesystem>
#include <fstream>

#include "flat_bus.hpp"

namespace {

namespace fs = std::filesystem;

// Work RAM, I/O page, video memories, the cartridge ROM and SRAM, with GBA-like mirrors.
struct GbaBus {
    std::vector<uint8_t> ewram = std::vector<uint8_t>(0x40000, 0);
    std::vector<uint8_t> iwram = std::vector<uint8_t>(0x8000, 0);
    std::vector<uint8_t> io = std::vector<uint8_t>(0x400, 0);
    std::vector<uint8_t> palette = std::vector<uint8_t>(0x400, 0);
    std::vector<uint8_t> vram = std::vector<uint8_t>(0x20000, 0);
    std::vector<uint8_t> oam = std::vector<uint8_t>(0x400, 0);
    std::vector<uint8_t> sram = std::vector<uint8_t>(0x10000, 0xFF);
    std::vector<uint8_t> rom;
    uint32_t status_reads = 0;

    uint8_t* place(uint32_t a, bool write) {
        switch (a >> 24) {
            case 0x02: return &ewram[a & 0x3FFFF];
            case 0x03: return &iwram[a & 0x7FFF];
            case 0x04: return (a & 0xFFFFFF) < 0x400 ? &io[a & 0x3FF] : nullptr;
            case 0x05: return &palette[a & 0x3FF];
            case 0x06: {
                uint32_t off = a & 0x1FFFF;
                if (off >= 0x18000) off -= 0x8000;
                return &vram[off];
            }
            case 0x07: return &oam[a & 0x3FF];
            case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
                uint32_t off = a & 0x01FFFFFF;
                return !write && off < rom.size() ? &rom[off] : nullptr;
            }
            case 0x0E: case 0x0F: return &sram[a & 0xFFFF];
            default: return nullptr;
        }
    }
    uint32_t byte(uint32_t a) {
        if (a == 0x04000130) return 0xFF;  // KEYINPUT: nothing pressed
        if (a == 0x04000004) return (++status_reads >> 4) & 1;  // DISPSTAT: VBlank comes and goes
        if (a == 0x04000131) return 0x03;
        uint8_t* p = place(a, false);
        if (p) return *p;
        if ((a >> 24) >= 0x08 && (a >> 24) <= 0x0D) return ((a & 0x01FFFFFF) >> 1 >> ((a & 1) * 8)) & 0xFF;
        return 0;
    }
    uint32_t read(uint32_t a, int n) {
        a &= ~static_cast<uint32_t>(n - 1);
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= byte(a + i) << (8 * i);
        return v;
    }
    void write(uint32_t a, uint32_t v, int n) {
        a &= ~static_cast<uint32_t>(n - 1);
        for (int i = 0; i < n; ++i)
            if (uint8_t* p = place(a + i, true)) *p = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t read_8(uint32_t a, uint8_t) { return read(a, 1); }
    uint32_t read_16(uint32_t a, uint8_t) { return read(a, 2); }
    uint32_t read_32(uint32_t a, uint8_t) { return read(a, 4); }
    void write_8(uint32_t a, uint32_t v, uint8_t) { write(a, v, 1); }
    void write_16(uint32_t a, uint32_t v, uint8_t) { write(a, v, 2); }
    void write_32(uint32_t a, uint32_t v, uint8_t) { write(a, v, 4); }
    void idle() {}
};

struct GbaRun {
    test::Arm7 cpu;
    GbaBus bus;
    bool idle_loop = false;

    bool load(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        bus.rom.assign(std::istreambuf_iterator<char>(in), {});
        if (bus.rom.empty()) return false;
        // The state the BIOS leaves when it starts a cartridge.
        cpu.set_cpsr(emu_arm::mode::IRQ | emu_arm::psr::I | emu_arm::psr::F);
        cpu.registers[13] = 0x03007FA0;
        cpu.set_cpsr(emu_arm::mode::SUPERVISOR | emu_arm::psr::I | emu_arm::psr::F);
        cpu.registers[13] = 0x03007FE0;
        cpu.set_cpsr(emu_arm::mode::SYSTEM);
        cpu.registers[13] = 0x03007F00;
        cpu.registers[15] = 0x08000000;
        cpu.reload_pipeline(bus);
        return true;
    }
    // Runs until the program branches to itself.
    void run(uint64_t budget) {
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
        if (!fs::exists(rom_path(c.rom))) GTEST_SKIP() << "test ROM missing: " << c.rom;
        GbaRun run;
        ASSERT_TRUE(run.load(rom_path(c.rom)));
        run.run(20'000'000);
        EXPECT_TRUE(run.idle_loop) << c.rom << " never reached its final loop; pc " << std::hex << run.cpu.pc();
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
        uint32_t state = run.bus.read(0x02000000, 4);
        bool failed = state == 0x41414141 || state == 0x54545454;  // "AAAA" / "TTTT"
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

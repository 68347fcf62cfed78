/*
 * Helpers that turn raw test program binaries into a minimal cartridge image, boot it on fresh
 * hardware with stub BIOSes, and read results back from main RAM. boot_programs reads both
 * binaries, lays them out with make_rom and passes the image to boot_rom. Results are read as
 * words from two areas of main RAM through result9 and result7, and run_until_done steps whole
 * frames until the DONE marker shows in the chosen slots.
 */
#pragma once
// Building minimal .nds images from the test programs and running them on a machine.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "emu_nds/bios.hpp"
#include "emu_nds/bus.hpp"
#include "emu_nds/machine.hpp"

namespace nds_test {

inline std::vector<uint8_t> read_program(const std::string& name) {
    std::ifstream f(std::string(NDS_PROGRAM_DIR) + "/" + name + ".bin", std::ios::binary);
    // A missing file leaves the stream failed, so this yields an empty vector; boot_programs
    // reports that case.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Copies the value's bytes in the host's byte order.
inline void put32(std::vector<uint8_t>& rom, size_t at, uint32_t v) { std::memcpy(rom.data() + at, &v, 4); }

// A header of 0x200 bytes, then the ARM9 program at 0x200 (run at 0x02000000), then the ARM7
// program (run at 0x03800000).
inline std::vector<uint8_t> make_rom(const std::vector<uint8_t>& arm9, const std::vector<uint8_t>& arm7) {
    // Rounds the ARM7 offset up to a 0x200 boundary; for example, an ARM9 program of 0x104 bytes
    // gives 0x503 & ~0x1FF = 0x400.
    size_t arm7_at = (0x200 + arm9.size() + 0x1FF) & ~size_t{0x1FF};
    std::vector<uint8_t> rom(arm7_at + arm7.size(), 0);
    std::memcpy(rom.data(), "KIVRELTEST\0\0", 12);
    put32(rom, 0x20, 0x200);
    put32(rom, 0x24, 0x02000000);
    put32(rom, 0x28, 0x02000000);
    put32(rom, 0x2C, static_cast<uint32_t>(arm9.size()));
    put32(rom, 0x30, static_cast<uint32_t>(arm7_at));
    put32(rom, 0x34, 0x03800000);
    put32(rom, 0x38, 0x03800000);
    put32(rom, 0x3C, static_cast<uint32_t>(arm7.size()));
    rom[0x6C] = 0x34;
    rom[0x6D] = 0x12;
    rom[0x15E] = 0xCD;
    rom[0x15F] = 0xAB;
    std::memcpy(rom.data() + 0x200, arm9.data(), arm9.size());
    std::memcpy(rom.data() + arm7_at, arm7.data(), arm7.size());
    return rom;
}

inline emu_nds::hardware::Hardware fresh_hardware() {
    return emu_nds::hardware::Hardware(emu_nds::bios::stub_arm9(), emu_nds::bios::stub_arm7());
}

inline std::unique_ptr<emu_nds::machine::Machine> boot_rom(std::vector<uint8_t> rom) {
    emu_nds::hardware::Hardware hw = fresh_hardware();
    hw.cart.rom = std::move(rom);
    hw.cart.chip_id = 0x00000FC2;
    return std::make_unique<emu_nds::machine::Machine>(emu_nds::machine::Machine::boot(std::move(hw), true));
}

inline std::unique_ptr<emu_nds::machine::Machine> boot_programs(const std::string& arm9, const std::string& arm7) {
    auto a9 = read_program(arm9);
    auto a7 = read_program(arm7);
    // EXPECT does not stop the test, so an empty program is still built into the image.
    EXPECT_FALSE(a9.empty()) << arm9;
    EXPECT_FALSE(a7.empty()) << arm7;
    return boot_rom(make_rom(a9, a7));
}

inline uint32_t word(const emu_nds::machine::Machine& m, uint32_t address) {
    uint32_t v;
    // Only the low 22 bits index main RAM, so 0x02300000 reads at offset 0x300000.
    std::memcpy(&v, m.hw.main_ram.data() + (address & 0x3FFFFF), 4);
    return v;
}
inline uint32_t result9(const emu_nds::machine::Machine& m, unsigned i) { return word(m, 0x02300000 + 4 * i); }
inline uint32_t result7(const emu_nds::machine::Machine& m, unsigned i) { return word(m, 0x02310000 + 4 * i); }

inline constexpr uint32_t DONE = 0xD0E5D0E5u;

// Runs frames until both done markers are set (slot `slot` of each side) or `frames` have passed.
inline int run_until_done(emu_nds::machine::Machine& m, unsigned slot9, unsigned slot7, int frames = 30) {
    for (int f = 0; f < frames; ++f) {
        m.run_frame();
        // A slot of ~0u means that side is not waited on; finishing on the third frame returns 3.
        if ((slot9 == ~0u || result9(m, slot9) == DONE) && (slot7 == ~0u || result7(m, slot7) == DONE)) return f + 1;
    }
    // Returned when the frame budget runs out before both markers are set.
    return -1;
}

}  // namespace nds_test

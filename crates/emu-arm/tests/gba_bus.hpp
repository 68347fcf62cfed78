/*
 * Maps GBA-like addresses onto byte arrays so that cartridge test ROMs can run with nothing but
 * memory behind the processor. `place` resolves an address to a byte pointer, or null where
 * nothing is backed or writable. `byte` adds fixed answers for a few I/O bytes and a fallback for
 * reads past the ROM image. `read` and `write` build little-endian values one byte at a time from
 * an aligned address, and the sized entry points tally each access kind in `counts` before
 * forwarding. `status_reads` is state shared across calls, advanced by every DISPSTAT read.
 */
#pragma once
// A bare GBA memory map for running public ARM7TDMI test ROMs without the GBA core.

#include <cstdint>
#include <vector>

#include "flat_bus.hpp"

namespace test {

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
    Counts counts;

    uint8_t* place(uint32_t a, bool write) {
        switch (a >> 24) {
            case 0x02: return &ewram[a & 0x3FFFF];
            case 0x03: return &iwram[a & 0x7FFF];
            // Only the first 0x400 bytes of this page are backed; other addresses get null, so
            // reads give 0 and writes are dropped.
            case 0x04: return (a & 0xFFFFFF) < 0x400 ? &io[a & 0x3FF] : nullptr;
            case 0x05: return &palette[a & 0x3FF];
            case 0x06: {
                uint32_t off = a & 0x1FFFF;
                // Offsets 0x18000-0x1FFFF fold onto 0x10000-0x17FFF, which keeps every index
                // inside the 0x20000-byte vector.
                if (off >= 0x18000) off -= 0x8000;
                return &vram[off];
            }
            case 0x07: return &oam[a & 0x3FF];
            case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
                uint32_t off = a & 0x01FFFFFF;
                // Writes always get null and are dropped, so the ROM cannot change; reads past the
                // image fall through to the fallback in `byte`.
                return !write && off < rom.size() ? &rom[off] : nullptr;
            }
            case 0x0E: case 0x0F: return &sram[a & 0xFFFF];
            default: return nullptr;
        }
    }
    uint32_t byte(uint32_t a) {
        if (a == 0x04000130) return 0xFF;  // KEYINPUT: nothing pressed
        // The counter rises on every read of this byte, so reads 1-15 return 0 and reads 16-31
        // return 1, and so on; a polling loop therefore sees the bit change.
        if (a == 0x04000004) return (++status_reads >> 4) & 1;  // DISPSTAT: VBlank comes and goes
        if (a == 0x04000131) return 0x03;
        uint8_t* p = place(a, false);
        if (p) return *p;
        // A read past the ROM image returns the address's halfword index, taking the low byte at
        // even addresses and the high byte at odd ones: for 0x08100002 the index is 0x80001, which
        // gives 0x01.
        if ((a >> 24) >= 0x08 && (a >> 24) <= 0x0D) return ((a & 0x01FFFFFF) >> 1 >> ((a & 1) * 8)) & 0xFF;
        return 0;
    }
    uint32_t read(uint32_t a, int n) {
        // Rounds the address down to a multiple of n, which must be a power of two; a 4-byte read
        // at 0x...3 reads from 0x...0.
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
    // The comma operator counts the access first and then returns the read value unchanged.
    uint32_t read_8(uint32_t a, uint8_t k) { return counts.count(k), read(a, 1); }
    uint32_t read_16(uint32_t a, uint8_t k) { return counts.count(k), read(a, 2); }
    uint32_t read_32(uint32_t a, uint8_t k) { return counts.count(k), read(a, 4); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { counts.count(k), write(a, v, 1); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { counts.count(k), write(a, v, 2); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { counts.count(k), write(a, v, 4); }
    void idle() { counts.idle++; }
};

// Fails the build if GbaBus stops meeting the processor's bus requirements.
static_assert(emu_arm::Bus<GbaBus>);

}  // namespace test

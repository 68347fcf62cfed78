// The memory map: untimed reads and writes of every region.

#include <algorithm>
#include <bit>

#include "bus.hpp"
#include "io_registers.hpp"

namespace emu_gba::bus {

namespace {
// These helpers assemble values little-endian. Callers mask and align the offset before calling.
inline uint16_t get16(const std::vector<uint8_t>& m, uint32_t at) {
    return static_cast<uint16_t>(m[at] | (m[at + 1] << 8));
}
inline uint32_t get32(const std::vector<uint8_t>& m, uint32_t at) {
    return m[at] | (m[at + 1] << 8) | (m[at + 2] << 16) | (uint32_t{m[at + 3]} << 24);
}
inline void put16(std::vector<uint8_t>& m, uint32_t at, uint16_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void put32(std::vector<uint8_t>& m, uint32_t at, uint32_t v) {
    m[at] = static_cast<uint8_t>(v);
    m[at + 1] = static_cast<uint8_t>(v >> 8);
    m[at + 2] = static_cast<uint8_t>(v >> 16);
    m[at + 3] = static_cast<uint8_t>(v >> 24);
}
// Offsets 0x18000..0x1FFFF fold down by 0x8000. For example, 0x0601A000 gives 0x1A000, which
// becomes 0x12000.
inline uint32_t vram_offset(uint32_t a) {
    uint32_t off = a & 0x1FFFF;
    return off >= 0x18000 ? off - 0x8000 : off;
}
}  // namespace

// In the bitmap modes the first 16 KiB of the sprite area belong to the background, and its mirror
// at 0x18000..0x1BFFF reaches nothing: reads answer 0 and writes are lost.
bool Bus::vram_hole(uint32_t a) const {
    uint32_t mode = ppu.reg(io::DISPCNT) & 7;
    return (a & 0x1C000) == 0x18000 && mode >= 3 && mode <= 5;
}

// Patches are applied per byte: for each byte, the first patch matching its address, and its
// compare value if one is given, wins.
uint16_t Bus::rom_16(uint32_t a) {
    uint16_t v = cart.special(a) ? cart.read_16(a) : cart.rom_16(a);
    if (patches.empty()) return v;
    // Masking to 0x1FFFFFE makes the three ROM windows share the same patch addresses.
    uint32_t off = a & 0x1FFFFFE;
    uint8_t lo = static_cast<uint8_t>(v), hi = static_cast<uint8_t>(v >> 8);
    uint8_t nlo = lo, nhi = hi;
    bool done_lo = false, done_hi = false;
    for (const auto& p : patches) {
        if (!done_lo && p.address == off && (!p.compare || *p.compare == lo)) {
            nlo = p.value;
            done_lo = true;
        }
        if (!done_hi && p.address == (off | 1) && (!p.compare || *p.compare == hi)) {
            nhi = p.value;
            done_hi = true;
        }
    }
    return static_cast<uint16_t>(nlo | (nhi << 8));
}

emu_arm::CodePage Bus::code_page(uint32_t a) const {
    // The result is a 4 KiB page pointer or empty; it is empty wherever a direct pointer would
    // bypass special handling.
    if (!serve_code_pages) return {};
    switch (a >> 24) {
        case 0x00:
            // BIOS pages are served only when the whole 16 KiB image is present.
            if (a < 0x4000 && bios.size() >= 0x4000) return {bios.data() + (a & 0x3000), 0};
            return {};
        case 0x02: return {ewram.data() + (a & 0x3F000), 0};
        case 0x03: return {iwram.data() + (a & 0x7000), 0};
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: {
            // Not where patches, the EEPROM window or the clock's port answer instead of the ROM.
            uint32_t off = a & 0x1FFF000;
            if (!patches.empty() || cart.eeprom_window(a | 0xFFF) || (cart.rtc && off == 0)) return {};
            if (off + 0x1000 <= cart.rom.size()) return {cart.rom.data() + off, 0};
            // The last partial page comes from the copy built by make_rom_tail.
            if (off < cart.rom.size() && rom_tail.size() == 0x1000) return {rom_tail.data(), 0};
            return {};
        }
        default: return {};
    }
}

// For a ROM whose size is not a multiple of 4 KiB, copies the final page through cart.rom_16, so
// words past the end match what reads return. For example, size 0x12345 gives base 0x12000. A ROM
// whose size is a multiple of 4 KiB, or one over 32 MiB, gets no tail.
void Bus::make_rom_tail() {
    rom_tail.clear();
    uint32_t size = static_cast<uint32_t>(cart.rom.size());
    if (size % 0x1000 == 0 || size > 0x2000000) return;
    uint32_t base = size & ~0xFFFu;
    rom_tail.resize(0x1000);
    for (uint32_t i = 0; i < 0x1000; i += 2) {
        uint16_t v = cart.rom_16(base + i);
        rom_tail[i] = static_cast<uint8_t>(v);
        rom_tail[i + 1] = static_cast<uint8_t>(v >> 8);
    }
}

uint16_t Bus::load_16_slow(uint32_t a) {
    switch (a >> 24) {
        case 0x00:
            if (a < 0x4000) {
                if (in_bios) return get16(bios, a & 0x3FFE);
                // Outside the BIOS, reads return bios_latch, with address bit 1 picking the
                // halfword.
                return static_cast<uint16_t>(bios_latch >> (8 * (a & 2)));
            }
            return static_cast<uint16_t>(open_bus(a) >> (8 * (a & 2)));
        case 0x02: return get16(ewram, a & 0x3FFFE);
        case 0x03: return get16(iwram, a & 0x7FFE);
        case 0x04:
            if (a < io::BASE + io::SIZE)
                if (auto v = read_io_16((a - io::BASE) & ~1u)) return *v;
            // If read_io_16 gives no value, the read falls back to open bus.
            return static_cast<uint16_t>(open_bus(a) >> (8 * (a & 2)));
        case 0x05: return get16(ppu.palette, a & 0x3FE);
        case 0x06: return vram_hole(a) ? 0 : get16(ppu.vram, vram_offset(a) & ~1u);
        case 0x07: return get16(ppu.oam, a & 0x3FE);
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: return rom_16(a);
        case 0x0E: case 0x0F: {
            uint8_t b = cart.read_backup(a);
            // The backup bus is 8 bits wide, so the byte is repeated: 0x5A reads as 0x5A5A.
            return static_cast<uint16_t>(b * 0x0101);
        }
        default: return static_cast<uint16_t>(open_bus(a) >> (8 * (a & 2)));
    }
}

uint32_t Bus::load_32_slow(uint32_t a) {
    switch (a >> 24) {
        case 0x00:
            if (a < 0x4000) {
                if (in_bios) return get32(bios, a & 0x3FFC);
                return bios_latch;
            }
            return open_bus(a);
        case 0x02: return get32(ewram, a & 0x3FFFC);
        case 0x03: return get32(iwram, a & 0x7FFC);
        case 0x05: return get32(ppu.palette, a & 0x3FC);
        case 0x06: return vram_hole(a) ? 0 : get32(ppu.vram, vram_offset(a) & ~3u);
        case 0x07: return get32(ppu.oam, a & 0x3FC);
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
            {
                uint32_t al = a & ~3u;
                // The word is built from two halfword reads so that patches apply to all four
                // bytes.
                return rom_16(al) | (uint32_t{rom_16(al + 2)} << 16);
            }
        case 0x0E: case 0x0F: return cart.read_backup(a) * 0x01010101u;
        case 0x04:
            if (a < io::BASE + io::SIZE) {
                uint32_t al = a & ~3u;
                uint32_t ob = open_bus(a);
                auto lo = read_io_16(al - io::BASE);
                auto hi = read_io_16(al + 2 - io::BASE);
                // Each half falls back to open bus on its own when read_io_16 gives no value.
                return (lo ? *lo : (ob & 0xFFFF)) | ((hi ? *hi : (ob >> 16)) << 16);
            }
            return open_bus(a);
        default: return open_bus(a);
    }
}

void Bus::store_8(uint32_t a, uint8_t v) {
    switch (a >> 24) {
        case 0x02: ewram[a & 0x3FFFF] = v; break;
        case 0x03: iwram[a & 0x7FFF] = v; break;
        case 0x04:
            if (a < io::BASE + io::SIZE) write_io_8(a - io::BASE, v);
            break;
        // A byte written to the palette lands in both halves of its halfword.
        case 0x05: put16(ppu.palette, a & 0x3FE, static_cast<uint16_t>(v * 0x0101)); break;
        case 0x06: {
            if (vram_hole(a)) break;
            uint32_t off = vram_offset(a);
            // Byte writes reach up to 0x14000 in the bitmap modes and 0x10000 otherwise; higher
            // offsets drop the write.
            uint32_t limit = (ppu.reg(io::DISPCNT) & 7) >= 3 && (ppu.reg(io::DISPCNT) & 7) <= 5 ? 0x14000 : 0x10000;
            if (off < limit) put16(ppu.vram, off & ~1u, static_cast<uint16_t>(v * 0x0101));
            break;
        }
        case 0x0E: case 0x0F: cart.write_backup(a, v); break;
        default: break;
    }
}

void Bus::store_16(uint32_t a, uint16_t v) {
    switch (a >> 24) {
        case 0x02: put16(ewram, a & 0x3FFFE, v); break;
        case 0x03: put16(iwram, a & 0x7FFE, v); break;
        case 0x04:
            if (a < io::BASE + io::SIZE) write_io_16((a - io::BASE) & ~1u, v);
            break;
        case 0x05: put16(ppu.palette, a & 0x3FE, v); break;
        case 0x06:
            if (!vram_hole(a)) put16(ppu.vram, vram_offset(a) & ~1u, v);
            break;
        case 0x07: put16(ppu.oam, a & 0x3FE, v); break;
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
            cart.write_16(a & ~1u, v, cycles);
            break;
        // Address bit 0 picks which byte of the halfword reaches the backup.
        case 0x0E: case 0x0F: cart.write_backup(a, static_cast<uint8_t>(v >> (8 * (a & 1)))); break;
        default: break;
    }
}

void Bus::store_32(uint32_t a, uint32_t v) {
    switch (a >> 24) {
        case 0x02: put32(ewram, a & 0x3FFFC, v); break;
        case 0x03: put32(iwram, a & 0x7FFC, v); break;
        // Rotating by the address's low two bits picks the byte; for example a & 3 = 2 sends bits
        // 16–23.
        case 0x0E: case 0x0F: cart.write_backup(a, static_cast<uint8_t>(std::rotr(v, static_cast<int>(8 * (a & 3))))); break;
        // Every other region is split into two halfword stores, low half first, so they follow
        // store_16's rules.
        default: {
            uint32_t al = a & ~3u;
            store_16(al, static_cast<uint16_t>(v));
            store_16(al + 2, static_cast<uint16_t>(v >> 16));
        }
    }
}

}  // namespace emu_gba::bus

#include <algorithm>
#include <bit>

#include "bus.hpp"

namespace emu_gba::bus {

namespace {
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
inline uint32_t vram_offset(uint32_t a) {
    uint32_t off = a & 0x1FFFF;
    return off >= 0x18000 ? off - 0x8000 : off;
}
}  // namespace

// In the bitmap modes the first 16 KiB of the sprite area belong to the background, and its mirror
// at 0x18000..0x1BFFF reaches nothing: reads answer 0 and writes are lost.
bool Bus::vram_hole(uint32_t a) const {
    uint32_t mode = ppu.reg(0) & 7;
    return (a & 0x1C000) == 0x18000 && mode >= 3 && mode <= 5;
}

uint16_t Bus::rom_16(uint32_t a) {
    uint16_t v = cart.special(a) ? cart.read_16(a) : cart.rom_16(a);
    if (patches.empty()) return v;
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

uint16_t Bus::load_16_slow(uint32_t a) {
    switch (a >> 24) {
        case 0x00:
            if (a < 0x4000) {
                if (in_bios) return get16(bios, a & 0x3FFE);
                return static_cast<uint16_t>(bios_latch >> (8 * (a & 2)));
            }
            return static_cast<uint16_t>(open_bus(a) >> (8 * (a & 2)));
        case 0x02: return get16(ewram, a & 0x3FFFE);
        case 0x03: return get16(iwram, a & 0x7FFE);
        case 0x04:
            if (a < 0x04000400)
                if (auto v = read_io_16(a & 0x3FE)) return *v;
            return static_cast<uint16_t>(open_bus(a) >> (8 * (a & 2)));
        case 0x05: return get16(ppu.palette, a & 0x3FE);
        case 0x06: return vram_hole(a) ? 0 : get16(ppu.vram, vram_offset(a) & ~1u);
        case 0x07: return get16(ppu.oam, a & 0x3FE);
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: return rom_16(a);
        case 0x0E: case 0x0F: {
            uint8_t b = cart.read_backup(a);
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
                return rom_16(al) | (uint32_t{rom_16(al + 2)} << 16);
            }
        case 0x0E: case 0x0F: return cart.read_backup(a) * 0x01010101u;
        case 0x04:
            if (a < 0x04000400) {
                uint32_t al = a & ~3u;
                uint32_t ob = open_bus(a);
                auto lo = read_io_16(al & 0x3FE);
                auto hi = read_io_16((al + 2) & 0x3FE);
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
            if (a < 0x04000400) write_io_8(a & 0x3FF, v);
            break;
        case 0x05: put16(ppu.palette, a & 0x3FE, static_cast<uint16_t>(v * 0x0101)); break;
        case 0x06: {
            if (vram_hole(a)) break;
            uint32_t off = vram_offset(a);
            uint32_t limit = (ppu.reg(0) & 7) >= 3 && (ppu.reg(0) & 7) <= 5 ? 0x14000 : 0x10000;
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
            if (a < 0x04000400) write_io_16(a & 0x3FE, v);
            break;
        case 0x05: put16(ppu.palette, a & 0x3FE, v); break;
        case 0x06:
            if (!vram_hole(a)) put16(ppu.vram, vram_offset(a) & ~1u, v);
            break;
        case 0x07: put16(ppu.oam, a & 0x3FE, v); break;
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
            cart.write_16(a & ~1u, v, cycles);
            break;
        case 0x0E: case 0x0F: cart.write_backup(a, static_cast<uint8_t>(v >> (8 * (a & 1)))); break;
        default: break;
    }
}

void Bus::store_32(uint32_t a, uint32_t v) {
    switch (a >> 24) {
        case 0x02: put32(ewram, a & 0x3FFFC, v); break;
        case 0x03: put32(iwram, a & 0x7FFC, v); break;
        case 0x0E: case 0x0F: cart.write_backup(a, static_cast<uint8_t>(std::rotr(v, static_cast<int>(8 * (a & 3))))); break;
        default: {
            uint32_t al = a & ~3u;
            store_16(al, static_cast<uint16_t>(v));
            store_16(al + 2, static_cast<uint16_t>(v >> 16));
        }
    }
}

// ---------------------------------------------------------------- I/O registers

std::optional<uint16_t> Bus::read_io_16(uint32_t off) const {
    auto raw = [&](uint32_t o) { return static_cast<uint16_t>(io[o] | (io[o + 1] << 8)); };
    if (off < 0x58) {
        switch (off) {
            case 0x00: case 0x02: case 0x0C: case 0x0E: return ppu.reg(off);
            case 0x04: {
                uint16_t d = ppu.reg(4);
                uint16_t v = d & 0xFF38;
                if (ppu.line >= 160 && ppu.line <= 226) v |= 1;
                if (ppu.in_hblank) v |= 2;
                if (ppu.line == (d >> 8)) v |= 4;
                return v;
            }
            case 0x06: return ppu.line;
            case 0x08: case 0x0A: return ppu.reg(off) & 0xDFFF;
            case 0x48: case 0x4A: return ppu.reg(off) & 0x3F3F;
            case 0x50: return ppu.reg(off) & 0x3FFF;
            case 0x52: return ppu.reg(off) & 0x1F1F;
            default: return std::nullopt;
        }
    }
    if (off >= 0x60 && off < 0x8C) return apu.read_16(off - 0x60);
    if (off >= 0x90 && off < 0xA0) return apu.read_16(off - 0x60);
    if (off >= 0xB0 && off < 0xE0) {
        uint32_t r = (off - 0xB0) % 12;
        if (r == 8) return 0;
        if (r == 10) return dma[(off - 0xB0) / 12].control & 0xFFE0;
        return std::nullopt;
    }
    if (off >= 0x100 && off < 0x110) {
        int i = static_cast<int>((off - 0x100) / 4);
        return (off & 2) ? timers[i].control : timer_counter(i);
    }
    if (off >= 0x120 && off < 0x12C) return serial_read(off);
    switch (off) {
        case 0x130: return keyinput;
        case 0x132: return raw(0x132) & 0xC3FF;
        case 0x134: return serial_read(0x134);
        case 0x136: case 0x142: case 0x15A: case 0x206: case 0x20A: case 0x302: return 0;
        case 0x140: return raw(0x140) & 0x0040;
        case 0x150: case 0x152: case 0x154: case 0x156: return 0;
        case 0x158: return raw(0x158) & 0x0030;
        case 0x200: return irq.ie;
        case 0x202: return irq.if_flags;
        case 0x204: return waitcnt;
        case 0x208: return irq.ime ? 1 : 0;
        case 0x300: return io[0x300];
        default: return std::nullopt;
    }
}

void Bus::write_io_16(uint32_t off, uint16_t v) {
    if (off == 0x202) {
        irq.if_written &= static_cast<uint16_t>(~v);
        schedule({EventKind::InterruptSync, 0}, cycles + 1);
        return;
    }
    io[off] = static_cast<uint8_t>(v);
    io[off + 1] = static_cast<uint8_t>(v >> 8);
    if (off < 0x58) {
        ppu.write_reg(off, v);
    } else if (off >= 0x60 && off < 0xA8) {
        apu.write_8(off - 0x60, static_cast<uint8_t>(v));
        apu.write_8(off - 0x60 + 1, static_cast<uint8_t>(v >> 8));
    } else if (off >= 0xB0 && off < 0xE0) {
        dma_write(off, v);
    } else if (off >= 0x100 && off < 0x110) {
        int i = static_cast<int>((off - 0x100) / 4);
        if (off & 2) {
            timers[i].written_control = v & 0xC7;
            schedule({EventKind::TimerControl, static_cast<uint8_t>(i)}, cycles + 1);
        } else {
            timers[i].written_reload = v;
            schedule({EventKind::TimerReload, static_cast<uint8_t>(i)}, cycles + 1);
        }
    } else if (off >= 0x120 && off < 0x128) {
        if (!serial.multiplayer_mode()) serial.multi[(off - 0x120) / 2] = v;
    } else {
        switch (off) {
            case 0x128: serial_write_siocnt(v); break;
            case 0x12A: serial.send = v; break;
            case 0x132: check_keypad_interrupt(); break;
            case 0x134: serial.rcnt = v; break;
            case 0x200:
                irq.ie_written = v & 0x3FFF;
                schedule({EventKind::InterruptSync, 0}, cycles + 1);
                break;
            case 0x204: {
                bool was = waitcnt & 0x4000;
                waitcnt = v & 0x5FFF;
                wait = WaitStates::make(waitcnt);
                if (was && !(waitcnt & 0x4000)) force_nonsequential = true;
                break;
            }
            case 0x208:
                irq.ime_written = v & 1;
                schedule({EventKind::InterruptSync, 0}, cycles + 1);
                break;
            default: break;
        }
    }
}

void Bus::write_io_8(uint32_t off, uint8_t v) {
    switch (off) {
        case 0x202:
        case 0x203:
            irq.if_written &= static_cast<uint16_t>(~(v << (8 * (off & 1))));
            schedule({EventKind::InterruptSync, 0}, cycles + 1);
            return;
        case 0x209: return;
        case 0x300: io[0x300] = v; return;
        case 0x301: halted = true; return;
        case 0x103: case 0x107: case 0x10B: case 0x10F: return;
        case 0x200:
        case 0x201: {
            uint16_t ie = irq.ie_written;
            ie = (off & 1) ? static_cast<uint16_t>((ie & 0xFF) | (v << 8)) : static_cast<uint16_t>((ie & 0xFF00) | v);
            irq.ie_written = ie & 0x3FFF;
            io[0x200] = static_cast<uint8_t>(irq.ie_written);
            io[0x201] = static_cast<uint8_t>(irq.ie_written >> 8);
            schedule({EventKind::InterruptSync, 0}, cycles + 1);
            return;
        }
        default: break;
    }
    if (off >= 0x60 && off < 0xA8) {
        apu.write_8(off - 0x60, v);
        return;
    }
    uint32_t base = off & ~1u;
    uint16_t value = (off & 1) ? static_cast<uint16_t>(io[base] | (v << 8)) : static_cast<uint16_t>(v | (io[base + 1] << 8));
    write_io_16(base, value);
}

// ---------------------------------------------------------------- DMA

void Bus::dma_write(uint32_t off, uint16_t v) {
    int n = static_cast<int>((off - 0xB0) / 12);
    uint32_t r = (off - 0xB0) % 12;
    uint32_t base = 0xB0 + 12 * n;
    DmaChannel& c = dma[n];
    auto raw32 = [&](uint32_t o) {
        return io[o] | (io[o + 1] << 8) | (io[o + 2] << 16) | (uint32_t{io[o + 3]} << 24);
    };
    if (r < 4) c.sad = raw32(base);
    else if (r < 8) c.dad = raw32(base + 4);
    else if (r == 8) c.count_reg = v;
    else {
        uint16_t old = c.control;
        c.control = n == 3 ? v : static_cast<uint16_t>(v & ~0x0800);
        if ((v & 0x8000) && !(old & 0x8000)) {
            uint32_t align = (v & 0x400) ? ~3u : ~1u;
            c.source = c.sad & (n == 0 ? 0x07FFFFFE : 0x0FFFFFFE) & align;
            c.dest = c.dad & (n == 3 ? 0x0FFFFFFE : 0x07FFFFFE) & align;
            uint32_t len = c.count_reg & (n == 3 ? 0xFFFF : 0x3FFF);
            if (len == 0) len = n == 3 ? 0x10000 : 0x4000;
            c.count = c.length = len;
            if (((v >> 12) & 3) == 0) schedule({EventKind::DmaStart, static_cast<uint8_t>(n)}, cycles + 2);
        }
        if (!(v & 0x8000)) {
            dma_pending &= static_cast<uint8_t>(~(1 << n));
            drop_events(EventKind::DmaStart, static_cast<uint8_t>(n));
        }
    }
}

void Bus::dma_unit(int n, bool& first) {
    DmaChannel& c = dma[n];
    uint32_t timing = (c.control >> 12) & 3;
    bool fifo = (n == 1 || n == 2) && timing == 3;
    bool word = fifo || (c.control & 0x400);
    if (c.count == c.length && (c.dest >> 24) == 0x0D && cart.backup.kind == emu_gba_cart::backup::Kind::Eeprom &&
        !cart.backup.address_bits && cart.eeprom_window(c.dest))
        cart.size_eeprom(c.length);
    auto kind_for = [&](uint32_t address) -> uint8_t {
        uint8_t k = access::BYPASS;
        if (address >= 0x08000000) {
            if (!first) k |= access::SEQUENTIAL;
        } else {
            k |= access::SEQUENTIAL;
        }
        return k;
    };
    // Read.
    uint32_t src = c.source;
    uint8_t rk = kind_for(src);
    wait_for_access(src, word, rk);
    uint32_t value;
    if (src < 0x02000000) {
        value = c.latch;
    } else {
        if (word) value = load_32(src & ~3u);
        else {
            uint32_t h = load_16(src & ~1u);
            value = h | (h << 16);
        }
        c.latch = value;
        dma_latch = value;
    }
    bool had_gamepak = src >= 0x08000000;
    uint32_t dst = c.dest;
    if (had_gamepak) first = false;
    uint8_t wk = kind_for(dst);
    wait_for_access(dst, word, wk);
    if (dst >= 0x08000000) first = false;
    if (fifo) {
        store_32(dst & ~3u, value);
    } else if (word) {
        store_32(dst & ~3u, value);
    } else {
        uint32_t h = value >> (8 * (dst & 2));
        store_16(dst & ~1u, static_cast<uint16_t>(h));
    }
    // Step.
    int32_t unit = word ? 4 : 2;
    uint32_t sc = (c.control >> 7) & 3, dc = (c.control >> 5) & 3;
    if (src >= 0x08000000 && src < 0x0E000000) sc = 0;
    if (sc == 0 || sc == 3) c.source += unit;
    else if (sc == 1) c.source -= unit;
    if (!fifo) {
        if (dc == 0 || dc == 3) c.dest += unit;
        else if (dc == 1) c.dest -= unit;
    }
    --c.count;
}

uint32_t Bus::run_dma() {
    if (!dma_pending) return 0;
    uint64_t start = cycles;
    pass(1);
    while (dma_pending) {
        int n = std::countr_zero(dma_pending);
        DmaChannel& c = dma[n];
        bool first = true;
        bool preempted = false;
        while (c.count > 0) {
            dma_unit(n, first);
            if (c.count > 0 && (dma_pending & ((1 << n) - 1))) {
                preempted = true;
                break;
            }
        }
        if (preempted) continue;
        dma_pending &= static_cast<uint8_t>(~(1 << n));
        uint32_t timing = (c.control >> 12) & 3;
        if ((c.control & 0x200) && timing != 0) {
            uint32_t len = c.count_reg & (n == 3 ? 0xFFFF : 0x3FFF);
            if (len == 0) len = n == 3 ? 0x10000 : 0x4000;
            c.count = c.length = len;
            if (((c.control >> 5) & 3) == 3) c.dest = c.dad & (n == 3 ? 0x0FFFFFFE : 0x07FFFFFE);
        } else {
            c.control &= 0x7FFF;
        }
        if (c.control & 0x4000) request_interrupt(0x100u << n, cycles + 1);
    }
    pass(1);
    return static_cast<uint32_t>(std::min<uint64_t>(cycles - start, 0xFFFFFFFF));
}

}  // namespace emu_gba::bus

// The I/O register block: what each register reads, and where each write goes.

#include "bus.hpp"

namespace emu_gba::bus {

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

}  // namespace emu_gba::bus

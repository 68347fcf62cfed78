// The I/O register block: what each register reads, and where each write goes.

#include "bus.hpp"
#include "io_registers.hpp"

namespace emu_gba::bus {

// Returns the value a read sees, or nullopt for offsets this code does not treat as readable. Some
// registers are computed live; others are masked copies of what was stored.
std::optional<uint16_t> Bus::read_io_16(uint32_t off) const {
    auto raw = [&](uint32_t o) { return static_cast<uint16_t>(io[o] | (io[o + 1] << 8)); };
    if (off < io::DISPLAY_END) {
        switch (off) {
            case io::DISPCNT: case io::GREENSWP: case io::BG2CNT: case io::BG3CNT: return ppu.reg(off);
            case io::DISPSTAT: {
                uint16_t d = ppu.reg(io::DISPSTAT);
                uint16_t v = d & 0xFF38;
                if (ppu.line >= 160 && ppu.line <= 226) v |= 1;
                if (ppu.in_hblank) v |= 2;
                if (ppu.line == (d >> 8)) v |= 4;
                return v;
            }
            case io::VCOUNT: return ppu.line;
            case io::BG0CNT: case io::BG1CNT: return ppu.reg(off) & 0xDFFF;
            case io::WININ: case io::WINOUT: return ppu.reg(off) & 0x3F3F;
            case io::BLDCNT: return ppu.reg(off) & 0x3FFF;
            case io::BLDALPHA: return ppu.reg(off) & 0x1F1F;
            default: return std::nullopt;
        }
    }
    if (off >= io::SOUND_START && off < io::SOUND_READABLE_END) return apu.read_16(apu::sound_offset(off));
    if (off >= io::WAVE_RAM && off < io::WAVE_RAM_END) return apu.read_16(apu::sound_offset(off));
    if (off >= io::DMA_START && off < io::DMA_END) {
        uint32_t r = (off - io::DMA_START) % io::DMA_BLOCK;
        // CNT_L reads 0 and CNT_H reads the control with its low five bits clear; the address
        // registers give nullopt.
        if (r == io::DMA_CNT_L) return 0;
        if (r == io::DMA_CNT_H) return dma[(off - io::DMA_START) / io::DMA_BLOCK].control & 0xFFE0;
        return std::nullopt;
    }
    if (off >= io::TIMERS_START && off < io::TIMERS_END) {
        int i = static_cast<int>((off - io::TIMERS_START) / io::TIMER_BLOCK);
        // The control halfword reads the stored control; the other halfword reads the timer's live
        // counter.
        return (off - io::timer_base(i) == io::TIMER_CNT_H) ? timers[i].control : timer_counter(i);
    }
    if (off >= io::SERIAL_START && off < io::SERIAL_END) return serial_read(off);
    switch (off) {
        case io::KEYINPUT: return keyinput;
        case io::KEYCNT: return raw(io::KEYCNT) & 0xC3FF;
        case io::RCNT: return serial_read(io::RCNT);
        // These offsets always read 0.
        case io::UNUSED_136: case io::UNUSED_142: case io::UNUSED_15A:
        case io::UNUSED_206: case io::UNUSED_20A: case io::UNUSED_302: return 0;
        case io::JOYCNT: return raw(io::JOYCNT) & 0x0040;
        case io::JOY_RECV: case io::JOY_RECV + 2: case io::JOY_TRANS: case io::JOY_TRANS + 2: return 0;
        case io::JOYSTAT: return raw(io::JOYSTAT) & 0x0030;
        case io::IE: return irq.ie;
        case io::IF: return irq.if_flags;
        case io::WAITCNT: return waitcnt;
        case io::IME: return irq.ime ? 1 : 0;
        case io::POSTFLG: return io[io::POSTFLG];
        default: return std::nullopt;
    }
}

// Stores the halfword and sends it on to the register's owner. Interrupt registers only change
// their written copies; the live IE, IF and IME values are updated by the InterruptSync one cycle
// later.
void Bus::write_io_16(uint32_t off, uint16_t v) {
    if (off == io::IF) {
        // Writing 1 clears that IF bit. Example: IF 0x0005 written with 0x0001 becomes 0x0004.
        irq.if_written &= static_cast<uint16_t>(~v);
        schedule({EventKind::InterruptSync, 0}, cycles + 1);
        return;
    }
    // The raw bytes are stored before dispatch, because dma_write reassembles its addresses from
    // them and the KEYCNT read uses them.
    io[off] = static_cast<uint8_t>(v);
    io[off + 1] = static_cast<uint8_t>(v >> 8);
    if (off < io::DISPLAY_END) {
        ppu.write_reg(off, v);
    } else if (off >= io::SOUND_START && off < io::SOUND_END) {
        // A sound write is sent on as two byte writes.
        apu.write_8(apu::sound_offset(off), static_cast<uint8_t>(v));
        apu.write_8(apu::sound_offset(off) + 1, static_cast<uint8_t>(v >> 8));
    } else if (off >= io::DMA_START && off < io::DMA_END) {
        dma_write(off, v);
    } else if (off >= io::TIMERS_START && off < io::TIMERS_END) {
        int i = static_cast<int>((off - io::TIMERS_START) / io::TIMER_BLOCK);
        if (off - io::timer_base(i) == io::TIMER_CNT_H) {
            // Timer writes take effect through an event one cycle later.
            timers[i].written_control = v & 0xC7;
            schedule({EventKind::TimerControl, static_cast<uint8_t>(i)}, cycles + 1);
        } else {
            timers[i].written_reload = v;
            schedule({EventKind::TimerReload, static_cast<uint8_t>(i)}, cycles + 1);
        }
    } else if (off >= io::SERIAL_START && off < io::SERIAL_DATA_END) {
        // Multiplayer data registers are written only while the serial port is not in multiplayer
        // mode.
        if (!serial.multiplayer_mode()) serial.multi[(off - io::SIOMULTI0) / 2] = v;
    } else {
        switch (off) {
            case io::SIOCNT: serial_write_siocnt(v); break;
            case io::SIOMLT_SEND: serial.send = v; break;
            case io::KEYCNT: check_keypad_interrupt(); break;
            case io::RCNT: serial.rcnt = v; break;
            case io::IE:
                irq.ie_written = v & 0x3FFF;
                schedule({EventKind::InterruptSync, 0}, cycles + 1);
                break;
            case io::WAITCNT: {
                bool was = waitcnt & 0x4000;
                // Only the bits in 0x5FFF are kept and the wait table is rebuilt; clearing bit 14
                // makes the next access nonsequential.
                waitcnt = v & 0x5FFF;
                wait = WaitStates::make(waitcnt);
                if (was && !(waitcnt & 0x4000)) force_nonsequential = true;
                break;
            }
            case io::IME:
                irq.ime_written = v & 1;
                schedule({EventKind::InterruptSync, 0}, cycles + 1);
                break;
            default: break;
        }
    }
}

// Handles the bytes that need special treatment. Sound bytes go straight through. Any other byte
// is merged with its stored partner byte and written as a halfword.
void Bus::write_io_8(uint32_t off, uint8_t v) {
    switch (off) {
        case io::IF:
        case io::IF + 1:
            irq.if_written &= static_cast<uint16_t>(~(v << (8 * (off & 1))));
            schedule({EventKind::InterruptSync, 0}, cycles + 1);
            return;
        // The high byte of IME and the timer control high bytes are ignored.
        case io::IME + 1: return;
        case io::POSTFLG: io[io::POSTFLG] = v; return;
        // A write of any value halts the CPU.
        case io::HALTCNT: halted = true; return;
        case io::TM0CNT_H + 1: case io::TM1CNT_H + 1: case io::TM2CNT_H + 1: case io::TM3CNT_H + 1: return;
        case io::IE:
        case io::IE + 1: {
            uint16_t ie = irq.ie_written;
            // Only the addressed half of the pending IE value is replaced; the result is stored
            // back into io as well.
            ie = (off & 1) ? static_cast<uint16_t>((ie & 0xFF) | (v << 8)) : static_cast<uint16_t>((ie & 0xFF00) | v);
            irq.ie_written = ie & 0x3FFF;
            io[io::IE] = static_cast<uint8_t>(irq.ie_written);
            io[io::IE + 1] = static_cast<uint8_t>(irq.ie_written >> 8);
            schedule({EventKind::InterruptSync, 0}, cycles + 1);
            return;
        }
        default: break;
    }
    if (off >= io::SOUND_START && off < io::SOUND_END) {
        apu.write_8(apu::sound_offset(off), v);
        return;
    }
    uint32_t base = off & ~1u;
    // Example: writing 0xAB to an odd offset whose even byte holds 0x12 writes 0xAB12 to the even
    // base.
    uint16_t value = (off & 1) ? static_cast<uint16_t>(io[base] | (v << 8)) : static_cast<uint16_t>(v | (io[base + 1] << 8));
    write_io_16(base, value);
}

}  // namespace emu_gba::bus

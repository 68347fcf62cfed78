/*
 * Implements the bus's less frequent paths: the count of quiet M-cycles that lets advance skip
 * device work, direct writes, the I/O register map, OAM and VRAM DMA, and the speed switch. Direct
 * and register writes skip the access timing that the header's read and write apply. A register
 * write zeroes the quiet count, so the next advance recomputes it. OAM DMA moves one byte per
 * M-cycle in dma_step, while VRAM DMA copies 16-byte blocks and then runs advance for the time
 * they take.
 */
#include "bus.hpp"

#include <algorithm>

namespace emu_gb::bus {

namespace {

// M-cycles before the one in which `bit` of a counter moving by 4 falls.
uint32_t cycles_before_fall(uint16_t counter, uint32_t bit) {
    // Rounds the counter up to the next multiple of 2*bit, where that bit falls. Example: counter
    // 0x1FF8 and bit 0x1000 give 0x2000, a distance of 8, and (8+3)/4-1 = 1 cycle before the one
    // in which the bit falls.
    uint32_t next = (static_cast<uint32_t>(counter) | (2 * bit - 1)) + 1;
    return (next - counter + 3) / 4 - 1;
}

}  // namespace

uint32_t Bus::quiet_cycles(uint32_t s) const {
    // A timer overflow or reload, or any DMA or joypad request in flight, acts within a single
    // cycle, so none may be skipped.
    if (timer.overflow || timer.reloaded || timer.reloaded_now) return 0;
    if (oam_dma.source || oam_dma.pending_source || oam_dma.bus_byte || joypad_request_at_) return 0;
    uint32_t q = 1u << 16;
    if (timer.tac & 4) q = std::min(q, cycles_before_fall(timer.counter, timer::Timer::kInputBit[timer.tac & 3]));
    q = std::min(q, cycles_before_fall(timer.counter, double_speed ? (1u << 13) : (1u << 12)));
    if (serial.countdown) q = std::min<uint32_t>(q, serial.countdown - 1u);
    if (ppu.lcdc & 0x80) {
        if (ppu.dot == 0 || ppu.visible_mode != ppu.mode) return 0;
        uint32_t next = ppu.next_event();
        if (ppu.dot >= next) return 0;
        // The minus one keeps the cycle that reaches the event out of the span: dot 100, next
        // event 180 and s 4 give 19 cycles, ending at dot 176.
        q = std::min(q, (next - ppu.dot - 1) / s);
    }
    return q;
}

void Bus::poke(uint16_t address, uint8_t v) {
    switch (address >> 12) {
    case 0x0: case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x6: case 0x7:
        cartridge.write_rom(address, v);
        return;
    case 0x8: case 0x9: ppu.vram[ppu.vbk * 0x2000u + (address & 0x1FFF)] = v; return;
    case 0xA: case 0xB: cartridge.write_ram(address, v); return;
    // 0xC000 and its echo at 0xE000 reach the fixed first 4 KiB, while 0xD000 and the echo from
    // 0xF000 up to 0xFDFF reach the selected bank.
    case 0xC: case 0xE: wram[address & 0xFFF] = v; return;
    case 0xD: wram[wram_bank * 0x1000u + (address & 0xFFF)] = v; return;
    default:
        if (address < 0xFE00) wram[wram_bank * 0x1000u + (address & 0xFFF)] = v;
        else if (address < 0xFEA0) ppu.oam[address - 0xFE00] = v;
        else if (address < 0xFF00) return;
        else if (address < 0xFF80) {
            io_write(address, v);
            // A register write can change when a device next reaches an edge, so the quiet stretch
            // is dropped.
            quiet_ = 0;
        }
        else if (address < 0xFFFF) hram[address - 0xFF80] = v;
        else interrupt_enable = v;
        return;
    }
}

uint8_t Bus::io_read(uint16_t address) const {
    bool c = cgb();
    switch (address) {
    case 0xFF00: return joypad.read();
    case 0xFF01: return serial.sb;
    case 0xFF02: return serial.read_sc();
    case 0xFF04: case 0xFF05: case 0xFF06: case 0xFF07: return timer.read(address);
    case 0xFF0F: return interrupt_flag | 0xE0;
    case 0xFF46: return oam_dma.dma_register;
    // Bit 7 shows the current speed and bit 0 a pending switch; on the monochrome model the
    // colour-only registers read 0xFF.
    case 0xFF4D: return c ? static_cast<uint8_t>((double_speed ? 0x80 : 0) | (speed_armed ? 1 : 0) | 0x7E) : 0xFF;
    case 0xFF50: return 0xFF;
    case 0xFF55:
        if (!c) return 0xFF;
        if (hdma.blocks == 0) return 0xFF;
        // While an HBlank transfer runs, bit 7 reads 0 and the rest give the remaining blocks
        // minus one; otherwise bit 7 is set.
        if (hdma.hblank) return (hdma.blocks - 1) & 0x7F;
        return static_cast<uint8_t>((hdma.blocks - 1) | 0x80);
    case 0xFF56: return c ? (rp | 0x3E) : 0xFF;
    case 0xFF70: return c ? (wram_bank | 0xF8) : 0xFF;
    case 0xFF72: return c ? reg_ff72 : 0xFF;
    case 0xFF73: return c ? reg_ff73 : 0xFF;
    case 0xFF74: return c ? reg_ff74 : 0xFF;
    case 0xFF75: return c ? (reg_ff75 | 0x8F) : 0xFF;
    case 0xFF76: case 0xFF77: return c ? 0x00 : 0xFF;
    default: break;
    }
    // Reading catches up the deferred sound work, which is no change of the machine's state.
    if (address >= 0xFF10 && address <= 0xFF3F) return const_cast<apu::Apu&>(apu).read(address);
    if ((address >= 0xFF40 && address <= 0xFF4B) || address == 0xFF4F || (address >= 0xFF68 && address <= 0xFF6C))
        return ppu.read_register(address);
    return 0xFF;
}

void Bus::io_write(uint16_t address, uint8_t v) {
    bool c = cgb();
    switch (address) {
    case 0xFF00:
        // The request comes two M-cycles later: 4 cycle counts in double speed, 8 otherwise.
        if (joypad.write(v)) joypad_request_at_ = cycles + 2 * (double_speed ? 2 : 4);
        return;
    case 0xFF01: case 0xFF02: serial.write(address, v, timer.counter); return;
    case 0xFF04: {
        // Resetting the divider drops the frame sequencer's bit to 0, so if that bit was 1 this
        // counts as its falling edge and clocks the sequencer once.
        uint16_t seq_bit = double_speed ? (1u << 13) : (1u << 12);
        bool was = (timer.counter & seq_bit) != 0;
        timer.write(address, v, interrupt_flag);
        if (was) apu.clock_frame_sequencer();
        return;
    }
    case 0xFF05: case 0xFF06: case 0xFF07: timer.write(address, v, interrupt_flag); return;
    case 0xFF0F: interrupt_flag = v & 0x1F; return;
    case 0xFF46:
        oam_dma.dma_register = v;
        // The transfer begins at the next dma_step, after that step's byte of any running
        // transfer, and replaces it.
        oam_dma.pending_source = static_cast<uint16_t>(v << 8);
        return;
    case 0xFF4D: if (c) speed_armed = (v & 1) != 0; return;
    case 0xFF50: if (v & 1) boot_mapped = false; return;
    case 0xFF51: if (c) hdma.source = static_cast<uint16_t>((hdma.source & 0x00FF) | (v << 8)); return;
    case 0xFF52: if (c) hdma.source = static_cast<uint16_t>((hdma.source & 0xFF00) | (v & 0xF0)); return;
    case 0xFF53: if (c) hdma.dest = static_cast<uint16_t>((hdma.dest & 0x00FF) | ((v & 0x1F) << 8)); return;
    case 0xFF54: if (c) hdma.dest = static_cast<uint16_t>((hdma.dest & 0xFF00) | (v & 0xF0)); return;
    case 0xFF55:
        if (!c) return;
        if ((v & 0x80) || !hdma.hblank || hdma.blocks == 0) {
            hdma.blocks = static_cast<uint8_t>((v & 0x7F) + 1);
            hdma.hblank = (v & 0x80) != 0;
            if (!hdma.hblank) {
                while (hdma.blocks) run_block();
            } else if (!ppu.lcd_on() || (ppu.mode == 0 && ppu.ly < 144)) {
                // Started outside the drawing of a line: the first block moves at once.
                run_block();
            }
        } else {
            // Stopping a running HBlank transfer: it halts, and the length takes the written bits.
            hdma.blocks = static_cast<uint8_t>((v & 0x7F) + 1);
            hdma.hblank = false;
        }
        return;
    case 0xFF56: if (c) rp = v; return;
    case 0xFF70:
        if (c) {
            wram_bank = v & 7;
            if (wram_bank == 0) wram_bank = 1;
        }
        return;
    case 0xFF72: if (c) reg_ff72 = v; return;
    case 0xFF73: if (c) reg_ff73 = v; return;
    case 0xFF74: if (c) reg_ff74 = v; return;
    case 0xFF75: if (c) reg_ff75 = v; return;
    default: break;
    }
    if (address >= 0xFF10 && address <= 0xFF3F) {
        apu.write(address, v);
        return;
    }
    if ((address >= 0xFF40 && address <= 0xFF4B) || address == 0xFF4F || (address >= 0xFF68 && address <= 0xFF6C))
        ppu.write_register(address, v, interrupt_flag);
}

void Bus::dma_step() {
    // bus_byte marks only the M-cycle in which a byte moved, and the processor's read and write
    // check it.
    oam_dma.bus_byte.reset();
    if (oam_dma.source) {
        uint16_t src = *oam_dma.source;
        // Sources from 0xE000 read video RAM 0x6000 lower on the monochrome console (over its
        // outer bus) and cartridge RAM 0x4000 lower on the colour one.
        uint16_t from = src, bus_address = src;
        if (src >= 0xE000) {
            // Example: source 0xE010 reads 0x8010 on the monochrome console and 0xA010 on the
            // colour one.
            from = static_cast<uint16_t>(src - (model == Model::Dmg ? 0x6000 : 0x4000));
            if (model != Model::Dmg) bus_address = from;
        }
        uint8_t b = peek(from);
        ppu.oam[src & 0xFF] = b;
        if (ppu.mode == 2) ppu.dma_during_scan = true;
        oam_dma.bus_byte = b;
        oam_dma.bus_address = bus_address;
        oam_dma.bus_vram = bus_address >= 0x8000 && bus_address < 0xA000;
        // One byte per M-cycle, stopping after low byte 0x9F, so 160 bytes fill all of OAM.
        if ((src & 0xFF) < 0x9F) oam_dma.source = static_cast<uint16_t>(src + 1);
        else oam_dma.source.reset();
    }
    if (oam_dma.pending_source) {
        oam_dma.source = oam_dma.pending_source;
        oam_dma.pending_source.reset();
    }
}

// A VRAM DMA source byte. The transfer reads the cartridge's bus or work RAM: its addresses
// 0xE000-0xFFFF reach the cartridge RAM at 0xA000-0xBFFF, and video RAM itself gives no data (the
// bus stays high).
uint8_t Bus::vram_dma_byte(uint16_t address) const {
    // Example: 0xE123 reads cartridge RAM at 0xA123.
    if (address >= 0xE000) return peek(static_cast<uint16_t>(address - 0x4000));
    if (address >= 0x8000 && address < 0xA000) return 0xFF;
    return peek(address);
}

void Bus::copy_block(uint16_t source, uint16_t dest) {
    // Destinations wrap inside the 8 KiB of the currently selected VRAM bank.
    uint32_t bank = ppu.vbk * 0x2000u;
    for (unsigned i = 0; i < 16; ++i) {
        uint8_t b = vram_dma_byte(static_cast<uint16_t>(source + i));
        ppu.vram[bank + ((dest + i) & 0x1FFF)] = b;
    }
    // The copy costs 8 M-cycles, or 16 in double speed, and they run here after the bytes have
    // moved.
    int n = double_speed ? 16 : 8;
    for (int i = 0; i < n; ++i) advance();
}

void Bus::run_block() {
    // A block of an HBlank transfer holds the processor one M-cycle longer than its copy.
    if (hdma.hblank) advance();
    copy_block(hdma.source, hdma.dest);
    hdma.source = static_cast<uint16_t>(hdma.source + 16);
    // The destination stays 16-aligned below 0x2000, and the source wraps at 16 bits.
    hdma.dest = static_cast<uint16_t>((hdma.dest + 16) & 0x1FF0);
    --hdma.blocks;
}

void Bus::stop() {
    if (!(cgb() && speed_armed)) return;
    speed_armed = false;
    quiet_ = 0;
    // The deferred sound cycles run before the switch, at the step size they were counted with.
    apu.sync();
    double_speed = !double_speed;
    timer.reset_divider(interrupt_flag);
}

}  // namespace emu_gb::bus

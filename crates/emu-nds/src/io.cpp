// The I/O registers of both processors.
#include <cstring>

#include "emu_nds/hardware.hpp"

namespace emu_nds::hardware {

// Bits set in the mask are taken from the value; the others keep their old state.
static uint16_t merge16(uint16_t old, uint16_t value, uint16_t mask) {
    return static_cast<uint16_t>((old & ~mask) | (value & mask));
}

// Decides which bytes the page copy keeps on byte writes. IF, and on each side registers read from
// their own state (3D, VRAM control, POSTFLG, ARM7 sound), are left out.
static bool page_keeps_byte(int side, uint32_t offset) {
    if (offset == 0x214 || offset == 0x215 || offset == 0x216 || offset == 0x217) return false;
    if (side == 0) {
        if (offset >= 0x060 && offset <= 0x063) return false;
        if (offset >= 0x240 && offset <= 0x249) return false;
        if (offset >= 0x320 && offset <= 0x6A3) return false;
        if (offset == 0x300) return false;
    } else {
        if (offset == 0x300 || offset == 0x301) return false;
        if (offset >= 0x400 && offset <= 0x51F) return false;
    }
    return true;
}

void Hardware::keypad_check() {
    // KEYINPUT is active low, so pressed keys are the inverted low 10 bits.
    uint32_t pressed = ~uint32_t{keyinput} & 0x3FF;
    for (int s = 0; s < 2; ++s) {
        uint16_t k = side(s).keycnt;
        if (!(k & 0x4000)) continue;
        uint32_t sel = k & 0x3FF;
        // KEYCNT bit 14 enables the interrupt. Bit 15 requires every selected key to be pressed;
        // without it, any one selected key is enough.
        bool hit = (k & 0x8000) ? (pressed & sel) == sel : (pressed & sel) != 0;
        if (hit) raise(s, irq::KEYPAD);
    }
}

void Hardware::write_vram_control(uint32_t offset, uint8_t value) {
    // Offset 0x247 is WRAMCNT, of which only bits 0–1 are kept. Offsets 0x248–0x249 are bank
    // controls 7–8, so for example 0x249 gives 8.
    if (offset == 0x247) {
        wramcnt = value & 3;
        return;
    }
    if (offset >= 0x240 && offset <= 0x246) vram.set_control(offset - 0x240, value);
    else if (offset == 0x248 || offset == 0x249) vram.set_control(offset - 0x241, value);
}

void Hardware::write_half(int s, uint32_t offset, uint16_t value, uint16_t mask) {
    // The offset is made even and the side is forced to 0 or 1.
    offset &= 0x1FFE;
    s &= 1;
    std::vector<uint8_t>& page = io_pages[s];
    // Page copy.
    if (mask == 0xFFFF) {
        if (!(s == 1 && offset == 0x300)) std::memcpy(page.data() + offset, &value, 2);
    } else {
        // A partial mask writes one byte: the low byte if any low mask bit is set, otherwise the
        // high byte.
        uint32_t at = offset + ((mask & 0xFF) ? 0 : 1);
        if (page_keeps_byte(s, at)) page[at] = static_cast<uint8_t>(value >> ((at & 1) * 8));
    }
    SideState& me = side(s);
    auto word_write = [&] {
        // Forwards the halfword into its 32-bit register, with value and mask shifted to that
        // half. For example, offset 0x0BA becomes word 0x0B8 with a shift of 16.
        unsigned shift = (offset & 2) * 8;
        write_word(s, offset & ~3u, uint32_t{value} << shift, uint32_t{mask} << shift);
    };

    // Registers of both sides.
    if (offset == 0x004) {
        // Status bits 0–2 and bit 6 are not stored; read_common_16 computes bits 0–2 on each read.
        me.dispstat = merge16(me.dispstat, value, mask) & 0xFFB8;
        return;
    }
    if (offset >= 0x0B0 && offset < 0x0E0) return word_write();
    if (offset >= 0x100 && offset < 0x110) {
        // Each timer takes 4 bytes: the reload value at the even word offset and the control at
        // +2.
        unsigned n = (offset - 0x100) >> 2;
        timer::Timer& t = me.timers.timers[n];
        if (!(offset & 2)) {
            t.reload = merge16(t.reload, value, mask);
            return;
        }
        uint16_t control = merge16(t.control, value, mask);
        // Writing the control can overflow timers at once. Each bit in the returned mask sets that
        // timer's IF bit, and the timer is then rescheduled.
        uint8_t overflowed = me.timers.write_control(n, static_cast<uint8_t>(control), side_time(s));
        for (unsigned i = 0; i < 4; ++i)
            if ((overflowed >> i) & 1) me.if_ |= irq::TIMER0 << i;
        schedule_timer(s, n);
        return;
    }
    if (offset == 0x132) {
        me.keycnt = merge16(me.keycnt, value, mask);
        keypad_check();
        return;
    }
    if (offset == 0x180 || offset == 0x184) {
        ipc::Raised raised;
        if (offset == 0x180) ipc.write_sync(s, value, mask, raised);
        else ipc.write_fifo_control(s, value, mask, raised);
        // Bit k of each Raised mask raises the interrupt on side k.
        for (int k = 0; k < 2; ++k) {
            if ((raised.sync >> k) & 1) raise(k, irq::IPC_SYNC);
            if ((raised.send_empty >> k) & 1) raise(k, irq::IPC_SEND_EMPTY);
            if ((raised.receive_ready >> k) & 1) raise(k, irq::IPC_RECEIVE);
        }
        return;
    }
    if (offset == 0x188 || offset == 0x18A || offset == 0x1A4 || offset == 0x1A6) return word_write();
    if ((offset >= 0x1A0 && offset <= 0x1A2) || (offset >= 0x1A8 && offset <= 0x1BA)) {
        int owner = (exmemcnt & 0x800) ? 1 : 0;
        // Only the side that owns slot 1 reaches the cartridge. A non-zero duration schedules a
        // CartSpiDone at that delay.
        if (owner == s)
            if (uint64_t duration = cart.write_half(offset, value, mask))
                scheduler.schedule({Event::CartSpiDone}, std::max(side_time(s), scheduler.now()) + duration);
        return;
    }
    if (offset == 0x208) {
        // IME keeps bit 0, and only when the low byte is written.
        if (mask & 0xFF) me.ime = value & 1;
        return;
    }
    if (offset == 0x210 || offset == 0x212) {
        unsigned shift = (offset & 2) * 8;
        uint32_t m = uint32_t{mask} << shift;
        me.ie = (me.ie & ~m) | ((uint32_t{value} << shift) & m);
        return;
    }
    if (offset == 0x214 || offset == 0x216) {
        unsigned shift = (offset & 2) * 8;
        // Writing 1 bits to IF acknowledges them. For example, 0x0001 at 0x214 clears bit 0.
        me.if_ &= ~((uint32_t{value} & mask) << shift);
        return;
    }

    if (s == 0) {
        if (offset < 0x060 || (offset >= 0x06C && offset < 0x070)) {
            // Engine A's registers lie below 0x060 and at 0x06C–0x06F. Writes to 0x006 (read back
            // as VCOUNT) are dropped.
            if (offset != 0x006) engine_a.write_register_bytes(offset, value, mask);
            return;
        }
        if (offset >= 0x1000 && offset < 0x1070) {
            engine_b.write_register_bytes(offset - 0x1000, value, mask);
            return;
        }
        if (offset == 0x060 || offset == 0x062 || (offset >= 0x0E0 && offset < 0x0F0) ||
            (offset >= 0x280 && offset < 0x2C0) || (offset >= 0x320 && offset < 0x6A4))
            return word_write();
        switch (offset) {
        case 0x204: exmemcnt = merge16(exmemcnt, value, mask); return;
        case 0x240: case 0x242: case 0x244: case 0x246: case 0x248:
            if (mask & 0x00FF) write_vram_control(offset, static_cast<uint8_t>(value));
            if (mask & 0xFF00) write_vram_control(offset + 1, static_cast<uint8_t>(value >> 8));
            return;
        case 0x300:
            // Once set, bit 0 stays set; bit 1 follows each write.
            if (mask & 0xFF) arm9.postflg = static_cast<uint8_t>((arm9.postflg & 1) | (value & 3));
            return;
        // POWCNT1 keeps only bits 0–3, 9 and 15.
        case 0x304: powcnt1 = merge16(powcnt1, value, mask) & 0x820F; return;
        default: return;
        }
    }

    // ARM7.
    if (offset >= 0x400 && offset < 0x520) {
        sound.write(offset, value, mask);
        return;
    }
    switch (offset) {
    case 0x138: rtc.write(value, mask, arm7.clock); return;
    case 0x1C0: spi.write_control(value, mask); return;
    case 0x1C2:
        if (uint64_t duration = spi.write_data(value, mask, arm7.clock))
            scheduler.schedule({Event::SpiDone}, std::max(arm7.clock, scheduler.now()) + duration);
        return;
    case 0x300:
        // ARM7 POSTFLG bit 0 can only be set. A high-byte write with bit 15 set halts the ARM7.
        if (mask & 0x00FF) arm7.postflg |= value & 1;
        if ((mask & 0xFF00) && (value & 0x8000)) arm7.halted = true;
        return;
    case 0x304: {
        // Bit 1 powers the Wi-Fi chip, and sync_wifi then updates its scheduled event.
        powcnt2 = merge16(powcnt2, value, mask) & 3;
        wifi.set_powered(powcnt2 & 2, arm7.clock);
        sync_wifi();
        return;
    }
    default: return;
    }
}

// Returns false for offsets it doesn't handle.
bool Hardware::write_word(int s, uint32_t offset, uint32_t value, uint32_t mask) {
    offset &= 0x1FFC;
    s &= 1;
    SideState& me = side(s);
    auto merged = [&](uint32_t old) { return (old & ~mask) | (value & mask); };
    if (offset >= 0x0B0 && offset < 0x0E0) {
        // Each DMA channel takes 12 bytes. For example, 0x0C8 is channel 2, register 0. The write
        // merges with the current value read back from the channel.
        unsigned n = (offset - 0x0B0) / 12, reg = (offset - 0x0B0) % 12;
        me.dma.write(n, reg, merged(me.dma.read(n, reg)));
        return true;
    }
    if (offset == 0x188) {
        // The FIFO takes only full 32-bit writes. Partial ones are dropped but still count as
        // handled.
        if (mask == 0xFFFFFFFF) {
            ipc::Raised raised;
            ipc.send(s, value, raised);
            if (raised.receive_ready & 1) raise(0, irq::IPC_RECEIVE);
            if (raised.receive_ready & 2) raise(1, irq::IPC_RECEIVE);
        }
        return true;
    }
    if (offset == 0x1A4) {
        int owner = (exmemcnt & 0x800) ? 1 : 0;
        if (owner == s) rom_event(cart.write_romctrl(value, mask));
        return true;
    }
    // Everything below this point exists only on the ARM9.
    if (s != 0) return false;
    if (offset == 0x060) {
        gpu3d.write_control(static_cast<uint16_t>(value), static_cast<uint16_t>(mask));
        return true;
    }
    if (offset >= 0x0E0 && offset < 0x0F0) {
        uint32_t& f = me.dma.fill[(offset - 0x0E0) >> 2];
        f = merged(f);
        return true;
    }
    if (offset >= 0x280 && offset < 0x2C0) {
        uint32_t w = merged(math.read(offset - 0x280));
        math.write(offset - 0x280, w);
        return true;
    }
    if (offset >= 0x320 && offset < 0x6A4) {
        gpu3d.write_word(offset, value, mask);
        return true;
    }
    return false;
}

// The IPC receive FIFO and the cartridge data port sit outside the 8 KB I/O page. The data port
// reads 0 for the side that doesn't own slot 1.
std::optional<uint32_t> Hardware::read_word(int s, uint32_t address) {
    s &= 1;
    if (address == 0x04100000) {
        ipc::Raised raised;
        uint32_t w = ipc.receive(s, raised);
        if (raised.send_empty & 1) raise(0, irq::IPC_SEND_EMPTY);
        if (raised.send_empty & 2) raise(1, irq::IPC_SEND_EMPTY);
        return w;
    }
    if (address == 0x04100010) {
        int owner = (exmemcnt & 0x800) ? 1 : 0;
        if (owner != s) return 0;
        cart::RomEvent event;
        uint32_t w = cart.read_data(event);
        rom_event(event);
        return w;
    }
    if (address < 0x04000000 || address >= 0x04002000) return std::nullopt;
    uint32_t offset = address & 0x1FFC;
    SideState& me = side(s);
    if (offset >= 0x0B0 && offset < 0x0E0) return me.dma.read((offset - 0x0B0) / 12, (offset - 0x0B0) % 12);
    if (s != 0) return std::nullopt;
    if (offset == 0x060 || (offset >= 0x320 && offset < 0x6A4)) return gpu3d.read_register(offset);
    if (offset >= 0x0E0 && offset < 0x0F0) return me.dma.fill[(offset - 0x0E0) >> 2];
    if (offset >= 0x280 && offset < 0x2C0) return math.read(offset - 0x280);
    return std::nullopt;
}

std::optional<uint16_t> Hardware::read_common_16(int s, uint32_t offset) {
    SideState& me = side(s);
    switch (offset) {
    case 0x004: {
        uint16_t v = me.dispstat & 0xFFB8;
        if (vcount >= 192 && vcount <= 261) v |= 1;
        if (hblank_flag) v |= 2;
        uint16_t compare = static_cast<uint16_t>((me.dispstat >> 8) | ((me.dispstat & 0x80) << 1));
        if (vcount == compare) v |= 4;
        return v;
    }
    case 0x006: return vcount;
    case 0x130: return keyinput;
    case 0x132: return me.keycnt;
    case 0x180: return ipc.read_sync(s);
    case 0x184: return ipc.read_fifo_control(s);
    case 0x208: return me.ime ? 1 : 0;
    case 0x210: return static_cast<uint16_t>(me.ie);
    case 0x212: return static_cast<uint16_t>(me.ie >> 16);
    case 0x214: return static_cast<uint16_t>(me.if_);
    case 0x216: return static_cast<uint16_t>(me.if_ >> 16);
    default: break;
    }
    if (offset >= 0x0B0 && offset < 0x0E0) {
        uint32_t rel = (offset & ~3u) - 0x0B0;
        return static_cast<uint16_t>(me.dma.read(rel / 12, rel % 12) >> ((offset & 2) * 8));
    }
    if (offset >= 0x100 && offset < 0x110) {
        unsigned n = (offset - 0x100) >> 2;
        if (offset & 2) return me.timers.timers[n].control;
        // The counter is computed at the side's current time.
        return me.timers.read_counter(n, side_time(s));
    }
    if (offset >= 0x1A0 && offset < 0x1BC) {
        int owner = (exmemcnt & 0x800) ? 1 : 0;
        // Cartridge registers read 0 for the side that doesn't own slot 1.
        return owner == s ? cart.read_half(offset) : uint16_t{0};
    }
    return std::nullopt;
}

uint16_t Hardware::arm9_page_16(uint32_t offset) {
    offset &= 0x1FFE;
    // Shared registers are checked first, then the ARM9-only ranges. Anything left falls back to
    // the page copy.
    if (auto v = read_common_16(0, offset)) return *v;
    if (offset < 0x060 || offset == 0x06C) return engine_a.read_register(offset).value_or(0);
    if (offset >= 0x1000 && offset < 0x1070) return engine_b.read_register(offset - 0x1000).value_or(0);
    if (offset == 0x060 || offset == 0x062 || (offset >= 0x320 && offset < 0x6A4))
        return static_cast<uint16_t>(gpu3d.read_register(offset & ~3u) >> ((offset & 2) * 8));
    if (offset >= 0x0E0 && offset < 0x0F0) return static_cast<uint16_t>(arm9.dma.fill[(offset - 0x0E0) >> 2] >> ((offset & 2) * 8));
    if (offset >= 0x280 && offset < 0x2C0) return static_cast<uint16_t>(math.read((offset & ~3u) - 0x280) >> ((offset & 2) * 8));
    switch (offset) {
    case 0x204: return exmemcnt;
    case 0x240: case 0x242: case 0x244: case 0x246: case 0x248:
        // The VRAM control halves are assembled from two byte reads, because 0x247 holds WRAMCNT.
        return static_cast<uint16_t>(arm9_page_8(offset) | arm9_page_8(offset + 1) << 8);
    case 0x300: return arm9.postflg;
    case 0x304: return powcnt1;
    default: return page_16(0, offset);
    }
}

uint8_t Hardware::arm9_page_8(uint32_t offset) {
    offset &= 0x1FFF;
    if (offset >= 0x240 && offset <= 0x246) return vram.control[offset - 0x240];
    if (offset == 0x247) return wramcnt;
    if (offset == 0x248 || offset == 0x249) return vram.control[offset - 0x241];
    return static_cast<uint8_t>(arm9_page_16(offset & 0x1FFE) >> ((offset & 1) * 8));
}

uint16_t Hardware::arm7_page_16(uint32_t offset) {
    offset &= 0x1FFE;
    if (auto v = read_common_16(1, offset)) return *v;
    if (offset >= 0x400 && offset < 0x520) return sound.read(offset);
    switch (offset) {
    case 0x136: return extkeyin;
    case 0x138: return rtc.read();
    case 0x1C0: return spi.read_control();
    case 0x1C2: return spi.read_data();
    // Bits 7–15 come from the shared EXMEMCNT; bits 0–6 come from the ARM7's own page copy.
    case 0x204: return static_cast<uint16_t>((exmemcnt & 0xFF80) | (io_pages[1][0x204] & 0x7F));
    case 0x240: {
        uint16_t v = 0;
        // Bit 0 reports bank index 2 mapped to the ARM7, bit 1 bank index 3, and WRAMCNT fills the
        // high byte.
        if (vram.mapping[2] && vram.mapping[2]->view == vram::Arm7) v |= 1;
        if (vram.mapping[3] && vram.mapping[3]->view == vram::Arm7) v |= 2;
        return static_cast<uint16_t>(v | wramcnt << 8);
    }
    case 0x300: return arm7.postflg;
    case 0x304: return powcnt2;
    default: return page_16(1, offset);
    }
}

}  // namespace emu_nds::hardware

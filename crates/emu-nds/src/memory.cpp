// Memory places: address decoding of both processors, reads and writes by place, wait cycles.
#include <cstring>

#include "emu_arm/bus.hpp"
#include "emu_nds/hardware.hpp"

namespace emu_nds::hardware {

using emu_arm::access::BYPASS;
using emu_arm::access::SEQUENTIAL;

// Decodes an address into a place kind, a VRAM view and an offset into that place's storage,
// switching on the top byte. Each offset is masked so that it mirrors. For example, an ARM9
// address 0x02400010 gives MainRam at offset 0x10.
Place Hardware::place(uint16_t exmemcnt, uint8_t wramcnt, bool is_arm9, uint32_t address) {
    uint32_t top = address >> 24;
    if (is_arm9) {
        switch (top) {
        case 0x02: return {PlaceKind::MainRam, vram::None, address & 0x3FFFFF};
        case 0x03:
            // The low two bits of wramcnt split the 32 KiB shared WRAM. For the ARM9, 0 maps all
            // of it, 1 maps the upper 16 KiB (offsets from 0x4000), 2 maps the lower half and 3
            // leaves it unmapped. The ARM7 switch below takes the other share of each setting.
            switch (wramcnt & 3) {
            case 0: return {PlaceKind::SharedWram, vram::None, address & 0x7FFF};
            case 1: return {PlaceKind::SharedWram, vram::None, 0x4000 + (address & 0x3FFF)};
            case 2: return {PlaceKind::SharedWram, vram::None, address & 0x3FFF};
            default: return {PlaceKind::Unmapped, vram::None, 0};
            }
        case 0x04: return {PlaceKind::Io, vram::None, address};
        case 0x05: return {PlaceKind::Palette, vram::None, address & 0x7FF};
        case 0x06: return arm9_vram_place(address);
        case 0x07: return {PlaceKind::Oam, vram::None, address & 0x7FF};
        case 0x08: case 0x09:
            // Bit 7 of exmemcnt gives the GBA slot to one processor. When it is set, the ARM9 sees
            // GbaClosed and the ARM7 sees the ROM and RAM. When it is clear, the roles swap.
            return {(exmemcnt & 0x80) ? PlaceKind::GbaClosed : PlaceKind::GbaRom, vram::None, address & 0x1FFFFFF};
        case 0x0A: return {(exmemcnt & 0x80) ? PlaceKind::GbaClosed : PlaceKind::GbaRam, vram::None, address & 0xFFFF};
        case 0xFF:
            // The ARM9 BIOS answers only in the last 64 KiB of the address space, and its offset
            // is masked to 4 KiB, so it repeats there.
            if (address >= 0xFFFF0000u) return {PlaceKind::Arm9Bios, vram::None, address & 0xFFF};
            return {PlaceKind::Unmapped, vram::None, 0};
        default: return {PlaceKind::Unmapped, vram::None, 0};
        }
    }
    switch (top) {
    case 0x00:
        // The ARM7 BIOS occupies the first 16 KiB. The address is used as the offset unmasked,
        // because it is already below 0x4000.
        if (address < 0x4000) return {PlaceKind::Arm7Bios, vram::None, address};
        return {PlaceKind::Unmapped, vram::None, 0};
    case 0x02: return {PlaceKind::MainRam, vram::None, address & 0x3FFFFF};
    case 0x03:
        // With address bit 23 set (0x03800000 and up), the ARM7 always reaches its own WRAM,
        // mirrored every 64 KiB, whatever wramcnt holds.
        if (address & 0x00800000) return {PlaceKind::Arm7Wram, vram::None, address & 0xFFFF};
        // This is the complement of the ARM9 split. Setting 0 gives the ARM7 no shared WRAM, 1 the
        // lower half, 2 the upper half and 3 all 32 KiB.
        switch (wramcnt & 3) {
        case 0: return {PlaceKind::Arm7Wram, vram::None, address & 0xFFFF};
        case 1: return {PlaceKind::SharedWram, vram::None, address & 0x3FFF};
        case 2: return {PlaceKind::SharedWram, vram::None, 0x4000 + (address & 0x3FFF)};
        default: return {PlaceKind::SharedWram, vram::None, address & 0x7FFF};
        }
    case 0x04:
        // Only the ARM7 decodes 0x0480xxxx as Wi-Fi. Other I/O keeps the full address, which the
        // read and write paths compare against 0x04002000.
        if ((address & 0xFFFF0000u) == 0x04800000u) return {PlaceKind::Wifi, vram::None, address & 0xFFFF};
        return {PlaceKind::Io, vram::None, address};
    // ARM7 VRAM goes through the vram::Arm7 view, masked to 256 KiB. ARM9 VRAM is decoded by
    // arm9_vram_place instead.
    case 0x06: return {PlaceKind::Vram, vram::Arm7, address & 0x3FFFF};
    case 0x08: case 0x09:
        return {(exmemcnt & 0x80) ? PlaceKind::GbaRom : PlaceKind::GbaClosed, vram::None, address & 0x1FFFFFF};
    case 0x0A: return {(exmemcnt & 0x80) ? PlaceKind::GbaRam : PlaceKind::GbaClosed, vram::None, address & 0xFFFF};
    default: return {PlaceKind::Unmapped, vram::None, 0};
    }
}

// ---------------------------------------------------------------- wait cycles

uint32_t Hardware::arm7_wait(PlaceKind kind, uint32_t address, int width, uint8_t access) const {
    // Gives ARM7 wait cycles for one access. The SEQUENTIAL flag picks sequential timing, and a
    // 32-bit access adds one sequential access for its second half.
    bool seq = access & SEQUENTIAL;
    bool word = width == 4;
    switch (kind) {
    case PlaceKind::MainRam: return arm7_main_ram_wait(width, access);
    case PlaceKind::Vram: return word ? 2 : 1;
    case PlaceKind::GbaRom: {
        // GBA ROM timing comes from byte 0x204 of I/O page 1. Bits 2–3 index ACCESS_TIMES for the
        // first access, and bit 4 picks 4 or 6 cycles for sequential ones. For example, a
        // sequential word with bit 4 set costs 4 + 4 = 8.
        uint8_t b = io_pages[1][0x204];
        uint32_t f = ACCESS_TIMES[(b >> 2) & 3], s = (b & 0x10) ? 4 : 6;
        return (seq ? s : f) + (word ? s : 0);
    }
    case PlaceKind::GbaRam: return ACCESS_TIMES[io_pages[1][0x204] & 3];
    case PlaceKind::Wifi: {
        // Wi-Fi timing comes from byte 0x206. Address bit 15 selects the second field set: bits
        // 3–4 for the first access and bit 5 for 4 or 10 sequential cycles. Otherwise bits 0–1 and
        // bit 2 (4 or 6) apply. A sequential halfword at 0x04808000 with bit 5 clear costs 10.
        uint8_t w = io_pages[1][0x206];
        uint32_t f, s;
        if (address & 0x8000) {
            f = ACCESS_TIMES[(w >> 3) & 3];
            s = (w & 0x20) ? 4 : 10;
        } else {
            f = ACCESS_TIMES[w & 3];
            s = (w & 4) ? 4 : 6;
        }
        return (seq ? s : f) + (word ? s : 0);
    }
    // Every other ARM7 place, I/O and unmapped included, costs one cycle.
    default: return 1;
    }
}

// Gives ARM9 wait cycles. The address is unused, and the GBA slot costs twice what the same
// settings cost on the ARM7 formula.
uint32_t Hardware::arm9_wait(PlaceKind kind, uint32_t, int width, uint8_t access) const {
    bool seq = access & SEQUENTIAL;
    bool word = width == 4;
    switch (kind) {
    case PlaceKind::MainRam:
        // Main RAM costs a flat 2 unless the access carries BYPASS. With BYPASS, words cost 4
        // sequential or 20 otherwise, and narrower accesses cost 2 or 18.
        if (!(access & BYPASS)) return 2;
        return word ? (seq ? 4 : 20) : (seq ? 2 : 18);
    case PlaceKind::Palette: case PlaceKind::Vram: case PlaceKind::Oam: return word ? 4 : 2;
    case PlaceKind::GbaRom: {
        // ARM9 GBA timing reads the same bit fields from exmemcnt itself. For example, a
        // sequential word with bit 4 clear costs 2 × (6 + 6) = 24.
        uint32_t f = ACCESS_TIMES[(exmemcnt >> 2) & 3], s = (exmemcnt & 0x10) ? 4 : 6;
        return 2 * ((seq ? s : f) + (word ? s : 0));
    }
    case PlaceKind::GbaRam: return 2 * ACCESS_TIMES[exmemcnt & 3];
    // I/O, BIOS, WRAM, the closed slot and unmapped places all cost 2.
    default: return 2;
    }
}

// ---------------------------------------------------------------- mapped accesses

// I/O registers whose reads are plain: display status and line, keys, IPC sync, interrupt
// control, memory control, VRAM banks and power control.
static bool steady_register(bool is_arm9, uint32_t offset) {
    // Offsets are the I/O page offset of a halfword, since callers mask with 0x1FFE or 0x1FFC.
    // Offset 0x136 counts as steady only for the ARM7.
    switch (offset) {
    case 0x004: case 0x006: case 0x130: case 0x132: case 0x180: case 0x204: case 0x208: case 0x20A:
    case 0x210: case 0x212: case 0x214: case 0x216: case 0x240: case 0x242: case 0x244: case 0x246:
    case 0x248: case 0x300: case 0x304:
        return true;
    case 0x136: return !is_arm9;
    default: return false;
    }
}

// Says whether a read leaves the effects counter alone. The mapped read paths increment effects
// only when this returns false. I/O at or above 0x04002000, the GBA slot and Wi-Fi never qualify,
// while memory places always do.
bool Hardware::steady_read(bool is_arm9, Place p, uint32_t address, int width) {
    switch (p.kind) {
    case PlaceKind::Io:
        if (address >= 0x04002000) return false;
        if (!steady_register(is_arm9, address & 0x1FFE)) return false;
        // A word read spans two halfwords, and both must be listed. A word at 0x04000130 checks
        // 0x130 and 0x132 and passes. A word at 0x04000134 fails on 0x134.
        return width < 4 || steady_register(is_arm9, (address & 0x1FFC) + 2);
    case PlaceKind::GbaRom: case PlaceKind::GbaRam: case PlaceKind::Wifi: return false;
    default: return true;
    }
}

// Only a halfword write to 0x04000180 can be silent. Any value with bit 13 set counts. Otherwise
// the write is silent when bits 8–11 and 14 match ipc.read_sync for that side and the stored page
// halfword already equals the value.
bool Hardware::silent_write(int s, Place p, uint32_t address, uint32_t value, int width) const {
    if (p.kind != PlaceKind::Io || width != 2 || (address & ~1u) != 0x04000180u) return false;
    uint16_t v = static_cast<uint16_t>(value);
    if (v & 0x2000) return false;
    return (v & 0x4F00) == (ipc.read_sync(s) & 0x4F00) && page_16(s, 0x180) == v;
}

uint32_t Hardware::arm9_mapped_read(uint32_t address, int width, uint8_t access) {
    // A pending long turn is settled before the access is decoded or timed, so the read runs after
    // it.
    if (long_turn.active) [[unlikely]]
        settle_long_turn();
    // The address is aligned down to the width, which must be 1, 2 or 4. A word read at 0x02000003
    // becomes 0x02000000.
    address &= ~uint32_t(width - 1);
    Place p = place(exmemcnt, wramcnt, true, address);
    // Wait cycles go onto the ARM9 clock before the value is fetched, and fast_step is cleared on
    // every mapped access.
    arm9.clock += arm9_wait(p.kind, address, width, access);
    arm9.fast_step = false;
    if (effects_watched[0] && !steady_read(true, p, address, width)) ++effects[0];
    if (width == 1) return read_place_8(true, p, address);
    if (width == 2) return read_place_16(true, p, address);
    return read_place_32(true, p, address);
}

// Charges I/O timing and always counts an effect, but touches no place. It returns the value the
// caller passed in.
uint32_t Hardware::arm9_fill_reread(uint32_t address, int width, uint8_t access, uint32_t value) {
    if (long_turn.active) [[unlikely]]
        settle_long_turn();
    address &= ~uint32_t(width - 1);
    arm9.clock += arm9_wait(PlaceKind::Io, address, width, access);
    arm9.fast_step = false;
    if (effects_watched[0]) ++effects[0];  // the fill registers are not among the steady ones
    return value;
}

// Follows the same order as the read path, with silent_write deciding the effect count. Side index
// 0 is the ARM9.
void Hardware::arm9_mapped_write(uint32_t address, uint32_t value, int width, uint8_t access) {
    if (long_turn.active) [[unlikely]]
        settle_long_turn();
    address &= ~uint32_t(width - 1);
    Place p = place(exmemcnt, wramcnt, true, address);
    arm9.clock += arm9_wait(p.kind, address, width, access);
    arm9.fast_step = false;
    if (effects_watched[0] && !silent_write(0, p, address, value, width)) ++effects[0];
    if (width == 1) write_place_8(true, p, address, static_cast<uint8_t>(value));
    else if (width == 2) write_place_16(true, p, address, static_cast<uint16_t>(value));
    else write_place_32(true, p, address, value);
}

// Decodes through arm9_vram_place only, settles no long turn and always counts an effect. A kind
// other than Vram is charged but not written.
void Hardware::arm9_vram_write(uint32_t address, uint32_t value, int width, uint8_t access) {
    address &= ~uint32_t(width - 1);
    Place p = arm9_vram_place(address);
    arm9.clock += arm9_wait(p.kind, address, width, access);
    ++effects[0];
    if (p.kind == PlaceKind::Vram) vram.write(p.view, p.offset, value, width);
}

// The ARM7 path settles no long turn. Its clock, fast_step and effects index 1 are kept apart from
// the ARM9's.
uint32_t Hardware::arm7_mapped_read(uint32_t address, int width, uint8_t access) {
    address &= ~uint32_t(width - 1);
    Place p = place(exmemcnt, wramcnt, false, address);
    arm7.clock += arm7_wait(p.kind, address, width, access);
    arm7.fast_step = false;
    if (effects_watched[1] && !steady_read(false, p, address, width)) ++effects[1];
    if (width == 1) return read_place_8(false, p, address);
    if (width == 2) return read_place_16(false, p, address);
    return read_place_32(false, p, address);
}

void Hardware::arm7_mapped_write(uint32_t address, uint32_t value, int width, uint8_t access) {
    address &= ~uint32_t(width - 1);
    Place p = place(exmemcnt, wramcnt, false, address);
    arm7.clock += arm7_wait(p.kind, address, width, access);
    arm7.fast_step = false;
    if (effects_watched[1] && !silent_write(1, p, address, value, width)) ++effects[1];
    if (width == 1) write_place_8(false, p, address, static_cast<uint8_t>(value));
    else if (width == 2) write_place_16(false, p, address, static_cast<uint16_t>(value));
    else write_place_32(false, p, address, value);
}

// ---------------------------------------------------------------- reads by place

static uint16_t load16(const std::vector<uint8_t>& m, uint32_t off) {
    // Bytes are copied with memcpy, so unaligned offsets are fine and the value is in host byte
    // order. Offsets are not bounds-checked here; they come from the masks in place.
    uint16_t v;
    std::memcpy(&v, m.data() + off, 2);
    return v;
}
static uint32_t load32(const std::vector<uint8_t>& m, uint32_t off) {
    uint32_t v;
    std::memcpy(&v, m.data() + off, 4);
    return v;
}

uint16_t Hardware::read_place_16(bool is_arm9, Place p, uint32_t address) {
    // The offset is aligned to a halfword.
    uint32_t o = p.offset & ~1u;
    switch (p.kind) {
    case PlaceKind::MainRam: return load16(main_ram, o);
    case PlaceKind::SharedWram: return load16(shared_wram, o);
    case PlaceKind::Arm7Wram: return load16(arm7_wram, o);
    case PlaceKind::Arm9Bios: return load16(arm9_bios, o);
    case PlaceKind::Arm7Bios: return load16(arm7_bios, o);
    // Bit 10 of the offset picks engine_b over engine_a, and (o >> 1) & 0x1FF indexes the
    // halfword. Offset 0x402 reads engine_b entry 1.
    case PlaceKind::Palette: return (o & 0x400 ? engine_b : engine_a).palette[(o >> 1) & 0x1FF];
    case PlaceKind::Oam: return (o & 0x400 ? engine_b : engine_a).oam[(o >> 1) & 0x1FF];
    case PlaceKind::Vram: return vram.read_16(p.view, o);
    case PlaceKind::Io: {
        address &= ~1u;
        // Below 0x04002000, the halfword comes from the processor's own register page. Above it,
        // read_word supplies the aligned word and address bit 1 selects its half. An empty result
        // reads 0.
        if (address < 0x04002000) return is_arm9 ? arm9_page_16(address & 0x1FFE) : arm7_page_16(address & 0x1FFE);
        auto w = read_word(is_arm9 ? 0 : 1, address & ~3u);
        return w ? static_cast<uint16_t>(*w >> ((address & 2) * 8)) : 0;
    }
    // An empty slot reads 0xFFFF from ROM and RAM, while GbaClosed reads 0.
    case PlaceKind::GbaRom: return gba_slot.present() ? gba_slot.read_16(address & ~1u) : 0xFFFF;
    case PlaceKind::GbaRam: {
        if (!gba_slot.present()) return 0xFFFF;
        // The backup is 8 bits wide, so the byte fills both halves: 0x5A reads as 0x5A5A.
        return static_cast<uint16_t>(gba_slot.read_backup(address & 0xFFFF) * 0x0101u);
    }
    case PlaceKind::GbaClosed: return 0;
    case PlaceKind::Wifi: return wifi_read_16(address & ~1u);
    default: return 0xFFFF;
    }
}

uint8_t Hardware::read_place_8(bool is_arm9, Place p, uint32_t address) {
    switch (p.kind) {
    case PlaceKind::MainRam: return main_ram[p.offset];
    case PlaceKind::SharedWram: return shared_wram[p.offset];
    case PlaceKind::Arm7Wram: return arm7_wram[p.offset];
    case PlaceKind::Arm9Bios: return arm9_bios[p.offset];
    case PlaceKind::Arm7Bios: return arm7_bios[p.offset];
    case PlaceKind::Vram: return vram.read_8(p.view, p.offset);
    case PlaceKind::Io:
        if (address < 0x04002000) {
            if (is_arm9) return arm9_page_8(address & 0x1FFF);
            // ARM9 registers have a byte read. ARM7 bytes come from the halfword, shifted by
            // address bit 0.
            return static_cast<uint8_t>(arm7_page_16(address & 0x1FFE) >> ((address & 1) * 8));
        } else {
            auto w = read_word(is_arm9 ? 0 : 1, address & ~3u);
            return w ? static_cast<uint8_t>(*w >> ((address & 3) * 8)) : 0;
        }
    case PlaceKind::GbaRam: return gba_slot.present() ? gba_slot.read_backup(address & 0xFFFF) : 0xFF;
    case PlaceKind::GbaClosed: return 0;
    case PlaceKind::Unmapped: return 0xFF;
    // Palette, OAM, GBA ROM and Wi-Fi read the halfword and take the byte chosen by address bit 0.
    // An odd address gets the high byte.
    default: return static_cast<uint8_t>(read_place_16(is_arm9, p, address) >> ((address & 1) * 8));
    }
}

uint32_t Hardware::read_place_32(bool is_arm9, Place p, uint32_t address) {
    uint32_t o = p.offset & ~3u;
    switch (p.kind) {
    case PlaceKind::MainRam: return load32(main_ram, o);
    case PlaceKind::SharedWram: return load32(shared_wram, o);
    case PlaceKind::Arm7Wram: return load32(arm7_wram, o);
    case PlaceKind::Arm9Bios: return load32(arm9_bios, o);
    case PlaceKind::Arm7Bios: return load32(arm7_bios, o);
    case PlaceKind::Io: {
        address &= ~3u;
        // read_word is tried first for any I/O address. Without a result, addresses above
        // 0x04002000 read 0, and lower ones join two page halfwords: lo 0x1234 and hi 0xABCD give
        // 0xABCD1234.
        if (auto w = read_word(is_arm9 ? 0 : 1, address)) return *w;
        if (address >= 0x04002000) return 0;
        int s = is_arm9 ? 0 : 1;
        uint32_t lo = s == 0 ? arm9_page_16(address & 0x1FFE) : arm7_page_16(address & 0x1FFE);
        uint32_t hi = s == 0 ? arm9_page_16((address + 2) & 0x1FFE) : arm7_page_16((address + 2) & 0x1FFE);
        return lo | hi << 16;
    }
    case PlaceKind::GbaRam: {
        if (!gba_slot.present()) return 0xFFFFFFFF;
        // The backup byte fills all four bytes: 0x5A reads as 0x5A5A5A5A.
        return gba_slot.read_backup(address & 0xFFFF) * 0x01010101u;
    }
    case PlaceKind::GbaClosed: return 0;
    case PlaceKind::Unmapped: return 0xFFFFFFFF;
    // Palette, OAM, VRAM, GBA ROM, Wi-Fi and GbaClosed (handled above) take this route as two
    // halfword reads. The read at o goes in bits 0–15 and the read at o + 2 in bits 16–31.
    default: {
        Place hi = p;
        hi.offset = o + 2;
        p.offset = o;
        address &= ~3u;
        uint32_t lo = read_place_16(is_arm9, p, address);
        return lo | uint32_t{read_place_16(is_arm9, hi, address + 2)} << 16;
    }
    }
}

// ---------------------------------------------------------------- writes by place

void Hardware::write_place_8(bool is_arm9, Place p, uint32_t address, uint8_t value) {
    // Stores one byte. Only RAM, VRAM, low I/O and GBA backup take it.
    switch (p.kind) {
    case PlaceKind::MainRam: main_ram[p.offset] = value; return;
    case PlaceKind::SharedWram: shared_wram[p.offset] = value; return;
    case PlaceKind::Arm7Wram: arm7_wram[p.offset] = value; return;
    // A VRAM byte goes through write_page as a one-byte span.
    case PlaceKind::Vram: vram.write_page(p.view, p.offset, {&value, 1}); return;
    case PlaceKind::Io:
        if (address < 0x04002000) {
            unsigned shift = (address & 1) * 8;
            // A byte becomes a masked halfword write in its lane. Byte 0x12 at 0x04000181 writes
            // value 0x1200 with mask 0xFF00 at offset 0x180. Bytes to I/O above 0x04002000 are
            // dropped.
            write_half(is_arm9 ? 0 : 1, address & 0x1FFE, static_cast<uint16_t>(value << shift),
                       static_cast<uint16_t>(0xFF << shift));
        }
        return;
    case PlaceKind::GbaRam:
        if (gba_slot.present()) gba_slot.write_backup(address & 0xFFFF, value);
        return;
    default: return;  // palette, OAM, GBA ROM and Wi-Fi ignore bytes; BIOS and unmapped ignore all
    }
}

// For example, exactly CLOCK_HZ cycles gives 0x1000000, which is one second.
static uint64_t slot_time(uint64_t bus_cycles) {
    // Seconds in 8.24 fixed point, without overflow.
    unsigned __int128 t = static_cast<unsigned __int128>(bus_cycles) << 24;
    return static_cast<uint64_t>(t / CLOCK_HZ);
}

void Hardware::write_place_16(bool is_arm9, Place p, uint32_t address, uint16_t value) {
    uint32_t o = p.offset & ~1u;
    switch (p.kind) {
    case PlaceKind::MainRam: std::memcpy(main_ram.data() + o, &value, 2); return;
    case PlaceKind::SharedWram: std::memcpy(shared_wram.data() + o, &value, 2); return;
    case PlaceKind::Arm7Wram: std::memcpy(arm7_wram.data() + o, &value, 2); return;
    case PlaceKind::Palette: (o & 0x400 ? engine_b : engine_a).palette[(o >> 1) & 0x1FF] = value; return;
    case PlaceKind::Oam: (o & 0x400 ? engine_b : engine_a).oam[(o >> 1) & 0x1FF] = value; return;
    case PlaceKind::Vram: vram.write(p.view, o, value, 2); return;
    case PlaceKind::Io:
        // Halfwords reach low I/O with a full mask. Higher I/O drops them, apart from Wi-Fi, which
        // has its own place.
        if (address < 0x04002000) write_half(is_arm9 ? 0 : 1, address & 0x1FFE, value, 0xFFFF);
        return;
    case PlaceKind::GbaRom:
        // A ROM write carries the writing side's time from side_time, converted by slot_time.
        if (gba_slot.present()) gba_slot.write_16(address & ~1u, value, slot_time(side_time(is_arm9 ? 0 : 1)));
        return;
    case PlaceKind::GbaRam:
        // The 8-bit backup keeps only the byte lane chosen by address bit 0.
        if (gba_slot.present()) gba_slot.write_backup(address & 0xFFFF, static_cast<uint8_t>(value >> ((address & 1) * 8)));
        return;
    case PlaceKind::Wifi: wifi_write_16(address & ~1u, value); return;
    default: return;
    }
}

void Hardware::write_place_32(bool is_arm9, Place p, uint32_t address, uint32_t value) {
    uint32_t o = p.offset & ~3u;
    switch (p.kind) {
    case PlaceKind::MainRam: std::memcpy(main_ram.data() + o, &value, 4); return;
    case PlaceKind::SharedWram: std::memcpy(shared_wram.data() + o, &value, 4); return;
    case PlaceKind::Arm7Wram: std::memcpy(arm7_wram.data() + o, &value, 4); return;
    case PlaceKind::Io: {
        address &= ~3u;
        if (address >= 0x04002000) return;
        int s = is_arm9 ? 0 : 1;
        // write_word gets the first chance. If it declines, the word is written as two halfwords,
        // low first.
        if (write_word(s, address & 0x1FFC, value, 0xFFFFFFFF)) return;
        write_half(s, address & 0x1FFC, static_cast<uint16_t>(value), 0xFFFF);
        write_half(s, (address & 0x1FFC) + 2, static_cast<uint16_t>(value >> 16), 0xFFFF);
        return;
    }
    case PlaceKind::GbaRam:
        if (gba_slot.present())
            gba_slot.write_backup(address & 0xFFFF, static_cast<uint8_t>(value >> (8 * (address & 3))));
        return;
    case PlaceKind::Wifi:
        // A Wi-Fi word is two halfword writes: the low half at the aligned address, then the high
        // half at address | 2.
        wifi_write_16(address & ~3u, static_cast<uint16_t>(value));
        wifi_write_16((address & ~3u) | 2, static_cast<uint16_t>(value >> 16));
        return;
    // These places split into halfword writes at o and o + 2. BIOS, GbaClosed and unmapped fall to
    // the default case and ignore the write.
    case PlaceKind::Palette: case PlaceKind::Oam: case PlaceKind::Vram: case PlaceKind::GbaRom: {
        Place hi = p;
        p.offset = o;
        hi.offset = o + 2;
        address &= ~3u;
        write_place_16(is_arm9, p, address, static_cast<uint16_t>(value));
        write_place_16(is_arm9, hi, address + 2, static_cast<uint16_t>(value >> 16));
        return;
    }
    default: return;
    }
}

void Hardware::arm9_write_8(uint32_t address, uint8_t value) {
    // Byte writes here charge no cycles, count no effect and skip the long-turn settle.
    write_place_8(true, place(exmemcnt, wramcnt, true, address), address, value);
}

void Hardware::arm7_write_8(uint32_t address, uint8_t value) {
    write_place_8(false, place(exmemcnt, wramcnt, false, address), address, value);
}

uint8_t Hardware::sound_read_8(uint32_t address) {
    // Reads as the ARM7 with no timing or effect count. The mixer's channel fetches come through
    // here.
    Place p = place(exmemcnt, wramcnt, false, address);
    return read_place_8(false, p, address);
}

// ---------------------------------------------------------------- debugger access

std::optional<uint8_t> Hardware::peek(bool is_arm9, uint32_t address) const {
    // A debugger byte read that charges no cycles. The empty optional marks places it does not
    // read, namely high I/O and unmapped addresses.
    Place p = place(exmemcnt, wramcnt, is_arm9, address);
    auto half_byte = [&](uint16_t h) { return static_cast<uint8_t>(h >> ((address & 1) * 8)); };
    switch (p.kind) {
    case PlaceKind::MainRam: return main_ram[p.offset];
    case PlaceKind::SharedWram: return shared_wram[p.offset];
    case PlaceKind::Arm7Wram: return arm7_wram[p.offset];
    case PlaceKind::Arm9Bios: return arm9_bios[p.offset];
    case PlaceKind::Arm7Bios: return arm7_bios[p.offset];
    case PlaceKind::Palette: return half_byte((p.offset & 0x400 ? engine_b : engine_a).palette[(p.offset >> 1) & 0x1FF]);
    case PlaceKind::Oam: return half_byte((p.offset & 0x400 ? engine_b : engine_a).oam[(p.offset >> 1) & 0x1FF]);
    case PlaceKind::Vram: return vram.read_8(p.view, p.offset);
    case PlaceKind::Io: {
        if (address >= 0x04002000) return std::nullopt;
        // Register reads have no side effects below 0x04002000; a copy keeps this const.
        Hardware& self = const_cast<Hardware&>(*this);
        if (is_arm9) return self.arm9_page_8(address & 0x1FFF);
        return half_byte(self.arm7_page_16(address & 0x1FFE));
    }
    case PlaceKind::GbaRom: {
        if (!gba_slot.present()) return 0xFF;
        uint32_t off = address & 0x1FFFFFE;
        // A GBA ROM read past the image end yields off >> 1 as the halfword. For off 0x200000,
        // that gives 0x1000, so the odd byte is 0x10.
        uint16_t h = off + 1 < gba_slot.rom().size() ? static_cast<uint16_t>(gba_slot.rom()[off] | gba_slot.rom()[off + 1] << 8)
                                                   : static_cast<uint16_t>(off >> 1);
        return half_byte(h);
    }
    case PlaceKind::GbaRam: return gba_slot.present() ? gba_slot.read_backup(address & 0xFFFF) : 0xFF;
    case PlaceKind::Wifi: {
        // Wi-Fi reads 0 while powcnt2 bit 1 is clear. Address bits 13–14 then choose between 0xFF,
        // 8 KiB of Wi-Fi RAM and register_value at advanced_to.
        if (!(powcnt2 & 2)) return 0;
        uint32_t area = address & 0x6000;
        if (area == 0x2000) return 0xFF;
        if (area == 0x4000) return wifi.ram[address & 0x1FFF];
        return half_byte(wifi.register_value(address & 0xFFE, wifi.advanced_to));
    }
    case PlaceKind::GbaClosed: return 0;
    default: return std::nullopt;
    }
}

bool Hardware::poke(bool is_arm9, uint32_t address, uint8_t value) {
    // Writes a byte into RAM, palette, OAM or VRAM and returns true. Every other place is left
    // untouched and returns false.
    Place p = place(exmemcnt, wramcnt, is_arm9, address);
    switch (p.kind) {
    case PlaceKind::MainRam: main_ram[p.offset] = value; return true;
    case PlaceKind::SharedWram: shared_wram[p.offset] = value; return true;
    case PlaceKind::Arm7Wram: arm7_wram[p.offset] = value; return true;
    case PlaceKind::Palette: case PlaceKind::Oam: {
        auto& table = p.kind == PlaceKind::Palette ? (p.offset & 0x400 ? engine_b : engine_a).palette
                                                   : (p.offset & 0x400 ? engine_b : engine_a).oam;
        uint16_t& h = table[(p.offset >> 1) & 0x1FF];
        unsigned shift = (address & 1) * 8;
        // The lane is cleared, then the byte is ORed in. With h = 0xAAAA, value 0x12 at an odd
        // address gives 0x12AA.
        h = static_cast<uint16_t>((h & ~(0xFF << shift)) | (value << shift));
        return true;
    }
    case PlaceKind::Vram: vram.write_page(p.view, p.offset, {&value, 1}); return true;
    default: return false;
    }
}

}  // namespace emu_nds::hardware

/*
 * Reads cartridge headers, builds a cartridge from a ROM, a save and the current time, and runs
 * the bank controllers and the MBC3 clock. create pads the ROM and loads RAM and any clock record,
 * then advances the clock by the time that has passed. write_rom changes controller registers and
 * calls remap, which caches the byte offsets of both ROM windows, while ram_index maps the RAM
 * window on every access. Each accepted RAM or clock write raises generation, and save and load
 * carry the controller state in a fixed field order.
 */
#include "cartridge.hpp"

#include <algorithm>
#include <cstring>

namespace emu_gb::cartridge {

using emu_core::LoadError;
using emu_core::System;

void Rtc::second() {
    uint8_t old = seconds;
    // Each register wraps at its field width, not at its limit, so a written out-of-range value
    // keeps counting: seconds 62 becomes 63, then 0, with no carry into the minutes.
    seconds = (seconds + 1) & 0x3F;
    if (old != 59) return;
    seconds = 0;
    old = minutes;
    minutes = (minutes + 1) & 0x3F;
    if (old != 59) return;
    minutes = 0;
    old = hours;
    hours = (hours + 1) & 0x1F;
    if (old != 23) return;
    hours = 0;
    // Day 511 rolls over to 0 and sets the carry flag.
    if (++days == 512) {
        days = 0;
        carry = true;
    }
}

uint8_t Rtc::read(uint8_t select) const {
    // Reads the copy taken at the last latch, not the running count; select must be 8 to 12, as
    // read_ram checks.
    static constexpr uint8_t masks[5] = {0x3F, 0x3F, 0x1F, 0xFF, 0xC1};
    return latched[select - 8] & masks[select - 8];
}

void Rtc::write(uint8_t select, uint8_t v) {
    switch (select) {
    // Writing the seconds also restarts the count within the current second.
    case 8: seconds = v & 0x3F; clock_phase = 0; break;
    case 9: minutes = v & 0x3F; break;
    case 10: hours = v & 0x1F; break;
    case 11: days = static_cast<uint16_t>((days & 0x100) | v); break;
    case 12:
        days = static_cast<uint16_t>((days & 0xFF) | ((v & 1) << 8));
        halt = (v & 0x40) != 0;
        carry = (v & 0x80) != 0;
        break;
    default: break;
    }
}

void Rtc::write_latch(uint8_t v) {
    // A latch needs a write of 0 followed by a write of 1; any other value disarms it.
    if (v == 1 && latch_armed) latched = {seconds, minutes, hours, dl(), dh()};
    latch_armed = v == 0;
}

emu_core::Result<Header, LoadError> parse_header(std::span<const uint8_t> rom) {
    if (rom.size() < 0x150) return emu_core::err(LoadError::invalid_rom(System::Gb, "shorter than the 0x150-byte header"));
    uint8_t ram_code = rom[0x149];
    if (ram_code > 5) return emu_core::err(LoadError::invalid_rom(System::Gb, "unknown RAM size in header"));
    Header h{MbcKind::None, false, false, 0};
    switch (rom[0x147]) {
    case 0x00: case 0x08: break;
    case 0x09: h.battery = true; break;
    case 0x01: case 0x02: h.kind = MbcKind::Mbc1; break;
    case 0x03: h.kind = MbcKind::Mbc1; h.battery = true; break;
    case 0x05: h.kind = MbcKind::Mbc2; break;
    case 0x06: h.kind = MbcKind::Mbc2; h.battery = true; break;
    case 0x0F: case 0x10: h.kind = MbcKind::Mbc3; h.battery = true; h.clock = true; break;
    case 0x11: case 0x12: h.kind = MbcKind::Mbc3; break;
    case 0x13: h.kind = MbcKind::Mbc3; h.battery = true; break;
    case 0x19: case 0x1A: case 0x1C: case 0x1D: h.kind = MbcKind::Mbc5; break;
    case 0x1B: case 0x1E: h.kind = MbcKind::Mbc5; h.battery = true; break;
    default: return emu_core::err(LoadError::unsupported("this cartridge type"));
    }
    // Indexed by the header's RAM code: codes 0 and 1 give no RAM and code 3 gives 32 KiB, while
    // MBC2 always gets 512 cells.
    static constexpr size_t sizes[6] = {0, 0, 8192, 32768, 131072, 65536};
    h.ram_size = h.kind == MbcKind::Mbc2 ? 512 : sizes[ram_code];
    return h;
}

namespace {

uint32_t u32_at(std::span<const uint8_t> b, size_t i) {
    // Little-endian; the top byte is widened first so that its shift stays unsigned.
    return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (static_cast<uint32_t>(b[i + 3]) << 24);
}

}  // namespace

emu_core::Result<Cartridge, LoadError> Cartridge::create(std::span<const uint8_t> rom,
                                                        std::optional<std::span<const uint8_t>> save, int64_t clock) {
    auto header = parse_header(rom);
    if (!header) return emu_core::err(header.error());
    Cartridge c;
    size_t size = 0x8000;
    while (size < rom.size()) size <<= 1;
    auto image = std::make_shared<std::vector<uint8_t>>(size, 0xFF);
    std::memcpy(image->data(), rom.data(), rom.size());
    c.rom_ = image;
    c.mbc.kind = header->kind;
    c.battery = header->battery;
    // A 1 MiB MBC1 image counts as a multicart when header bytes 0x104-0x133 reappear at 0x40104
    // and are not all one value.
    if (header->kind == MbcKind::Mbc1 && rom.size() == 0x100000) {
        bool same = std::equal(rom.begin() + 0x104, rom.begin() + 0x134, rom.begin() + 0x40104);
        bool uniform = std::all_of(rom.begin() + 0x104, rom.begin() + 0x134, [&](uint8_t b) { return b == rom[0x104]; });
        c.mbc.multicart = same && !uniform;
    }
    c.ram.assign(header->ram_size, 0);
    std::span<const uint8_t> s = save ? *save : std::span<const uint8_t>{};
    // A shorter save fills only the start of RAM; bytes past the RAM size are read as the clock
    // record.
    if (size_t n = std::min(s.size(), c.ram.size())) std::memcpy(c.ram.data(), s.data(), n);
    if (header->clock) {
        Rtc rtc;
        size_t n = c.ram.size();
        std::optional<int64_t> stored;
        // The record is ten 4-byte fields whose first byte holds each register or latched value,
        // then the time in 4 or 8 bytes, for 44 or 48 bytes.
        if (s.size() == n + 44 || s.size() == n + 48) {
            auto rec = s.subspan(n);
            rtc.seconds = rec[0] & 0x3F;
            rtc.minutes = rec[4] & 0x3F;
            rtc.hours = rec[8] & 0x1F;
            rtc.days = static_cast<uint16_t>(rec[12] | ((rec[16] & 1) << 8));
            rtc.halt = (rec[16] & 0x40) != 0;
            rtc.carry = (rec[16] & 0x80) != 0;
            rtc.latched = {rec[20], rec[24], rec[28], rec[32], rec[36]};
            if (rec.size() == 44) {
                stored = static_cast<int64_t>(u32_at(rec, 40));
            } else {
                uint64_t t = u32_at(rec, 40) | (static_cast<uint64_t>(u32_at(rec, 44)) << 32);
                stored = static_cast<int64_t>(t);
            }
        }
        rtc.time = clock;
        // Time is added only when a stored time exists, lies before now and the clock is not
        // halted.
        if (stored && *stored < clock && !rtc.halt) {
            // Unsigned difference: a crafted stored time near the i64 limits cannot overflow.
            uint64_t gap = static_cast<uint64_t>(clock) - static_cast<uint64_t>(*stored);
            // Clamped to between one second and kLongestCatchUp, each second replayed through
            // second so carries and day overflow happen as in running time.
            gap = std::max<uint64_t>(1, std::min(gap, kLongestCatchUp));
            for (uint64_t i = 0; i < gap; ++i) rtc.second();
        }
        c.mbc.rtc = rtc;
    }
    c.remap();
    return c;
}

void Cartridge::remap() {
    uint32_t banks = static_cast<uint32_t>(rom_->size() / 0x4000);
    uint32_t b0 = 0, bx = 1;
    switch (mbc.kind) {
    case MbcKind::None: break;
    case MbcKind::Mbc1: {
        uint32_t s = mbc.multicart ? 4 : 5;
        // MBC1 puts bank2 above the five low bits of bank1, or four on a multicart, and mode 1
        // also maps bank2 into the first window. Example: bank2 1 and bank1 3 give bank 35, or 19
        // on a multicart.
        b0 = mbc.mode ? (static_cast<uint32_t>(mbc.bank2) << s) : 0;
        bx = (static_cast<uint32_t>(mbc.bank2) << s) | (mbc.bank1 & ((1u << s) - 1));
        break;
    }
    case MbcKind::Mbc2:
    case MbcKind::Mbc3:
    case MbcKind::Mbc5: bx = mbc.rom_bank; break;
    }
    // Banks wrap modulo the padded image's bank count; with no controller the windows show banks 0
    // and 1.
    rom0_ = (b0 % banks) * 0x4000;
    romx_ = (bx % banks) * 0x4000;
}

uint8_t Cartridge::patched(uint16_t address, uint8_t b) const {
    for (const auto& p : patches)
        if (p.address == address && (!p.compare || *p.compare == b)) return p.value;
    return b;
}

int64_t Cartridge::ram_index(uint16_t address) const {
    // -1 means no RAM answers: none is fitted, or the controller has it disabled.
    if (ram.empty()) return -1;
    uint32_t bank = 0;
    switch (mbc.kind) {
    case MbcKind::None: break;
    case MbcKind::Mbc1:
        if (!mbc.ram_enable) return -1;
        bank = mbc.mode ? mbc.bank2 : 0;
        break;
    case MbcKind::Mbc2:
        if (!mbc.ram_enable) return -1;
        // MBC2's 512 cells repeat across the whole window.
        return address & 0x1FF;
    case MbcKind::Mbc3:
        // Selects above 7 address clock registers, not RAM.
        if (!mbc.ram_enable || mbc.select > 7) return -1;
        bank = mbc.select;
        break;
    case MbcKind::Mbc5:
        if (!mbc.ram_enable) return -1;
        bank = mbc.ram_bank;
        break;
    }
    // The modulo mirrors small RAM: with 8 KiB, bank 3 reaches the same cells as bank 0.
    return static_cast<int64_t>((bank * 8192u + (address & 0x1FFFu)) % ram.size());
}

uint8_t Cartridge::read_ram(uint16_t address) const {
    if (mbc.kind == MbcKind::Mbc3 && mbc.ram_enable && mbc.rtc && mbc.select >= 8 && mbc.select <= 12)
        return mbc.rtc->read(mbc.select);
    int64_t i = ram_index(address);
    if (i < 0) return 0xFF;
    // The upper four bits of an MBC2 cell always read as 1.
    if (mbc.kind == MbcKind::Mbc2) return ram[i] | 0xF0;
    return ram[i];
}

void Cartridge::write_ram(uint16_t address, uint8_t v) {
    if (mbc.kind == MbcKind::Mbc3 && mbc.ram_enable && mbc.rtc && mbc.select >= 8 && mbc.select <= 12) {
        mbc.rtc->write(mbc.select, v);
        // Clock writes count as backup changes too, since save_backup stores the clock.
        ++generation;
        return;
    }
    int64_t i = ram_index(address);
    if (i < 0) return;
    ram[i] = v;
    ++generation;
}

// Writes the given bank whatever the bank registers hold, but only while RAM is enabled, which is
// always the case with no controller.
void Cartridge::poke_bank(uint8_t bank, uint16_t address, uint8_t v) {
    bool enabled = mbc.kind == MbcKind::None || mbc.ram_enable;
    if (!enabled || ram.empty()) return;
    if (mbc.kind == MbcKind::Mbc2) {
        ram[address & 0x1FF] = v;
    } else {
        ram[(static_cast<size_t>(bank) * 8192 + (address & 0x1FFF)) % ram.size()] = v;
    }
    ++generation;
}

void Cartridge::write_rom(uint16_t address, uint8_t v) {
    switch (mbc.kind) {
    case MbcKind::None: return;
    case MbcKind::Mbc1:
        switch (address >> 13) {
        // address >> 13 picks the 8 KiB region: RAM enable, low bank bits, upper bank bits, then
        // mode.
        case 0: mbc.ram_enable = (v & 0x0F) == 0x0A; return;
        // Zero after masking becomes 1, so writing 0x20 also selects bank 1.
        case 1: mbc.bank1 = v & 0x1F; if (mbc.bank1 == 0) mbc.bank1 = 1; break;
        case 2: mbc.bank2 = v & 3; break;
        default: mbc.mode = (v & 1) != 0; break;
        }
        break;
    case MbcKind::Mbc2:
        if (address >= 0x4000) return;
        // Only addresses below 0x4000 act, and address bit 8 chooses between the ROM bank and RAM
        // enable.
        if (address & 0x100) {
            mbc.rom_bank = v & 0x0F;
            if (mbc.rom_bank == 0) mbc.rom_bank = 1;
        } else {
            mbc.ram_enable = (v & 0x0F) == 0x0A;
            return;
        }
        break;
    case MbcKind::Mbc3:
        switch (address >> 13) {
        case 0: mbc.ram_enable = (v & 0x0F) == 0x0A; return;
        case 1:
            // Images over 2 MiB use all eight bits, and smaller ones use seven.
            mbc.rom_bank = rom_->size() > 0x200000 ? v : (v & 0x7F);
            if (mbc.rom_bank == 0) mbc.rom_bank = 1;
            break;
        // Values 0-7 select a RAM bank and 8-12 a clock register; any other value leaves the
        // window reading 0xFF.
        case 2: mbc.select = v; return;
        default:
            if (mbc.rtc) mbc.rtc->write_latch(v);
            return;
        }
        break;
    case MbcKind::Mbc5:
        if (address < 0x2000) {
            mbc.ram_enable = (v & 0x0F) == 0x0A;
            return;
        } else if (address < 0x3000) {
            // A 9-bit ROM bank split over two registers; here bank 0 is allowed in the switchable
            // window.
            mbc.rom_bank = static_cast<uint16_t>((mbc.rom_bank & 0x100) | v);
        } else if (address < 0x4000) {
            mbc.rom_bank = static_cast<uint16_t>((mbc.rom_bank & 0xFF) | ((v & 1) << 8));
        } else if (address < 0x6000) {
            mbc.ram_bank = v & 0x0F;
            return;
        } else {
            return;
        }
        break;
    }
    // Only bank changes reach remap; RAM and clock settings return earlier, because ram_index
    // reads them directly.
    remap();
}

void Cartridge::reset_registers() {
    mbc.ram_enable = false;
    mbc.bank1 = 1;
    mbc.bank2 = 0;
    mbc.mode = false;
    mbc.rom_bank = 1;
    mbc.select = 0;
    mbc.ram_bank = 0;
    remap();
}

// RAM comes first, then, with a clock, the 48-byte record that create reads back, with the time
// stored low half first.
void Cartridge::save_backup(std::vector<uint8_t>& out) const {
    out.insert(out.end(), ram.begin(), ram.end());
    if (!mbc.rtc) return;
    const Rtc& r = *mbc.rtc;
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(r.seconds);
    put32(r.minutes);
    put32(r.hours);
    put32(r.dl());
    put32(r.dh());
    for (uint8_t l : r.latched) put32(l);
    uint64_t t = static_cast<uint64_t>(r.time);
    put32(static_cast<uint32_t>(t));
    put32(static_cast<uint32_t>(t >> 32));
}

void Cartridge::set_patches(std::vector<emu_core::RomPatch> list) {
    patches.clear();
    // Patches outside 0x0000-0x7FFF are dropped.
    for (auto& p : list)
        if (p.address <= 0x7FFF) patches.push_back(p);
}

// The field order here must match load exactly, and only the current controller kind's fields are
// written.
void Cartridge::save(emu_core::payload::Append& o) const {
    o.bytes(ram);
    o.variant(static_cast<uint32_t>(mbc.kind));
    switch (mbc.kind) {
    case MbcKind::None: break;
    case MbcKind::Mbc1:
        o.boolean(mbc.ram_enable);
        o.u8(mbc.bank1);
        o.u8(mbc.bank2);
        o.boolean(mbc.mode);
        o.boolean(mbc.multicart);
        break;
    case MbcKind::Mbc2:
        o.boolean(mbc.ram_enable);
        o.u8(static_cast<uint8_t>(mbc.rom_bank));
        break;
    case MbcKind::Mbc3:
        o.boolean(mbc.ram_enable);
        o.u8(static_cast<uint8_t>(mbc.rom_bank));
        o.u8(mbc.select);
        o.tag(mbc.rtc.has_value());
        if (mbc.rtc) {
            const Rtc& r = *mbc.rtc;
            o.u8(r.seconds);
            o.u8(r.minutes);
            o.u8(r.hours);
            o.u16(r.days);
            o.boolean(r.halt);
            o.boolean(r.carry);
            o.u32(r.clock_phase);
            o.u32(r.time_phase);
            o.raw(r.latched);
            o.boolean(r.latch_armed);
            o.i64(r.time);
        }
        break;
    case MbcKind::Mbc5:
        o.boolean(mbc.ram_enable);
        o.u16(mbc.rom_bank);
        o.u8(mbc.ram_bank);
        break;
    }
    o.boolean(battery);
    o.u64(generation);
}

Cartridge Cartridge::load(emu_core::payload::Reader& r) {
    Cartridge c;
    c.ram = r.bytes();
    c.mbc.kind = static_cast<MbcKind>(r.variant(5));
    switch (c.mbc.kind) {
    case MbcKind::None: break;
    case MbcKind::Mbc1:
        c.mbc.ram_enable = r.boolean();
        c.mbc.bank1 = r.u8();
        c.mbc.bank2 = r.u8();
        c.mbc.mode = r.boolean();
        c.mbc.multicart = r.boolean();
        break;
    case MbcKind::Mbc2:
        c.mbc.ram_enable = r.boolean();
        c.mbc.rom_bank = r.u8();
        break;
    case MbcKind::Mbc3:
        c.mbc.ram_enable = r.boolean();
        c.mbc.rom_bank = r.u8();
        c.mbc.select = r.u8();
        if (r.tag()) {
            Rtc t;
            t.seconds = r.u8();
            t.minutes = r.u8();
            t.hours = r.u8();
            t.days = r.u16();
            t.halt = r.boolean();
            t.carry = r.boolean();
            t.clock_phase = r.u32();
            t.time_phase = r.u32();
            r.raw(t.latched);
            t.latch_armed = r.boolean();
            t.time = r.i64();
            // Rejects clock values wider than their fields and phases of a whole second or more.
            r.check(t.seconds < 64 && t.minutes < 64 && t.hours < 32 && t.days < 512 && t.clock_phase < kSecondDots &&
                    t.time_phase < kSecondDots);
            c.mbc.rtc = t;
        }
        break;
    case MbcKind::Mbc5:
        c.mbc.ram_enable = r.boolean();
        c.mbc.rom_bank = r.u16();
        c.mbc.ram_bank = r.u8();
        break;
    }
    c.battery = r.boolean();
    c.generation = r.u64();
    return c;
}

}  // namespace emu_gb::cartridge

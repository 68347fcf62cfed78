/*
 * Emulates a cartridge save chip driven one byte at a time: transfer takes the byte sent and
 * returns the byte answered, and release ends a selection. Chip holds an Eeprom, a Flash, or an
 * AutoDetect that records each selection's command and, for write commands, its data bytes, until
 * release can infer a kind and size from them. Once it can, release builds the real chip with
 * create and replays the recorded selection into it. Within an EEPROM selection the first byte
 * becomes the command, position counts the bytes after it, and reads and writes take their address
 * from the first of those. take_changed, bytes and in_range expose the memory, and save and load
 * write each variant field by field after its variant index.
 */
#include "emu_nds/cart/backup.hpp"

#include <algorithm>

namespace emu_nds::cart::backup {

namespace {

// Smallest power of two not below n, starting from 1: 300 gives 512, 512 stays 512, and 0 or 1
// give 1.
uint64_t next_pow2(uint64_t n) {
    uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Saturates at 0xFFFFFFFF, so a very long transfer never wraps to 0 and lets later bytes pass the
// `p <= address_bytes` or `p == 1` tests again.
void bump(uint32_t& position) {
    if (position != 0xFFFFFFFF) ++position;
}

}  // namespace

// ---------------------------------------------------------------- EEPROM

uint8_t Eeprom::base_command() const {
    // With one address byte, 0x02, 0x03, 0x0A and 0x0B lose bit 3, so 0x0B acts as 0x03; transfer
    // turns that bit into address bit 8. With no command selected this gives 0.
    uint8_t c = command.value_or(0);
    if (address_bytes == 1 && (c & 0xF6) == 0x02) return static_cast<uint8_t>(c & ~0x08);
    return c;
}

// Status bits 2-3 choose how much of the top of memory refuses writes: none, the last quarter, the
// upper half, or all. With 512 bytes and value 1, offsets 384 and up are protected.
bool Eeprom::protected_offset(uint32_t offset) const {
    uint32_t length = static_cast<uint32_t>(data.size());
    switch ((status >> 2) & 3) {
    case 0: return false;
    case 1: return offset >= length - length / 4;
    case 2: return offset >= length / 2;
    default: return true;
    }
}

// The first byte of a selection becomes the command and answers 0xFF; 0x06 and 0x04 set and clear
// write_enable on that byte alone.
uint8_t Eeprom::transfer(uint8_t b) {
    if (!command) {
        if (b == 0x06) write_enable = true;
        if (b == 0x04) write_enable = false;
        // For one-byte parts, 0x0A and 0x0B start the address at 1, so the single address byte
        // shifted in below lands at 0x100-0x1FF.
        address = (address_bytes == 1 && (b & 0xF6) == 0x02 && (b & 0x08)) ? 1 : 0;
        command = b;
        return 0xFF;
    }
    bump(position);
    if (data.empty()) return 0xFF;  // only a state that failed its check holds no memory
    uint32_t p = position;
    uint8_t k = base_command();
    // create makes the size a power of two, so this mask wraps addresses: with 512 bytes it is
    // 0x1FF and address 0x200 reaches byte 0.
    uint32_t mask = static_cast<uint32_t>(data.size() - 1);
    // Bytes 1 through address_bytes are the address, most significant first: with two address
    // bytes, 0x12 then 0x34 give 0x1234.
    if ((k == 0x02 || k == 0x03) && p <= address_bytes) {
        address = (address << 8) | b;
        return 0xFF;
    }
    switch (k) {
    case 0x01:
        // Only the first byte is stored, and only while write_enable is set; one-byte parts keep
        // bits 2-3, larger ones bits 2-3 and 7.
        if (p == 1 && write_enable) status = static_cast<uint8_t>(b & (address_bytes == 1 ? 0x0C : 0x8C));
        return 0xFF;
    case 0x02: {
        // Each data byte goes to the next address, wrapping at the end; disabled or protected
        // bytes are left alone, and changed is set only when a byte really differs.
        uint32_t o = address & mask;
        if (write_enable && !protected_offset(o)) {
            if (data[o] != b) changed = true;
            data[o] = b;
        }
        ++address;
        return 0xFF;
    }
    case 0x03: {
        uint8_t r = data[address & mask];
        ++address;
        return r;
    }
    case 0x05:
        // Every byte of a status read gives the same value, with write_enable in bit 1 and the
        // upper four bits set on one-byte parts.
        return static_cast<uint8_t>((address_bytes == 1 ? 0xF0 : 0) | status | (write_enable << 1));
    default: return 0xFF;
    }
}

// Ending a status or data write clears write_enable, so each write needs its own 0x06 first.
void Eeprom::release() {
    if (command) {
        uint8_t k = base_command();
        if (k == 0x01 || k == 0x02) write_enable = false;
    }
    command.reset();
    position = 0;
    address = 0;
}

// ---------------------------------------------------------------- the chip

Chip Chip::create(Kind kind, uint64_t size, std::span<const uint8_t> save) {
    Chip c;
    if (kind == Kind::Eeprom) {
        Eeprom e;
        // Memory is a power of two of at least one byte, filled with 0xFF, then filled from the
        // save; extra save bytes are dropped.
        e.data.assign(next_pow2(std::max<uint64_t>(size, 1)), 0xFF);
        std::copy_n(save.begin(), std::min(e.data.size(), save.size()), e.data.begin());
        // 512 bytes or less gives one address byte, more than 0x10000 gives three, anything else
        // two: 8192 gives two.
        e.address_bytes = size <= 512 ? 1 : size > 0x10000 ? 3 : 2;
        c.chip = std::move(e);
    } else {
        spi::flash::Flash f;
        // Sizing exactly first drops save bytes past `size`; the 0xFF padding to a power of two
        // then allows masking.
        f.data.assign(size, 0xFF);
        std::copy_n(save.begin(), std::min<size_t>(size, save.size()), f.data.begin());
        f.data.resize(next_pow2(std::max<uint64_t>(size, 1)), 0xFF);
        // Any size other than the three listed gets the last id triple.
        if (size == 0x40000) f.id = {0x20, 0x40, 0x12};
        else if (size == 0x80000) f.id = {0x20, 0x40, 0x13};
        else if (size == 0x100000) f.id = {0x20, 0x40, 0x14};
        else f.id = {0xC2, 0x20, 0x17};
        c.chip = std::move(f);
    }
    return c;
}

uint8_t Chip::transfer(uint8_t b) {
    if (auto* e = std::get_if<Eeprom>(&chip)) return e->transfer(b);
    if (auto* f = std::get_if<spi::flash::Flash>(&chip)) return f->transfer(b);
    auto& a = std::get<AutoDetect>(chip);
    if (!a.command) {
        if (b == 0x06) a.write_enable = true;
        if (b == 0x04) a.write_enable = false;
        a.command = b;
        return 0xFF;
    }
    bump(a.position);
    switch (*a.command) {
    case 0x02:
    case 0x0A:
    case 0xD8:
    case 0xDB:
        // Data bytes of these commands are kept for replay, at most 0x20003 of them, the same
        // limit load checks.
        if (a.bytes.size() <= 0x20002) a.bytes.push_back(b);
        return 0xFF;
    case 0x05: return static_cast<uint8_t>(a.write_enable << 1);
    case 0x9F: {
        static constexpr uint8_t ID[3] = {0x20, 0x40, 0x13};
        // position is 1 on the first byte after the command, so bytes 1-3 give ID[0..2] and later
        // ones 0xFF.
        return a.position <= 3 ? ID[a.position - 1] : 0xFF;
    }
    default: return 0xFF;
    }
}

void Chip::release() {
    if (auto* e = std::get_if<Eeprom>(&chip)) return e->release();
    if (auto* f = std::get_if<spi::flash::Flash>(&chip)) return f->deselect();
    auto& a = std::get<AutoDetect>(chip);
    // m counts the bytes after the command. Two to four give width m-1; longer ones give m mod 4
    // unless that is 0: 6 bytes give 2, 8 give no guess.
    uint32_t m = a.position;
    std::optional<uint32_t> guess;
    if (m >= 2 && m <= 4) guess = m - 1;
    else if (m >= 5 && m % 4 != 0) guess = m % 4;
    // Only the first read stores its guess, and a stored width overrides later guesses.
    if (a.command == 0x03 && !a.width) a.width = guess;
    std::optional<uint32_t> w = a.width ? a.width : guess;
    std::optional<std::pair<Kind, uint64_t>> decision;
    if (a.command) {
        switch (*a.command) {
        case 0x02:
            // A write of two or more bytes decides an EEPROM: width 1 gives 512 bytes, 3 gives
            // 0x20000, any other width or none 0x10000.
            if (m >= 2) decision = {Kind::Eeprom, w == 1u ? 512u : w == 3u ? 0x20000u : 0x10000u};
            break;
        case 0x03:
            if (w == 1u) decision = {Kind::Eeprom, 512};
            else if (w == 2u) decision = {Kind::Eeprom, 0x10000};
            break;
        case 0x0A:
            if (m >= 2) decision = w == 1u ? std::pair{Kind::Eeprom, uint64_t{512}} : std::pair{Kind::Flash, uint64_t{0x80000}};
            break;
        case 0x9F:
        case 0xD8:
        case 0xDB: decision = {Kind::Flash, 0x80000}; break;
        default: break;
        }
    }
    // Undecided selections end as an EEPROM's would; the buffered bytes are dropped but width is
    // kept.
    if (!decision) {
        if (a.command && (*a.command == 0x01 || *a.command == 0x02 || *a.command == 0x0A || *a.command == 0xD8 ||
                          *a.command == 0xDB))
            a.write_enable = false;
        a.command.reset();
        a.position = 0;
        a.bytes.clear();
        return;
    }
    // The new chip starts blank. A separate 0x06 selection re-arms write_enable, then the recorded
    // selection is replayed, so a first write reaches the new memory; the variant is swapped only
    // after `a` is last used.
    AutoDetect old = std::move(a);
    Chip x = create(decision->first, decision->second, {});
    if (old.write_enable) {
        x.transfer(0x06);
        x.release();
    }
    x.transfer(*old.command);
    for (uint8_t b : old.bytes) x.transfer(b);
    x.release();
    chip = std::move(x.chip);
}

// Reports a pending change once and clears it; an undecided chip always gives false.
bool Chip::take_changed() {
    bool* flag = nullptr;
    if (auto* e = std::get_if<Eeprom>(&chip)) flag = &e->changed;
    if (auto* f = std::get_if<spi::flash::Flash>(&chip)) flag = &f->changed;
    if (!flag || !*flag) return false;
    *flag = false;
    return true;
}

std::span<const uint8_t> Chip::bytes() const {
    if (auto* e = std::get_if<Eeprom>(&chip)) return e->data;
    if (auto* f = std::get_if<spi::flash::Flash>(&chip)) return f->data;
    return {};
}

// Undecided counts as valid; a decided chip needs a nonzero power-of-two size, which the masks in
// transfer rely on.
bool Chip::in_range() const {
    if (!decided()) return true;
    size_t n = bytes().size();
    return n != 0 && (n & (n - 1)) == 0;
}

// ---------------------------------------------------------------- saved form

namespace {
void opt_u8(emu_core::payload::Append& out, const std::optional<uint8_t>& v) {
    out.tag(v.has_value());
    if (v) out.u8(*v);
}
std::optional<uint8_t> opt_u8(emu_core::payload::Reader& in) {
    if (in.tag()) return in.u8();
    return std::nullopt;
}
}  // namespace

void save_flash(emu_core::payload::Append& out, const spi::flash::Flash& f) {
    out.bytes(f.data);
    for (uint8_t v : f.id) out.u8(v);
    out.boolean(f.write_enable);
    out.boolean(f.powered_down);
    opt_u8(out, f.command);
    out.u32(f.position);
    out.u32(f.address);
    out.boolean(f.changed);
}

spi::flash::Flash load_flash(emu_core::payload::Reader& in) {
    spi::flash::Flash f;
    f.data = in.bytes();
    for (uint8_t& v : f.id) v = in.u8();
    f.write_enable = in.boolean();
    f.powered_down = in.boolean();
    f.command = opt_u8(in);
    f.position = in.u32();
    f.address = in.u32();
    f.changed = in.boolean();
    return f;
}

void Chip::save(emu_core::payload::Append& out) const {
    // load maps index 0 to Eeprom, 1 to Flash and any other to AutoDetect, so both field orders
    // must match.
    out.variant(static_cast<uint32_t>(chip.index()));
    if (auto* e = std::get_if<Eeprom>(&chip)) {
        out.bytes(e->data);
        out.u32(e->address_bytes);
        out.boolean(e->write_enable);
        out.u8(e->status);
        opt_u8(out, e->command);
        out.u32(e->position);
        out.u32(e->address);
        out.boolean(e->changed);
    } else if (auto* f = std::get_if<spi::flash::Flash>(&chip)) {
        save_flash(out, *f);
    } else {
        auto& a = std::get<AutoDetect>(chip);
        out.boolean(a.write_enable);
        out.tag(a.width.has_value());
        if (a.width) out.u32(*a.width);
        opt_u8(out, a.command);
        out.u32(a.position);
        out.bytes(a.bytes);
    }
}

Chip Chip::load(emu_core::payload::Reader& in) {
    Chip c;
    switch (in.variant(3)) {
    case 0: {
        Eeprom e;
        e.data = in.bytes();
        e.address_bytes = in.u32();
        e.write_enable = in.boolean();
        e.status = in.u8();
        e.command = opt_u8(in);
        e.position = in.u32();
        e.address = in.u32();
        e.changed = in.boolean();
        c.chip = std::move(e);
        break;
    }
    case 1: c.chip = load_flash(in); break;
    default: {
        AutoDetect a;
        a.write_enable = in.boolean();
        if (in.tag()) a.width = in.u32();
        a.command = opt_u8(in);
        a.position = in.u32();
        a.bytes = in.bytes();
        // Rejects more bytes than transfer could have buffered.
        in.check(a.bytes.size() <= 0x20003);
        c.chip = std::move(a);
        break;
    }
    }
    return c;
}

}  // namespace emu_nds::cart::backup

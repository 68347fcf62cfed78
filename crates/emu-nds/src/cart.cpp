/*
 * Builds a DS game card from a ROM image and an optional save file: it chooses the backup chip,
 * then derives the ROM address mask and the chip ID from the header. The card also serves the
 * auxiliary SPI registers at 0x1A0/0x1A2, the eight command bytes at 0x1A8-0x1AF and ROMCTRL
 * transfers. A ROM transfer is driven from outside through `RomEvent`s: `write_romctrl` asks for a
 * delay, `step` makes a word ready, and `read_data` takes it and schedules the next. `save` and
 * `load` write and read the same fields in the same order, with tags marking the optional parts.
 */
#include "emu_nds/cart.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace emu_nds::cart {

namespace {

// A save file that contains this text is cut where it begins, so only the bytes before it count as
// save data.
constexpr std::string_view FOOTER =
    "|<--Snip above here to create a raw sav by excluding this DeSmuME savedata footer:";

struct Row {
    const char* code;
    backup::Kind kind;
    uint64_t size;
};
// Game codes (the three bytes at ROM offset 0x0C) that force a backup kind and size. A row counts
// only when the save fits in its size, and a later matching row replaces an earlier one.
constexpr Row GAME_CODES[] = {
    {"ADA", backup::Kind::Flash, 0x80000},  {"APA", backup::Kind::Flash, 0x80000},
    {"CPU", backup::Kind::Flash, 0x80000},  {"IPK", backup::Kind::Flash, 0x80000},
    {"IPG", backup::Kind::Flash, 0x80000},  {"IRB", backup::Kind::Flash, 0x80000},
    {"IRA", backup::Kind::Flash, 0x80000},  {"IRE", backup::Kind::Flash, 0x80000},
    {"IRD", backup::Kind::Flash, 0x80000},  {"AMC", backup::Kind::Flash, 0x40000},
    {"AZE", backup::Kind::Flash, 0x80000},  {"BKI", backup::Kind::Flash, 0x100000},
    {"ASM", backup::Kind::Eeprom, 0x2000},  {"ARF", backup::Kind::Eeprom, 0x10000},
};

// Smallest power of two not below n, with 0 and 1 both giving 1; for example 0x3000 gives 0x4000.
uint64_t next_pow2(uint64_t n) {
    uint64_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

}  // namespace

Cart Cart::create(std::vector<uint8_t> rom_image, std::optional<std::span<const uint8_t>> save_file) {
    Cart c;
    std::span<const uint8_t> save = save_file.value_or(std::span<const uint8_t>());
    std::string_view text(reinterpret_cast<const char*>(save.data()), save.size());
    if (size_t at = text.find(FOOTER); at != std::string_view::npos) save = save.first(at);
    uint64_t s = save.size();

    char code[3] = {0, 0, 0};
    // With fewer than 15 ROM bytes the code stays all zeros, so no row matches.
    if (rom_image.size() >= 0x0F) std::memcpy(code, rom_image.data() + 0x0C, 3);
    const Row* row = nullptr;
    for (const Row& r : GAME_CODES)
        if (std::memcmp(r.code, code, 3) == 0 && s <= r.size) row = &r;
    if (row) {
        c.backup = backup::Chip::create(row->kind, row->size, save);
    } else if (s == 0) {
        c.backup.chip = backup::AutoDetect{};
    } else {
        static constexpr std::pair<uint64_t, backup::Kind> SIZES[] = {
            {512, backup::Kind::Eeprom},     {0x2000, backup::Kind::Eeprom},  {0x8000, backup::Kind::Eeprom},
            {0x10000, backup::Kind::Eeprom}, {0x20000, backup::Kind::Eeprom}, {0x40000, backup::Kind::Flash},
            {0x80000, backup::Kind::Flash},  {0x100000, backup::Kind::Flash}, {0x800000, backup::Kind::Flash}};
        // Takes the smallest listed size that holds the save, with its kind; 0x3000 bytes gives a
        // 0x8000 EEPROM. Above 0x800000 the size is the next power of two as FLASH.
        std::pair<uint64_t, backup::Kind> choice{next_pow2(s), backup::Kind::Flash};
        for (auto e : SIZES)
            if (s <= e.first) {
                choice = e;
                break;
            }
        c.backup = backup::Chip::create(choice.second, choice.first, save);
    }
    // Codes starting with 'I' put a front stage before the chip: the first byte is held rather
    // than sent.
    c.aux_front = AuxFront{code[0] == 'I' ? AuxFront::Idle : AuxFront::Chip, 0, 0};

    uint64_t length = rom_image.size();
    uint8_t capacity = rom_image.size() > 0x14 ? rom_image[0x14] : 0;
    // Header byte 0x14 gives 0x20000 << capacity, raised to the image length; values of 16 or more
    // are ignored. The result is then raised to at least 1 MiB and a power of two. Capacity 7 with
    // a smaller image gives 16 MiB.
    uint64_t r = capacity < 16 ? std::max<uint64_t>(uint64_t{0x20000} << capacity, length) : length;
    r = next_pow2(std::max<uint64_t>(r, 0x100000));
    c.rom_mask = static_cast<uint32_t>(std::min<uint64_t>(r - 1, 0xFFFFFFFF));
    // Up to 128 MiB the byte is (MiB - 1): 16 MiB gives 0x0F and 128 MiB gives 0x7F. Above that it
    // is the negated count of 256 MiB units, so 256 MiB gives 0xFF.
    uint32_t size_byte = r - 1 < 0x80FFFFF ? static_cast<uint32_t>((r >> 20) - 1)
                                           : static_cast<uint32_t>(-static_cast<int64_t>(r >> 28)) & 0xFF;
    c.chip_id = 0xC2 | (size_byte & 0xFF) << 8 | (code[0] == 'I' ? 0x10000u : 0u);
    // Bit 30 mirrors bit 1 of header byte 0x12, and bit 31 marks ROMs above 128 MiB.
    if (rom_image.size() > 0x12 && (rom_image[0x12] & 2)) c.chip_id |= 1u << 30;
    if (r - 1 > 0x7FFFFFE) c.chip_id |= 0x80000000u;
    c.rom = std::move(rom_image);
    return c;
}

// A held or idle front stage goes back to idle with a zero count; a direct chip front is left
// alone.
void Cart::release() {
    if (aux_front.kind != AuxFront::Chip) aux_front = AuxFront{AuxFront::Idle, 0, 0};
    backup.release();
}

void Cart::count_change() {
    if (backup.take_changed()) ++generation;
}

// The control merge includes the busy bit (0x80) as read, but the stored value keeps only 0xE043.
// If bits 13 and 15 are not both set, the chip is released.
uint64_t Cart::write_half(uint32_t offset, uint16_t value, uint16_t mask) {
    if (offset == 0x1A0) {
        uint16_t cur = static_cast<uint16_t>(aux_control | (aux_busy ? 0x80 : 0));
        uint16_t v = static_cast<uint16_t>((cur & ~mask) | (value & mask));
        aux_control = v & 0xE043;
        if ((aux_control & 0xA000) != 0xA000) {
            release();
            count_change();
        }
        return 0;
    }
    if (offset == 0x1A2) {
        // A data write needs its low byte written and control bit 13 set, else it is ignored.
        if (!(mask & 0xFF) || !(aux_control & 0x2000)) return 0;
        uint8_t b = static_cast<uint8_t>(value);
        uint8_t r = 0;
        switch (aux_front.kind) {
        case AuxFront::Chip: r = backup.transfer(b); break;
        case AuxFront::Idle: aux_front = AuxFront{AuxFront::Held, b, 0}; break;
        case AuxFront::Held:
            // In the held front the byte count saturates. A held first byte of 0 passes later
            // bytes to the chip. A held 0x08 answers 0xAA to the byte right after it, and other
            // first bytes answer 0.
            if (aux_front.count != 0xFFFFFFFF) ++aux_front.count;
            if (aux_front.first == 0) r = backup.transfer(b);
            else if (aux_front.first == 0x08) r = aux_front.count == 1 ? 0xAA : 0;
            break;
        }
        aux_reply = r;
        // With control bit 6 clear, the selection ends after this byte.
        if (!(aux_control & 0x40)) release();
        count_change();
        aux_busy = true;
        // 64 cycles doubled per clock setting in bits 0-1: 64, 128, 256 or 512.
        return uint64_t{64} << (aux_control & 3);
    }
    // Each halfword fills two of the eight command bytes: offset 0x1AE writes bytes 6 and 7.
    if (offset >= 0x1A8 && offset <= 0x1AE) {
        if (mask & 0x00FF) command[offset - 0x1A8] = static_cast<uint8_t>(value);
        if (mask & 0xFF00) command[offset - 0x1A7] = static_cast<uint8_t>(value >> 8);
    }
    return 0;
}

// While a transfer is active, bit 31 reads set; bit 23 also reads set when a word is ready.
uint32_t Cart::readable_control() const {
    if (transfer == Transfer::Idle) return rom_control;
    return rom_control | 0x80000000u | (transfer == Transfer::Ready ? 0x00800000u : 0u);
}

uint16_t Cart::read_half(uint32_t offset) const {
    switch (offset) {
    case 0x1A0: return static_cast<uint16_t>(aux_control | (aux_busy ? 0x80 : 0));
    case 0x1A2: return aux_reply;
    case 0x1A4: return static_cast<uint16_t>(rom_control);
    case 0x1A6: return static_cast<uint16_t>(readable_control() >> 16);
    default: return 0;
    }
}

RomEvent Cart::write_romctrl(uint32_t value, uint32_t mask) {
    uint32_t merged = (readable_control() & ~mask) | (value & mask);
    // Bits 31, 23 and 15 are never stored, and a stored bit 29 stays set once set.
    rom_control = (merged & 0x7F7F7FFFu) | (rom_control & 0x20000000u);
    if (!(merged & 0x80000000u) || transfer != Transfer::Idle) return {};
    uint32_t code = (rom_control >> 24) & 7;
    // Length code 0 gives no data, 7 gives 4 bytes, and others give 0x100 << code: code 1 is 512
    // bytes, code 6 is 16 KiB.
    length = code == 0 ? 0 : code == 7 ? 4 : (0x100u << code);
    latched = command;
    position = 0;
    transfer = Transfer::Busy;
    uint64_t unit = (rom_control & 0x08000000u) ? 8 : 5;
    // Delay is (8 + gap in bits 0-12 + 4 when data follows) units of 5 cycles, or 8 with bit 27. A
    // gap of 23 with data gives 35 × 5 = 175.
    return {RomEventKind::Schedule, (8 + (rom_control & 0x1FFF) + (length ? 4 : 0)) * unit, false};
}

uint32_t Cart::read_data(RomEvent& event) {
    event = {};
    // Outside the ready state the last word is repeated.
    if (transfer != Transfer::Ready) return last_word;
    uint32_t a = uint32_t{latched[1]} << 24 | uint32_t{latched[2]} << 16 | uint32_t{latched[3]} << 8 | latched[4];
    auto rom_byte = [&](uint64_t at) -> uint8_t { return at < rom.size() ? rom[at] : 0xFF; };
    uint32_t word = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        uint8_t b = 0xFF;
        switch (latched[0]) {
        // Command 0x00 reads within the first 4 KiB; 0x90 and 0xB8 read the chip ID. Command 0xB7
        // stays inside the addressed 4 KiB block and sends reads below 0x8000 to 0x8000 plus the
        // low 9 bits. Bytes past the image, and all bytes of other commands, read 0xFF.
        case 0x00: b = rom_byte((a + position + i) & 0xFFF); break;
        case 0x90:
        case 0xB8: b = static_cast<uint8_t>(chip_id >> (8 * i)); break;
        case 0xB7: {
            uint32_t at = rom_mask & ((a & 0xFFFFF000u) | ((a + position + i) & 0xFFF));
            if (at < 0x8000) at = 0x8000 + (at & 0x1FF);
            b = rom_byte(at);
            break;
        }
        default: break;
        }
        word |= uint32_t{b} << (8 * i);
    }
    last_word = word;
    transfer = Transfer::Busy;
    position += 4;
    uint64_t unit = (rom_control & 0x08000000u) ? 8 : 5;
    if (position < length) {
        // Each 512-byte boundary adds the gap in bits 16-21 to the 4-unit word time.
        uint64_t n = (position % 512 == 0) ? ((rom_control >> 16) & 0x3F) + 4 : 4;
        event = {RomEventKind::Schedule, n * unit, false};
    } else {
        transfer = Transfer::Idle;
        event = {RomEventKind::Finished, 0, (aux_control & 0x4000) != 0};
    }
    return word;
}

// The scheduled event marks a word ready while bytes remain; a transfer with no data ends here at
// once.
RomEvent Cart::step() {
    if (transfer == Transfer::Idle) return {};
    if (position < length) {
        transfer = Transfer::Ready;
        return {RomEventKind::WordReady, 0, false};
    }
    transfer = Transfer::Idle;
    return {RomEventKind::Finished, 0, (aux_control & 0x4000) != 0};
}

bool Cart::in_range() const {
    // An active transfer must be at most 16 KiB long, with its position not past its length.
    bool transfer_ok = transfer == Transfer::Idle || (length <= 0x4000 && position <= length);
    return transfer_ok && backup.in_range();
}

void Cart::save(emu_core::payload::Append& out) const {
    out.u32(chip_id);
    out.u32(rom_mask);
    backup.save(out);
    out.tag(aux_front.kind != AuxFront::Chip);
    if (aux_front.kind != AuxFront::Chip) {
        out.tag(aux_front.kind == AuxFront::Held);
        if (aux_front.kind == AuxFront::Held) out.u8(aux_front.first);
        out.u32(aux_front.count);
    }
    out.u64(generation);
    out.u16(aux_control);
    out.boolean(aux_busy);
    out.u8(aux_reply);
    out.u32(rom_control);
    for (uint8_t b : command) out.u8(b);
    out.tag(transfer != Transfer::Idle);
    if (transfer != Transfer::Idle) {
        for (uint8_t b : latched) out.u8(b);
        out.u32(length);
        out.u32(position);
        out.boolean(transfer == Transfer::Ready);
    }
    out.u32(last_word);
}

void Cart::load(emu_core::payload::Reader& in) {
    chip_id = in.u32();
    rom_mask = in.u32();
    backup = backup::Chip::load(in);
    // Defaults are set before the tags are read, because a tag that is absent means the direct
    // chip front or an idle transfer.
    aux_front = AuxFront{};
    if (in.tag()) {
        aux_front.kind = AuxFront::Idle;
        if (in.tag()) {
            aux_front.kind = AuxFront::Held;
            aux_front.first = in.u8();
        }
        aux_front.count = in.u32();
    }
    generation = in.u64();
    aux_control = in.u16();
    aux_busy = in.boolean();
    aux_reply = in.u8();
    rom_control = in.u32();
    for (uint8_t& b : command) b = in.u8();
    transfer = Transfer::Idle;
    latched = {};
    length = position = 0;
    if (in.tag()) {
        for (uint8_t& b : latched) b = in.u8();
        length = in.u32();
        position = in.u32();
        transfer = in.boolean() ? Transfer::Ready : Transfer::Busy;
    }
    last_word = in.u32();
}

}  // namespace emu_nds::cart

/*
 * Emulates a Game Pak's save chip and clock: the constructor picks the chip from the ROM's game
 * code or library strings, then read_16 and write_16 route bus halfwords to the EEPROM serial
 * window, the clock's port or plain ROM, while read_backup and write_backup drive SRAM or the
 * Flash command state machine. Every change to saved bytes bumps generation. The save and load
 * pairs write and read fields in the same fixed order, so any field added to one must be added to
 * the other at the same point. in_range checks a loaded state before use.
 */
#include "emu_gba_cart/cartridge.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace emu_gba_cart {

namespace backup {

void Backup::save(emu_core::payload::Append& out) const {
    out.variant(static_cast<uint32_t>(kind));
    switch (kind) {
        case Kind::None: break;
        case Kind::Sram: out.bytes(data); break;
        case Kind::Flash:
            out.bytes(data);
            out.variant(static_cast<uint32_t>(state));
            out.boolean(id_mode);
            out.boolean(erase_armed);
            out.u64(bank);
            break;
        case Kind::Eeprom:
            out.bytes(data);
            out.tag(address_bits.has_value());
            if (address_bits) out.u32(*address_bits);
            out.count(bits.size());
            for (bool b : bits) out.boolean(b);
            out.count(readout.size());
            for (bool b : readout) out.boolean(b);
            break;
    }
}

Backup Backup::load(emu_core::payload::Reader& in) {
    Backup b;
    // The bound 4 matches the four Kind values, and each case below must mirror Backup::save field
    // for field.
    b.kind = static_cast<Kind>(in.variant(4));
    switch (b.kind) {
        case Kind::None: break;
        case Kind::Sram: b.data = in.bytes(); break;
        case Kind::Flash:
            b.data = in.bytes();
            b.state = static_cast<FlashState>(in.variant(5));
            b.id_mode = in.boolean();
            b.erase_armed = in.boolean();
            b.bank = in.u64();
            break;
        case Kind::Eeprom: {
            b.data = in.bytes();
            if (in.tag()) b.address_bits = in.u32();
            b.bits = in.list<bool>([](emu_core::payload::Reader& r) { return r.boolean(); });
            auto ro = in.list<bool>([](emu_core::payload::Reader& r) { return r.boolean(); });
            b.readout.assign(ro.begin(), ro.end());
            break;
        }
    }
    return b;
}

bool Backup::in_range() const {
    switch (kind) {
        case Kind::None: return true;
        case Kind::Sram: return data.size() == 32768;
        // The bank must index a 64 KiB half that exists: only 0 for 64 KiB chips, 0 or 1 for 128
        // KiB.
        case Kind::Flash: return (data.size() == 65536 || data.size() == 131072) && bank < data.size() / 65536;
        case Kind::Eeprom:
            // 81 is the longest request frame (2 + 14 address bits + 64 data bits + 1 stop bit)
            // and 68 is one read reply (4 leading bits + 64 data bits).
            return (data.size() == 512 || data.size() == 8192) &&
                   (!address_bits || *address_bits == 6 || *address_bits == 14) && bits.size() <= 81 &&
                   readout.size() <= 68;
    }
    return false;
}

}  // namespace backup

namespace rtc {

namespace {
// Expects v from 0 to 99; for example 59 becomes 0x59.
uint8_t bcd(int64_t v) { return static_cast<uint8_t>(((v / 10) << 4) | (v % 10)); }
}  // namespace

std::array<uint8_t, 7> Rtc::datetime(int64_t seconds, uint8_t control) {
    // Floor division so that negative times land on the previous day: seconds = -1 gives days = -1
    // and tod = 86399, which is 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t tod = seconds - days * 86400;
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // The year counted from March, so January and February belong to the next calendar year.
    if (m <= 2) ++y;
    // Day 0 is a weekday 4 in this numbering, and the double modulo keeps negative day counts in
    // 0..6.
    int64_t weekday = ((days + 4) % 7 + 7) % 7;
    int64_t hour = tod / 3600, minute = tod / 60 % 60, second = tod % 60;
    uint8_t h;
    if (control & 0x40) h = bcd(hour);
    else h = static_cast<uint8_t>(bcd(hour % 12) | (tod > 43199 ? 0x80 : 0));
    // Two-digit year; adding 100 before the second modulo keeps negative years in 0..99.
    return {bcd(((y % 100) + 100) % 100), bcd(m), bcd(d), bcd(weekday), h, bcd(minute), bcd(second)};
}

void Rtc::sync(uint64_t cycles) {
    // The clock runs at 2^24 cycles per second: the low 24 bits of the total carry over as a
    // fraction, and a cycle count below the last sync adds nothing.
    uint64_t elapsed = cycles > synced_at ? cycles - synced_at : 0;
    uint64_t total = cycle_fraction + elapsed;
    // Unsigned wraparound is detected by the sum coming out smaller, and the total is then
    // saturated.
    if (total < cycle_fraction) total = UINT64_MAX;
    seconds += static_cast<int64_t>(total >> 24);
    cycle_fraction = total & 0xFFFFFF;
    synced_at = cycles;
}

uint16_t Rtc::read_port(uint32_t offset) const {
    switch (offset) {
        // Bits the game drives (direction bit set) read back from the latch, and the others read
        // the chip's serial output on bit 1.
        case 0xC4: return static_cast<uint16_t>(((data_latch & direction) | (~direction & (sio_out ? 2 : 0))) & 0xF);
        case 0xC6: return direction;
        // Only 0xC8 reaches this case, and it is only read while readable is set, so it reports 1.
        default: return 1;
    }
}

void Rtc::byte_done() {
    // When the count of expected bytes reaches zero, the command ends and any unsent reply is
    // dropped.
    if (bytes_left > 0) --bytes_left;
    if (bytes_left == 0) {
        command.reset();
        output.clear();
    }
}

void Rtc::write_port(uint32_t offset, uint16_t value, uint64_t cycles) {
    if (offset == 0xC8) {
        readable = value & 1;
        return;
    }
    if (offset == 0xC6) {
        direction = value & 0xF;
        return;
    }
    if (offset != 0xC4) return;
    sync(cycles);
    data_latch = value & 0xF;
    bool sck = value & 1, sio = value & 2, cs = value & 4;
    // Chip select low aborts any transfer in progress.
    if (!cs) {
        selected = false;
        command.reset();
        bit_buf = 0;
        bit_count = 0;
        output.clear();
    } else if (!selected) {
        // After select rises, the chip stays idle until a write arrives with SCK high.
        selected = sck;
    } else if (sck && !last_sck) {
        // Bits move on rising SCK edges only, least significant bit first, taken from
        // output.back(), which holds the first byte of the reply.
        if (command && !output.empty()) {
            sio_out = (output.back() >> bit_count) & 1;
            if (++bit_count == 8) {
                output.pop_back();
                bit_count = 0;
                byte_done();
            }
        } else {
            if (sio) bit_buf |= static_cast<uint8_t>(1u << bit_count);
            else bit_buf &= static_cast<uint8_t>(~(1u << bit_count));
            if (++bit_count == 8) {
                uint8_t byte = bit_buf;
                bit_buf = 0;
                bit_count = 0;
                // A byte that arrives while a command is active is a parameter; only the control
                // register (4) stores it.
                if (command) {
                    if (*command == 4) control = byte;
                    byte_done();
                } else if ((byte & 0xF) == 6) {
                    uint8_t reg = (byte >> 4) & 7;
                    command = reg;
                    bytes_left = reg == 2 ? 7 : reg == 4 ? 1 : reg == 6 ? 3 : 0;
                    // Register 0 resets the control byte to 0 and so switches to 12-hour mode.
                    if (reg == 0) control = 0;
                    if (byte & 0x80) {
                        std::vector<uint8_t> send;
                        auto dt = datetime(seconds, control);
                        if (reg == 2) send.assign(dt.begin(), dt.end());
                        else if (reg == 4) send = {control};
                        else if (reg == 6) send = {dt[4], dt[5], dt[6]};
                        // Stored reversed so that pop_back sends the bytes in order.
                        output.assign(send.rbegin(), send.rend());
                    }
                    // These registers take no data, so the command ends at once.
                    if (reg == 0 || reg == 1 || reg == 3 || reg == 5 || reg == 7) {
                        command.reset();
                        output.clear();
                    }
                }
            }
        }
    }
    last_sck = sck;
}

void Rtc::save(emu_core::payload::Append& out) const {
    out.u8(data_latch);
    out.u8(direction);
    out.boolean(readable);
    out.boolean(sio_out);
    out.boolean(selected);
    out.boolean(last_sck);
    out.u8(bit_buf);
    out.u8(bit_count);
    out.tag(command.has_value());
    if (command) out.u8(*command);
    out.u8(bytes_left);
    out.bytes(output);
    out.u8(control);
    out.i64(seconds);
    out.u64(cycle_fraction);
    out.u64(synced_at);
}

Rtc Rtc::load(emu_core::payload::Reader& in) {
    Rtc r;
    r.data_latch = in.u8();
    r.direction = in.u8();
    r.readable = in.boolean();
    r.sio_out = in.boolean();
    r.selected = in.boolean();
    r.last_sck = in.boolean();
    r.bit_buf = in.u8();
    r.bit_count = in.u8();
    // Tag and value are read in the order save wrote them.
    if (in.tag()) r.command = in.u8();
    r.bytes_left = in.u8();
    r.output = in.bytes();
    r.control = in.u8();
    r.seconds = in.i64();
    r.cycle_fraction = in.u64();
    r.synced_at = in.u64();
    return r;
}

}  // namespace rtc

namespace cartridge {

using backup::Backup;
using backup::FlashState;
using backup::Kind;

namespace {

// Only offsets that are multiples of 4 are tried, so a string at 0x101 is missed; the first-byte
// test skips most memcmp calls.
bool has_string(const std::vector<uint8_t>& rom, std::string_view s) {
    if (rom.size() < s.size()) return false;
    for (size_t i = 0; i + s.size() <= rom.size(); i += 4)
        if (rom[i] == static_cast<uint8_t>(s[0]) && std::memcmp(rom.data() + i, s.data(), s.size()) == 0) return true;
    return false;
}

bool code_starts(const std::vector<uint8_t>& rom, std::initializer_list<std::string_view> codes) {
    // The game code sits at 0xAC, and its first 3 characters must fit: 0xAC + 3 = 175.
    if (rom.size() < 175) return false;
    for (auto c : codes)
        if (std::memcmp(rom.data() + 0xAC, c.data(), 3) == 0) return true;
    return false;
}

}  // namespace

Cartridge::Cartridge(std::vector<uint8_t> image, std::optional<std::span<const uint8_t>> save, int64_t clock)
    : rom(std::move(image)) {
    // Game codes are checked first and override any library string. The string checks run in a
    // fixed order, so an SRAM string beats a Flash string, and FLASH_V must be tested separately
    // because it is not a substring of FLASH1M_V or FLASH512_V.
    if (code_starts(rom, {"AXV", "AXP", "BPE", "BPR", "BPG"})) backup = Backup::flash(131072);
    else if (has_string(rom, "EEPROM_V")) backup = Backup::eeprom(512);
    else if (has_string(rom, "SRAM_V") || has_string(rom, "SRAM_F_V")) backup = Backup::sram();
    else if (has_string(rom, "FLASH1M_V")) backup = Backup::flash(131072);
    else if (has_string(rom, "FLASH_V") || has_string(rom, "FLASH512_V")) backup = Backup::flash(65536);
    if (code_starts(rom, {"AXV", "AXP", "BPE", "U3I", "U32"})) rtc = rtc::Rtc(clock);
    if (save && backup.kind != Kind::None) {
        // The EEPROM size is taken from the save file's length, and unsized data is later grown by
        // size_eeprom.
        if (backup.kind == Kind::Eeprom) backup.data.assign(save->size() < 8192 ? 512 : 8192, 0xFF);
        // A shorter save leaves the rest as 0xFF; a longer one is cut off.
        size_t n = std::min(save->size(), backup.data.size());
        std::copy_n(save->begin(), n, backup.data.begin());
    }
}

uint16_t Cartridge::read_16(uint32_t address) {
    if (eeprom_window(address)) {
        // An empty reply queue reads as 1, which tells the game the EEPROM is ready.
        if (backup.readout.empty()) return 1;
        bool b = backup.readout.front();
        backup.readout.pop_front();
        return b ? 1 : 0;
    }
    uint32_t off = address & 0x1FFFFFE;
    // Clock registers replace ROM only while the game has made the port readable.
    if (rtc && rtc->readable && off >= 0xC4 && off <= 0xC8) return rtc->read_port(off);
    return rom_16(address);
}

void Cartridge::write_16(uint32_t address, uint16_t value, uint64_t cycles) {
    if (eeprom_window(address)) {
        eeprom_bit(value & 1);
        return;
    }
    // Unlike reads, odd addresses are kept here so that byte offsets 0xC5, 0xC7 and 0xC9 also
    // reach the port, aligned down to the even register.
    uint32_t off = address & 0x1FFFFFF;
    if (rtc && off >= 0xC4 && off <= 0xC9) rtc->write_port(off & ~1u, value, cycles);
}

void Cartridge::size_eeprom(uint32_t run_length) {
    if (backup.kind != Kind::Eeprom || backup.address_bits) return;
    // Lengths follow the frame layout: 9 = 2 + 6 + 1 for a read request and 73 = 2 + 6 + 64 + 1
    // for a write; 17 and 81 are the same frames with 14 address bits. Any other length leaves the
    // width unknown.
    if (run_length == 9 || run_length == 73) {
        backup.address_bits = 6;
    } else if (run_length == 17 || run_length == 81) {
        backup.address_bits = 14;
        if (backup.data.size() < 8192) backup.data.resize(8192, 0xFF);
    }
}

void Cartridge::eeprom_bit(bool bit) {
    auto& b = backup;
    b.bits.push_back(bit);
    uint32_t n = b.eeprom_width();
    // Every request begins with a 1 bit; a stray 0 drops the buffer.
    if (!b.bits[0]) {
        b.bits.clear();
        return;
    }
    if (b.bits.size() >= 2) {
        auto address = [&] {
            uint32_t a = 0;
            // Address bits arrive most significant first and wrap over the number of 8-byte
            // blocks: 512 bytes gives 64 blocks.
            for (uint32_t i = 0; i < n; ++i) a = (a << 1) | (b.bits[2 + i] ? 1 : 0);
            return a % static_cast<uint32_t>(b.data.size() / 8);
        };
        // A read request is complete at 2 + n + 1 bits. The reply is 4 zero bits followed by 64
        // data bits, most significant first.
        if (b.bits[1] && b.bits.size() == 2 + n + 1) {
            uint32_t block = address();
            b.readout.assign(4, false);
            for (int i = 0; i < 8; ++i)
                for (int bitn = 7; bitn >= 0; --bitn) b.readout.push_back((b.data[block * 8 + i] >> bitn) & 1);
            b.bits.clear();
            return;
        }
        // A write carries 64 data bits after the address and one final bit that is counted but not
        // stored.
        if (!b.bits[1] && b.bits.size() == 2 + n + 64 + 1) {
            uint32_t block = address();
            for (int i = 0; i < 8; ++i) {
                uint8_t v = 0;
                for (int k = 0; k < 8; ++k) v = static_cast<uint8_t>((v << 1) | (b.bits[2 + n + i * 8 + k] ? 1 : 0));
                b.data[block * 8 + i] = v;
            }
            b.readout.clear();
            ++generation;
            b.bits.clear();
            return;
        }
    }
    // Discards a frame that has grown past the longest write without matching either request.
    if (b.bits.size() >= n + 67) b.bits.clear();
}

uint8_t Cartridge::read_backup(uint32_t address) const {
    switch (backup.kind) {
        // SRAM is 32 KiB, so the address wraps within it.
        case Kind::Sram: return backup.data[address & 0x7FFF];
        case Kind::Flash: {
            uint32_t off = address & 0xFFFF;
            // In ID mode, offsets 0 and 1 return fixed ID bytes, the second chosen by chip size.
            if (backup.id_mode && off < 2) return off == 0 ? 0xC2 : (backup.data.size() > 65536 ? 0x09 : 0x1C);
            // The selected bank gives a base of 0 or 0x10000.
            return backup.data[(backup.bank * 0x10000 + off) % backup.data.size()];
        }
        default: return 0xFF;
    }
}

void Cartridge::write_backup(uint32_t address, uint8_t value) {
    if (backup.kind == Kind::Sram) {
        backup.data[address & 0x7FFF] = value;
        ++generation;
    } else if (backup.kind == Kind::Flash) {
        flash_write(address & 0xFFFF, value);
    }
}

void Cartridge::flash_write(uint32_t offset, uint8_t value) {
    auto& b = backup;
    size_t base = static_cast<size_t>(b.bank) * 0x10000;
    switch (b.state) {
        case FlashState::Idle:
            // Commands need the unlock pair 0xAA at 0x5555 then 0x55 at 0x2AAA; any other write in
            // the second step returns to Idle.
            if (value == 0xAA && offset == 0x5555) b.state = FlashState::Unlocking;
            break;
        case FlashState::Unlocking:
            b.state = (value == 0x55 && offset == 0x2AAA) ? FlashState::Command : FlashState::Idle;
            break;
        case FlashState::Command: {
            b.state = FlashState::Idle;
            bool command = true;
            // After an erase setup (0x80), the next command byte chooses the erase: 0x10 at 0x5555
            // erases the whole chip, and 0x30 at any offset erases the 4 KiB sector containing
            // that offset in the current bank. Any other byte is treated as an ordinary command.
            if (b.erase_armed) {
                b.erase_armed = false;
                if (value == 0x10 && offset == 0x5555) {
                    std::fill(b.data.begin(), b.data.end(), 0xFF);
                    ++generation;
                    command = false;
                } else if (value == 0x30) {
                    size_t at = (base + (offset & 0xF000)) % b.data.size();
                    std::fill_n(b.data.begin() + static_cast<std::ptrdiff_t>(at), 0x1000, 0xFF);
                    ++generation;
                    command = false;
                }
            }
            if (!command || offset != 0x5555) break;
            switch (value) {
                case 0x80: b.erase_armed = true; break;
                case 0x90: b.id_mode = true; break;
                case 0xF0: b.id_mode = false; break;
                case 0xA0: b.state = FlashState::Program; break;
                case 0xB0: b.state = FlashState::SelectBank; break;
                default: break;
            }
            break;
        }
        case FlashState::Program:
            // Programming stores the byte as given and then needs a new unlock for the next byte.
            b.data[(base + offset) % b.data.size()] = value;
            ++generation;
            b.state = FlashState::Idle;
            break;
        case FlashState::SelectBank:
            // Bank selection only takes effect at offset 0 on a 128 KiB chip.
            if (offset == 0 && b.data.size() > 65536) b.bank = value & 1;
            b.state = FlashState::Idle;
            break;
    }
}

void Cartridge::save(emu_core::payload::Append& out) const {
    backup.save(out);
    out.tag(rtc.has_value());
    if (rtc) rtc->save(out);
    out.u64(generation);
}

Cartridge Cartridge::load(emu_core::payload::Reader& in) {
    // The loaded cartridge has an empty rom, so the caller has to supply the image again.
    Cartridge c;
    c.backup = Backup::load(in);
    if (in.tag()) c.rtc = rtc::Rtc::load(in);
    c.generation = in.u64();
    return c;
}

bool Cartridge::in_range() const { return backup.in_range() && (!rtc || rtc->in_range()); }

}  // namespace cartridge
}  // namespace emu_gba_cart

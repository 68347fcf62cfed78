/*
 * Emulates the SPI bus and its three devices: power manager, firmware flash and touchscreen ADC.
 * `write_control` enables the bus and picks a device. Each `write_data` sends one byte to the
 * device in control bits 8-9, stores the reply and returns the transfer time. Unless the hold bit
 * 0x0800 is set, the device is deselected after each byte, which ends its command. The firmware
 * namespace computes CRCs, picks the valid user-settings copy and generates a default image when
 * none is supplied.
 */
#include "emu_nds/spi.hpp"

#include "emu_nds/cart/backup.hpp"

#include <algorithm>
#include <cstring>

namespace emu_nds::spi {

namespace flash {

// The first byte after select is the command, answered with 0xFF. While the chip is powered down,
// only 0xAB wakes it; any other byte sets command 0, so the rest is ignored until deselect.
// `position` then counts bytes and saturates. Bytes 1-3 shift in a big-endian address.
uint8_t Flash::transfer(uint8_t b) {
    if (!command) {
        if (powered_down) {
            if (b == 0xAB) powered_down = false;
            command = b == 0xAB ? 0xAB : 0;
            return 0xFF;
        }
        switch (b) {
        case 0x06: write_enable = true; break;
        case 0x04: write_enable = false; break;
        case 0xB9: powered_down = true; break;
        case 0xAB: powered_down = false; break;
        default: break;
        }
        command = b;
        return 0xFF;
    }
    if (position != 0xFFFFFFFF) ++position;
    uint32_t p = position;
    uint8_t cmd = *command;
    if (p <= 3) {
        switch (cmd) {
        case 0x02:
        case 0x03:
        case 0x0A:
        case 0x0B: address = (address << 8) | b; break;
        case 0x05: return static_cast<uint8_t>(write_enable << 1);
        case 0x9F: return id[p - 1];
        case 0xD8:
        case 0xDB:
            address = (address << 8) | b;
            // Erase fires on the third address byte: 64 KiB for 0xD8 and 256 bytes for 0xDB.
            if (p == 3) erase(cmd == 0xD8 ? 0x10000 : 0x100);
            break;
        default: break;
        }
        return 0xFF;
    }
    if (data.empty()) return 0xFF;
    // The mask wraps addresses; this relies on the power-of-two size that the `Spi` constructor
    // pads to.
    uint32_t mask = static_cast<uint32_t>(data.size() - 1);
    switch (cmd) {
    case 0x0B:
        // Command 0x0B has one dummy byte before its data.
        if (p == 4) return 0xFF;
        [[fallthrough]];
    case 0x03: {
        uint8_t r = data[address & mask];
        ++address;
        return r;
    }
    case 0x0A:
    case 0x02: {
        if (write_enable) {
            uint8_t& cell = data[address & mask];
            // Command 0x02 can only clear bits, since it ANDs the new byte into the cell; 0x0A
            // replaces the cell. The address wraps within its 256-byte page, so 0x1FF is followed
            // by 0x100.
            uint8_t v = cmd == 0x02 ? static_cast<uint8_t>(cell & b) : b;
            if (v != cell) changed = true;
            cell = v;
        }
        address = (address & ~0xFFu) | ((address + 1) & 0xFF);
        return 0xFF;
    }
    case 0x05: return static_cast<uint8_t>(write_enable << 1);
    default: return 0xFF;
    }
}

void Flash::erase(uint32_t size) {
    if (!write_enable || data.empty()) return;
    // The start is aligned down to the erase size and wrapped into the data, and the end is
    // clipped to the data size. For example, address 0x12345 with size 0x10000 erases
    // 0x10000-0x1FFFF.
    uint32_t start = address & ~(size - 1) & static_cast<uint32_t>(data.size() - 1);
    size_t end = std::min<size_t>(size_t{start} + size, data.size());
    auto first = data.begin() + start, last = data.begin() + static_cast<std::ptrdiff_t>(end);
    if (std::any_of(first, last, [](uint8_t v) { return v != 0xFF; })) changed = true;
    std::fill(first, last, 0xFF);
}

void Flash::deselect() {
    // Finishing a write or erase command clears write enable.
    if (command && (*command == 0x02 || *command == 0x0A || *command == 0xD8 || *command == 0xDB))
        write_enable = false;
    command.reset();
    position = 0;
    address = 0;
}

}  // namespace flash

namespace firmware {

// A bitwise CRC-16 over the reflected polynomial 0xA001, processed LSB-first from the caller's
// start value. User settings start at 0xFFFF, the other generated blocks at 0.
uint16_t crc16(uint16_t crc, std::span<const uint8_t> data) {
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

namespace {
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get16(std::span<const uint8_t> fw, size_t at) { return static_cast<uint16_t>(fw[at] | fw[at + 1] << 8); }
}  // namespace

// The calibration points at 0x58-0x63 are the ones `adc_position` reads. The name is stored as
// 16-bit units, with its length 6 at 0x1A.
std::array<uint8_t, 0x70> default_user_settings() {
    std::array<uint8_t, 0x70> u{};
    put16(&u[0x00], 5);
    u[0x03] = 1;
    u[0x04] = 1;
    const char* name = "Player";
    for (int i = 0; name[i]; ++i) put16(&u[0x06 + 2 * i], static_cast<uint16_t>(name[i]));
    put16(&u[0x1A], 6);
    put16(&u[0x58], 0x02C0);
    put16(&u[0x5A], 0x0310);
    u[0x5C] = 0x21;
    u[0x5D] = 0x21;
    put16(&u[0x5E], 0x0D40);
    put16(&u[0x60], 0x0C90);
    u[0x62] = 0xE1;
    u[0x63] = 0xA1;
    put16(&u[0x64], 0xEC31);
    for (int i = 0x6C; i < 0x70; ++i) u[i] = 0xFF;
    return u;
}

// The halfword at 0x20 times 8 locates two 0x100-byte copies. A copy is valid when the CRC of its
// first 0x70 bytes equals its halfword at +0x72. If both are valid, the second is taken when its
// counter at +0x70 is one more than the first's, modulo 128: counters 5 and 6 pick the second, and
// so do 0x7F and 0x00. Short images or no valid copy give the defaults.
std::array<uint8_t, 0x70> user_settings(std::span<const uint8_t> fw) {
    if (fw.size() < 0x22) return default_user_settings();
    size_t base = size_t{get16(fw, 0x20)} * 8;
    auto valid = [&](size_t at) { return crc16(0xFFFF, fw.subspan(at, 0x70)) == get16(fw, at + 0x72); };
    auto copy = [&](size_t at) {
        std::array<uint8_t, 0x70> out{};
        std::memcpy(out.data(), fw.data() + at, 0x70);
        return out;
    };
    if (base + 0x100 > fw.size()) return default_user_settings();
    bool one = valid(base);
    if (base + 0x200 > fw.size()) return one ? copy(base) : default_user_settings();
    bool two = valid(base + 0x100);
    if (one && two) return ((uint8_t(fw[base + 0x70] + 1) ^ fw[base + 0x170]) & 0x7F) == 0 ? copy(base + 0x100) : copy(base);
    if (one) return copy(base);
    if (two) return copy(base + 0x100);
    return default_user_settings();
}

// Starts from all 0xFF and fills fixed fields. The halfword at 0x20, 0x7FC0, points to 0x3FE00,
// where the two user-settings copies are written.
std::vector<uint8_t> generate() {
    std::vector<uint8_t> fw(GENERATED_SIZE, 0xFF);
    uint8_t* f = fw.data();
    auto zero = [&](size_t at, size_t n) { std::memset(f + at, 0, n); };
    auto bytes = [&](size_t at, std::initializer_list<uint8_t> v) { std::copy(v.begin(), v.end(), f + at); };
    zero(0x000, 8);
    bytes(0x008, {'M', 'A', 'C', 'P'});
    zero(0x00C, 8);
    put16(f + 0x014, 0x2000);
    zero(0x016, 7);
    f[0x01D] = 0x20;
    put16(f + 0x020, 0x7FC0);
    put16(f + 0x022, 0x7EC0);
    put16(f + 0x024, 0x7E40);
    put16(f + 0x026, 0x0000);
    put16(f + 0x02C, 0x0138);
    f[0x02E] = 0x00;
    f[0x02F] = 0x05;
    f[0x035] = 0x00;
    bytes(0x036, {0x00, 0x16, 0x56, 0x2D, 0x53, 0x01});
    put16(f + 0x03C, 0x3FFE);
    bytes(0x040, {0x03, 0x94, 0x29, 0x00});
    const uint16_t regs[16] = {0x0002, 0x0017, 0x0026, 0x1818, 0x0048, 0x4840, 0x0058, 0x0042,
                               0x0140, 0x8064, 0xE0E0, 0x2443, 0x0003, 0x0032, 0x01F4, 0x0101};
    for (int i = 0; i < 16; ++i) put16(f + 0x044 + 2 * i, regs[i]);
    bytes(0x064, {0x03, 0x9E});
    zero(0x066, 28);
    f[0x082] = 0xBB;
    zero(0x083, 22);
    f[0x099] = 0x1F;
    zero(0x09A, 48);
    f[0x0CA] = 0x12;
    zero(0x0CB, 44);
    bytes(0x0F7, {0x01, 0x1E});
    bytes(0x0F9, {0xB1, 0xB1, 0xB2, 0xB2, 0xB3, 0xB3, 0xB4, 0xB4, 0xB5, 0xB5, 0xB6, 0xB6, 0xB7, 0xB7});
    zero(0x107, 45);
    f[0x162] = 0x1A;
    // The CRC at 0x2A covers the 0x138 bytes from 0x2C.
    put16(f + 0x02A, crc16(0, std::span<const uint8_t>(f + 0x02C, 0x138)));
    // Each of the three blocks is zeroed except byte 0xE7, with a CRC from start value 0 stored at
    // +0xFE.
    for (size_t ap : {size_t{0x3FA00}, size_t{0x3FB00}, size_t{0x3FC00}}) {
        zero(ap, 0x100);
        f[ap + 0xE7] = 0xFF;
        put16(f + ap + 0xFE, crc16(0, std::span<const uint8_t>(f + ap, 0xFE)));
    }
    auto user = default_user_settings();
    for (int copy = 0; copy < 2; ++copy) {
        size_t at = 0x3FE00 + 0x100 * copy;
        std::memcpy(f + at, user.data(), 0x70);
        // The counters 0 and 1 make `user_settings` choose the second copy.
        put16(f + at + 0x70, static_cast<uint16_t>(copy));
        put16(f + at + 0x72, crc16(0xFFFF, std::span<const uint8_t>(f + at, 0x70)));
    }
    return fw;
}

}  // namespace firmware

// The image is padded with 0xFF to the next power of two; for example, 300000 bytes becomes
// 0x80000. The three-byte id reported by command 0x9F follows the padded size.
Spi::Spi(std::optional<std::span<const uint8_t>> image) {
    std::vector<uint8_t> data = image ? std::vector<uint8_t>(image->begin(), image->end()) : firmware::generate();
    size_t length = data.size();
    size_t pow2 = 1;
    while (pow2 < length) pow2 <<= 1;
    data.resize(pow2, 0xFF);
    if (pow2 - 1 == 0x7FFFF) firmware.id = {0x20, 0x80, 0x13};
    else if (pow2 - 1 == 0x1FFFF) firmware.id = {0x20, 0x40, 0x11};
    else firmware.id = {0x20, 0x40, 0x12};
    firmware.data = std::move(data);
}

void Spi::deselect() {
    if (!device) return;
    switch (*device) {
    case SpiDevice::PowerManager: power_command.reset(); break;
    case SpiDevice::Firmware: firmware.deselect(); break;
    case SpiDevice::Touch: touch_shift = 0; break;
    case SpiDevice::Reserved: break;
    }
    device.reset();
}

void Spi::write_control(uint16_t value, uint16_t mask) {
    // Partial writes are merged with the current value from `read_control`. Clearing bit 15
    // disables the bus and deselects the device.
    if (mask != 0xFFFF) value = static_cast<uint16_t>((value & mask) | (read_control() & ~mask));
    control = value & 0xCF03;
    if (!(value & 0x8000)) deselect();
}

uint64_t Spi::write_data(uint16_t value, uint16_t mask, uint64_t now) {
    // Ignored unless the low byte is written and the bus is enabled. Changing devices ends the
    // previous device's command first.
    if (!(mask & 0xFF) || !(control & 0x8000)) return 0;
    arm7_time = now;
    auto n = static_cast<SpiDevice>((control >> 8) & 3);
    if (device && *device != n) deselect();
    device = n;
    uint8_t b = static_cast<uint8_t>(value);
    switch (n) {
    case SpiDevice::PowerManager: reply = power_byte(b); break;
    case SpiDevice::Firmware: reply = firmware.transfer(b); break;
    case SpiDevice::Touch: reply = touch_byte(b); break;
    case SpiDevice::Reserved: reply = 0; break;
    }
    if (!(control & 0x0800)) deselect();
    busy = true;
    // The transfer takes 64 << (control & 3) cycles: 64, 128, 256 or 512.
    return uint64_t{64} << (control & 3);
}

// The first byte selects a register and gets reply 0. Bit 7 of that byte makes the next bytes
// reads. The index is the low three bits, capped at 4, and writes change only that register's
// writable bits.
uint8_t Spi::power_byte(uint8_t b) {
    if (!power_command) {
        power_command = b;
        return 0;
    }
    static constexpr uint8_t WRITABLE[5] = {0x7F, 0x00, 0x01, 0x03, 0x07};
    unsigned i = std::min(*power_command & 7u, 4u);
    if (*power_command & 0x80) return power_registers[i];
    power_registers[i] = static_cast<uint8_t>((power_registers[i] & ~WRITABLE[i]) | (b & WRITABLE[i]));
    return 0;
}

// Each byte returns the high byte of the shift register and then shifts it left by 8. A byte with
// bit 7 set starts a conversion on channel bits 4-6, and the 12-bit result is shifted left by 3 to
// fill the next two bytes. For example, 0x7FF becomes 0x3FF8, read out as 0x3F and then 0xF8. Bit
// 3 selects 8-bit mode, which keeps only 0x3F80.
uint8_t Spi::touch_byte(uint8_t b) {
    uint8_t r = static_cast<uint8_t>(touch_shift >> 8);
    touch_shift = static_cast<uint16_t>(touch_shift << 8);
    if (!(b & 0x80)) return r;
    bool touched = touch_position.has_value();
    uint32_t x = 0;
    switch ((b >> 4) & 7) {
    case 0: x = 0x2E2; break;
    // Channel 1 reports the Y value of the touch point and channel 5 the X value.
    case 1: x = touched ? touch_position->second : 0xFFF; break;
    case 2: x = 0; break;
    case 3: x = touched ? 0x200 : 0; break;
    case 4: x = touched ? 0xE00 : 0xFFF; break;
    case 5: x = touched ? touch_position->first : 0; break;
    case 6: {
        // The microphone channel mixes the ARM7 time into a pseudo-random 12-bit value and scales
        // its distance from 2048 by loudness. Loudness 0 always gives 2048.
        uint64_t t = arm7_time;
        t ^= t >> 30;
        t *= 0xBF58476D1CE4E5B9ull;
        t ^= t >> 27;
        t *= 0x94D049BB133111EBull;
        int32_t h = static_cast<int32_t>(t >> 52) - 2048;
        x = static_cast<uint32_t>(2048 + h * int32_t{mic_loudness} / 255);
        break;
    }
    default: x = 0x371; break;
    }
    uint32_t shifted = x << 3;
    if (b & 0x08) shifted &= 0xFF80;
    touch_shift = static_cast<uint16_t>(shifted);
    return r;
}

// The field order must match `load` exactly.
void Spi::save(emu_core::payload::Append& out) const {
    out.u16(control);
    out.boolean(busy);
    out.u8(reply);
    out.tag(device.has_value());
    if (device) out.variant(static_cast<uint32_t>(*device));
    for (uint8_t r : power_registers) out.u8(r);
    out.tag(power_command.has_value());
    if (power_command) out.u8(*power_command);
    cart::backup::save_flash(out, firmware);
    out.tag(touch_position.has_value());
    if (touch_position) {
        out.u16(touch_position->first);
        out.u16(touch_position->second);
    }
    out.u16(touch_shift);
}

void Spi::load(emu_core::payload::Reader& in) {
    control = in.u16();
    busy = in.boolean();
    reply = in.u8();
    device.reset();
    // The device tag accepts only values below 4.
    if (in.tag()) device = static_cast<SpiDevice>(in.variant(4));
    for (uint8_t& r : power_registers) r = in.u8();
    power_command.reset();
    if (in.tag()) power_command = in.u8();
    firmware = cart::backup::load_flash(in);
    touch_position.reset();
    if (in.tag()) {
        uint16_t x = in.u16();
        touch_position = std::pair<uint16_t, uint16_t>(x, in.u16());
    }
    touch_shift = in.u16();
}

// Accepts firmware of at least 512 bytes whose size is a power of two.
bool Spi::in_range() const {
    size_t n = firmware.data.size();
    return n >= 512 && (n & (n - 1)) == 0;
}

}  // namespace emu_nds::spi

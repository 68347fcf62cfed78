// The baseband and RF chips: register files, serial transfers and their firmware contents.

#include <algorithm>

#include "emu_nds/wifi/baseband.hpp"
#include "emu_nds/wifi/rf.hpp"

namespace emu_nds::wifi {

namespace {
// Builds the baseband and RF register files from a firmware image and carries out the serial
// commands that write or read them. image_byte bounds-checks every firmware read and returns 0
// past the end, so a short or empty image gives zeroed registers instead of a fault. The baseband
// keeps one byte per register plus a read latch that read commands fill. The RF layout depends on
// firmware byte 0x40: kind 3 uses a flat byte array, and any other kind uses 18-bit entries picked
// by a 5-bit index.
uint8_t image_byte(std::span<const uint8_t> image, size_t at) { return at < image.size() ? image[at] : 0; }
}  // namespace

namespace baseband {

// Writes to these indices are ignored, and they load as 0 unless from_firmware gives them a fixed
// value below.
bool Baseband::read_only(uint32_t i) {
    return i == 0x00 || (i >= 0x0D && i <= 0x12) || (i >= 0x16 && i <= 0x1A) || i == 0x27 || i == 0x4D ||
           (i >= 0x5D && i <= 0x61) || i == 0x64 || i == 0x66;
}

Baseband Baseband::from_firmware(std::span<const uint8_t> image) {
    Baseband b;
    // Register i comes from image offset 0x64 + i.
    for (size_t i = 0; i < REGISTERS; ++i) b.registers[i] = image_byte(image, 0x64 + i);
    for (uint32_t i = 0; i < REGISTERS; ++i)
        if (read_only(i)) b.registers[i] = 0;
    // The fixed values are set after the read-only clearing so that they survive it.
    b.registers[0x00] = 0x6D;
    b.registers[0x5D] = 0x01;
    b.registers[0x64] = 0xFF;
    return b;
}

void Baseband::transfer(uint16_t command, uint16_t data) {
    uint32_t index = command & 0xFF;
    // The top four bits pick the operation: 5 writes the low byte of data, 6 copies a register
    // into read_latch (0 for an out-of-range index), and any other value does nothing.
    switch (command >> 12) {
    case 5:
        if (index < REGISTERS && !read_only(index)) registers[index] = static_cast<uint8_t>(data);
        break;
    case 6: read_latch = index < REGISTERS ? registers[index] : 0; break;
    default: break;
    }
}

}  // namespace baseband

namespace rf {

Rf Rf::from_firmware(std::span<const uint8_t> image, uint16_t& control) {
    Rf rf;
    rf.kind = image_byte(image, 0x40);
    uint8_t b = image_byte(image, 0x41), c = image_byte(image, 0x42);
    // Bit 7 moves to bit 8 and bits 0-6 stay, so b = 0x85 gives 0x105; b = 0 leaves control
    // untouched.
    if (b != 0) control = static_cast<uint16_t>((b & 0x7F) | ((b & 0x80) << 1));
    if (image.size() < 0xCE) return rf;
    // For kind 3, c counts bytes. Otherwise c counts entries of ceil((b & 0x3F) / 8) bytes each,
    // so b & 0x3F = 18 gives 3 bytes per entry.
    size_t length = rf.kind == 3 ? c : size_t{c} * (((b & 0x3Fu) + 7) >> 3);
    std::span<const uint8_t> data = image.subspan(0xCE, std::min(length, image.size() - 0xCE));
    if (rf.kind == 3) {
        for (size_t i = 0; i < std::min<size_t>(data.size(), 64); ++i) rf.registers[i] = data[i];
    } else {
        // Each entry holds 18 data bits, and bits 2-6 of its third byte give the index. A trailing
        // partial entry is skipped.
        for (size_t i = 0; i + 3 <= data.size(); i += 3)
            rf.registers[(data[i + 2] >> 2) & 0x1F] = data[i] | data[i + 1] << 8 | (data[i + 2] & 3u) << 16;
    }
    return rf;
}

std::pair<uint32_t, uint32_t> Rf::transfer(uint32_t data1, uint32_t data2) {
    if (kind == 3) {
        // Kind 3 takes a 6-bit index from data1 bits 8-13 and the operation from the low nibble of
        // data2, returning data1 with the read byte merged in.
        uint32_t index = (data1 >> 8) & 0x3F;
        switch (data2 & 0xF) {
        case 5: registers[index] = data1 & 0xFF; break;
        case 6: data1 = (data1 & 0xFFFFFF00u) | (registers[index] & 0xFF); break;
        default: break;
        }
        return {data1, data2};
    }
    uint32_t index = (data2 >> 2) & 0x1F;
    // Otherwise bit 7 of data2 selects a read. The 18-bit value is split into data1 and the low
    // two bits of data2.
    if (data2 & 0x80) {
        data1 = registers[index];
        data2 = (data2 & ~3u) | ((registers[index] >> 16) & 3);
    } else {
        registers[index] = (data1 & 0xFFFF) | ((data2 & 3) << 16);
    }
    return {data1, data2};
}

}  // namespace rf

}  // namespace emu_nds::wifi

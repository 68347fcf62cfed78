#include "emu_nds/spi.hpp"

namespace emu_nds::spi {

namespace firmware {

uint16_t crc16(uint16_t crc, std::span<const uint8_t> data) {
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

std::array<uint8_t, 0x70> user_settings(std::span<const uint8_t> fw) {
    std::array<uint8_t, 0x70> out{};
    if (fw.size() < 0x22) return out;
    uint32_t base = (uint32_t(fw[0x20]) | uint32_t(fw[0x21]) << 8) * 8;
    int best = -1;
    uint16_t best_count = 0;
    for (int i = 0; i < 2; ++i) {
        uint32_t at = base + 0x100 * i;
        if (at + 0x74 > fw.size()) continue;
        uint16_t stored = static_cast<uint16_t>(fw[at + 0x72] | fw[at + 0x73] << 8);
        if (crc16(0xFFFF, fw.subspan(at, 0x70)) != stored) continue;
        uint16_t count = static_cast<uint16_t>(fw[at + 0x70] | fw[at + 0x71] << 8) & 0x7F;
        if (best < 0 || ((count - best_count) & 0x7F) == 1) {
            best = i;
            best_count = count;
        }
    }
    if (best >= 0)
        for (size_t k = 0; k < 0x70; ++k) out[k] = fw[base + 0x100 * best + k];
    return out;
}

}  // namespace firmware

void Spi::write_control(uint16_t value, uint16_t mask) {
    uint16_t keep = mask & 0xCF03;
    control = static_cast<uint16_t>((control & ~keep) | (value & keep));
}

uint64_t Spi::write_data(uint8_t) {
    if (!(control & 0x8000)) return 0;
    // No device answers on an empty bus.
    data = 0;
    busy = true;
    return 8u * (8u << (control & 3));
}

}  // namespace emu_nds::spi

/*
 * Maps platforms to short keys and back, pulls printable text fields out of header bytes, and
 * decodes a banner's 32×32 icon from 4-bit tiled pixels and a 16-colour 15-bit palette into four
 * bytes per pixel.
 */
#include "rom_info/rom_info.hpp"

namespace kivrel::rom_info {

std::string_view key(Platform p) {
    switch (p) {
        case Platform::Gb: return "gb";
        case Platform::Gbc: return "gbc";
        case Platform::Gba: return "gba";
        case Platform::Nds: return "nds";
        case Platform::RpgMaker: return "rpgmaker";
        // Every value not named above gives "3ds".
        default: return "3ds";
    }
}

std::optional<Platform> from_key(std::string_view k) {
    // Tries the values 0 to 5 in order; an unknown key gives nullopt.
    for (uint8_t v = 0; v <= 5; ++v)
        if (key(static_cast<Platform>(v)) == k) return static_cast<Platform>(v);
    return std::nullopt;
}

std::optional<std::string> ascii(std::span<const uint8_t> data, size_t start, size_t end) {
    if (end < start || data.size() < end) return std::nullopt;
    std::string out;
    // Stops at the first zero byte, drops bytes outside 32…126 and trims spaces, so "  ABC\0x"
    // gives "ABC". An all-space or empty field gives nullopt.
    for (size_t i = start; i < end && data[i] != 0; ++i)
        if (data[i] >= 32 && data[i] <= 126) out += static_cast<char>(data[i]);
    size_t a = out.find_first_not_of(' ');
    if (a == std::string::npos) return std::nullopt;
    size_t z = out.find_last_not_of(' ');
    return out.substr(a, z - a + 1);
}

// Reads banner up to offset 0x23F without checking its size.
Icon icon_in_banner(std::span<const uint8_t> banner) {
    std::array<std::array<uint8_t, 4>, 16> palette;
    for (size_t i = 0; i < 16; ++i) {
        uint16_t c = static_cast<uint16_t>(banner[0x220 + 2 * i] | banner[0x221 + 2 * i] << 8);
        // Widens 5 bits to 8 by repeating the top bits: 31 gives 255 and 16 gives 132. Entry 0
        // gets alpha 0.
        auto widen = [](unsigned v) { return static_cast<uint8_t>(v << 3 | v >> 2); };
        palette[i] = {widen(c & 31), widen(c >> 5 & 31), widen(c >> 10 & 31), static_cast<uint8_t>(i ? 255 : 0)};
    }
    Icon icon{};
    for (size_t i = 0; i < 512; ++i) {
        uint8_t byte = banner[0x20 + i];
        // 16 tiles of 8×8 in 4 rows of 4, each tile row 4 bytes, with the low nibble as the left
        // pixel. For example, i = 37 gives tile 1, row 1, x 10, y 1.
        size_t t = i / 32, r = (i / 4) % 8, c = i % 4;
        size_t x = (t % 4) * 8 + 2 * c, y = (t / 4) * 8 + r;
        for (size_t half = 0; half < 2; ++half) {
            const auto& colour = palette[half ? byte >> 4 : byte & 15];
            std::copy(colour.begin(), colour.end(), icon.begin() + static_cast<ptrdiff_t>(((y * 32) + x + half) * 4));
        }
    }
    return icon;
}

}  // namespace kivrel::rom_info

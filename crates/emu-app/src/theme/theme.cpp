/*
 * Maps look choices to 0xRRGGBB values: an accent choice to its colour, and a platform, matched by
 * its key string, to a colour and a darker shade of it.
 */
#include "theme/theme.hpp"

namespace kivrel::theme {

// Starts at the value accent_color gives for Accent::Blue, so views draw with that accent until it
// is set.
uint32_t ACCENT = 0x0070B5;

uint32_t accent_color(Accent a) {
    switch (a) {
        case Accent::Blue: return 0x0070B5;
        case Accent::Teal: return 0x00796B;
        case Accent::Green: return 0x1E7B34;
        case Accent::Gold: return 0x8A6A00;
        case Accent::Violet: return 0x6D4AD6;
    }
    return 0x0070B5;
}

std::pair<uint32_t, uint32_t> tint(kivrel::rom_info::Platform platform) {
    std::string_view key = kivrel::rom_info::key(platform);
    if (key == "gb") return {0x4FAE4C, 0x2A6B24};
    if (key == "gbc") return {0xE08506, 0x8F5100};
    if (key == "gba") return {0x1F9FE8, 0x005D9A};
    if (key == "nds") return {0xEC4A2E, 0xA8290F};
    if (key == "rpgmaker") return {0xA45E00, 0x5C3400};
    // Any platform whose key matches none of the five above gets this pair.
    return {0xC83314, 0x7A1D09};
}

}  // namespace kivrel::theme

#pragma once
// The colour console's built-in palettes for monochrome games.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace emu_gb::compat_palettes {

// Four colours, little-endian BGR555.
using Set = std::array<uint16_t, 4>;

struct Choice {
    Set obj0;
    Set obj1;
    Set bg;
};

// The palette number for a header by its title (colours option 1).
uint8_t palette_for_title(std::span<const uint8_t> rom);
// The palette number of a manual choice 0..11 (larger values count as 11).
uint8_t palette_for_combo(uint8_t combo);
Choice sets(uint8_t palette_number);
// The three sets for the colour options, or none when colours are off.
std::optional<Choice> choose(std::span<const uint8_t> rom, uint8_t dmg_colors, uint8_t dmg_combo);
// Whether the header names the console maker as licensee.
bool maker_licensed(std::span<const uint8_t> rom);
uint8_t title_sum(std::span<const uint8_t> rom);

}  // namespace emu_gb::compat_palettes

/*
 * Maps a monochrome cartridge to three colour sets, for OBJ 0, OBJ 1 and background, using
 * constant tables. choose dispatches on the colours option: 0 gives none, 1 looks the title up and
 * any other value takes the manual combo. Both paths yield a palette number, and sets turns it
 * into three kTriples start indexes, each read as four consecutive kColors words by set_at.
 */
#include "compat_palettes.hpp"

#include <cstdlib>

namespace emu_gb::compat_palettes {

namespace {

// Indexed by the manual combo, which palette_for_combo clamps to 0..11; each entry is a palette
// number passed on to sets.
constexpr std::array<uint8_t, 12> kManual = {1, 48, 5, 8, 0, 40, 43, 3, 6, 7, 28, 49};

// First colour index of the OBJ 0, OBJ 1 and BG sets of each palette number.
constexpr uint8_t kTriples[51][3] = {
    {16, 16, 116}, {72, 72, 72},   {80, 80, 80},   {96, 96, 96},   {36, 36, 36},   {0, 0, 0},
    {108, 108, 108}, {20, 20, 20}, {48, 48, 48},   {104, 104, 104}, {64, 32, 32},  {16, 112, 112},
    {16, 8, 8},    {12, 16, 16},   {16, 116, 116}, {112, 16, 112}, {8, 68, 8},     {64, 64, 32},
    {16, 16, 28},  {16, 16, 72},   {16, 16, 80},   {76, 76, 36},   {15, 15, 44},   {68, 68, 8},
    {16, 16, 8},   {16, 16, 12},   {112, 112, 0},  {12, 12, 0},    {0, 0, 4},      {72, 88, 72},
    {80, 88, 80},  {96, 88, 96},   {64, 88, 32},   {68, 16, 52},   {111, 0, 56},   {111, 16, 60},
    {76, 88, 36},  {64, 112, 40},  {16, 92, 112},  {68, 88, 8},    {16, 0, 8},     {16, 112, 12},
    {112, 12, 0},  {12, 112, 16},  {84, 112, 16},  {12, 112, 0},   {100, 12, 112}, {0, 112, 32},
    {16, 12, 112}, {112, 12, 24},  {16, 112, 116},
};

// set_at reads four consecutive words from a start index taken from kTriples; the largest such
// index, 116, reads up to entry 119, the last one.
constexpr std::array<uint16_t, 120> kColors = {
    0x7FFF, 0x32BF, 0x00D0, 0x0000, 0x639F, 0x4279, 0x15B0, 0x04CB, 0x7FFF, 0x6E31, 0x454A, 0x0000,
    0x7FFF, 0x1BEF, 0x0200, 0x0000, 0x7FFF, 0x421F, 0x1CF2, 0x0000, 0x7FFF, 0x5294, 0x294A, 0x0000,
    0x7FFF, 0x03FF, 0x012F, 0x0000, 0x7FFF, 0x03EF, 0x01D6, 0x0000, 0x7FFF, 0x42B5, 0x3DC8, 0x0000,
    0x7E74, 0x03FF, 0x0180, 0x0000, 0x67FF, 0x77AC, 0x1A13, 0x2D6B, 0x7ED6, 0x4BFF, 0x2175, 0x0000,
    0x53FF, 0x4A5F, 0x7E52, 0x0000, 0x4FFF, 0x7ED2, 0x3A4C, 0x1CE0, 0x03ED, 0x7FFF, 0x255F, 0x0000,
    0x036A, 0x021F, 0x03FF, 0x7FFF, 0x7FFF, 0x01DF, 0x0112, 0x0000, 0x231F, 0x035F, 0x00F2, 0x0009,
    0x7FFF, 0x03EA, 0x011F, 0x0000, 0x299F, 0x001A, 0x000C, 0x0000, 0x7FFF, 0x027F, 0x001F, 0x0000,
    0x7FFF, 0x03E0, 0x0206, 0x0120, 0x7FFF, 0x7EEB, 0x001F, 0x7C00, 0x7FFF, 0x3FFF, 0x7E00, 0x001F,
    0x7FFF, 0x03FF, 0x001F, 0x0000, 0x03FF, 0x001F, 0x000C, 0x0000, 0x7FFF, 0x033F, 0x0193, 0x0000,
    0x0000, 0x4200, 0x037F, 0x7FFF, 0x7FFF, 0x7E8C, 0x7C00, 0x0000, 0x7FFF, 0x1BEF, 0x6180, 0x0000,
};

// Parallel to kPaletteNumbers: entry p matches a title checksum and kPaletteNumbers[p] is its
// palette. From index 65 on, a checksum also needs a letter match, which lets repeated values such
// as 0xB3 at 65, 79 and 93 lead to different palettes.
constexpr std::array<uint8_t, 94> kChecksums = {
    0x00, 0x88, 0x16, 0x36, 0xD1, 0xDB, 0xF2, 0x3C, 0x8C, 0x92, 0x3D, 0x5C, 0x58, 0xC9, 0x3E, 0x70,
    0x1D, 0x59, 0x69, 0x19, 0x35, 0xA8, 0x14, 0xAA, 0x75, 0x95, 0x99, 0x34, 0x6F, 0x15, 0xFF, 0x97,
    0x4B, 0x90, 0x17, 0x10, 0x39, 0xF7, 0xF6, 0xA2, 0x49, 0x4E, 0x43, 0x68, 0xE0, 0x8B, 0xF0, 0xCE,
    0x0C, 0x29, 0xE8, 0xB7, 0x86, 0x9A, 0x52, 0x01, 0x9D, 0x71, 0x9C, 0xBD, 0x5D, 0x6D, 0x67, 0x3F,
    0x6B, 0xB3, 0x46, 0x28, 0xA5, 0xC6, 0xD3, 0x27, 0x61, 0x18, 0x66, 0x6A, 0xBF, 0x0D, 0xF4, 0xB3,
    0x46, 0x28, 0xA5, 0xC6, 0xD3, 0x27, 0x61, 0x18, 0x66, 0x6A, 0xBF, 0x0D, 0xF4, 0xB3,
};

// Entry p-65 is compared with header byte 0x137 for checksum entries 65..93, so exactly 29 letters
// are needed.
constexpr char kLetters[] = "BEFAARBEKEK R-URAR INAILICE R";
static_assert(sizeof(kLetters) - 1 == 29);

constexpr std::array<uint8_t, 94> kPaletteNumbers = {
    0,  4,  5,  35, 34, 3,  31, 15, 10, 5,  19, 36, 7,  37, 30, 44, 21, 32, 31, 20, 5,  33, 13, 14,
    5,  29, 5,  18, 9,  3,  2,  26, 25, 25, 41, 42, 26, 45, 42, 45, 36, 38, 26, 42, 30, 41, 34, 34,
    5,  42, 6,  5,  33, 25, 42, 42, 40, 2,  16, 25, 42, 42, 5,  0,  39, 36, 22, 25, 6,  32, 12, 36,
    11, 39, 18, 39, 24, 31, 50, 17, 46, 6,  27, 0,  47, 41, 41, 0,  0,  19, 34, 23, 18, 29,
};

Set set_at(uint8_t index) { return {kColors[index], kColors[index + 1], kColors[index + 2], kColors[index + 3]}; }

}  // namespace

// Byte 0x14B is the old licensee code. 0x01 counts directly, and 0x33 defers to the two-character
// new code at 0x144..0x145. The 0x150 size floor also keeps the later read of byte 0x137 in range.
bool maker_licensed(std::span<const uint8_t> rom) {
    if (rom.size() < 0x150) return false;
    return rom[0x14B] == 0x01 || (rom[0x14B] == 0x33 && rom[0x144] == '0' && rom[0x145] == '1');
}

uint8_t title_sum(std::span<const uint8_t> rom) {
    uint8_t sum = 0;
    // Wraps modulo 256 over the 16 title bytes 0x134..0x143, and stops early on a shorter ROM.
    for (size_t i = 0x134; i <= 0x143 && i < rom.size(); ++i) sum = static_cast<uint8_t>(sum + rom[i]);
    return sum;
}

// An unlicensed header or an unmatched checksum gives palette 0. The first matching entry wins; a
// failed letter check keeps scanning.
uint8_t palette_for_title(std::span<const uint8_t> rom) {
    if (!maker_licensed(rom)) return 0;
    uint8_t sum = title_sum(rom);
    for (size_t p = 0; p < kChecksums.size(); ++p) {
        if (kChecksums[p] != sum) continue;
        if (p < 65 || rom[0x137] == static_cast<uint8_t>(kLetters[p - 65])) return kPaletteNumbers[p];
    }
    return 0;
}

uint8_t palette_for_combo(uint8_t combo) { return kManual[combo > 11 ? 11 : combo]; }

Choice sets(uint8_t n) {
    // kTriples has 51 rows. Every value in kPaletteNumbers and kManual is at most 50, so choose
    // never reaches this.
    if (n > 50) std::abort();  // the tables hold no such palette
    return {set_at(kTriples[n][0]), set_at(kTriples[n][1]), set_at(kTriples[n][2])};
}

std::optional<Choice> choose(std::span<const uint8_t> rom, uint8_t dmg_colors, uint8_t dmg_combo) {
    if (dmg_colors == 0) return std::nullopt;
    return sets(dmg_colors == 1 ? palette_for_title(rom) : palette_for_combo(dmg_combo));
}

}  // namespace emu_gb::compat_palettes

/*
 * Holds the register values one 2D engine was last given, with affine reference points as working
 * values, so whole sets can be compared field by field.
 */
#pragma once
// The register block of one 2D engine as the program writes it.

#include <array>
#include <cstdint>
#include <utility>

namespace emu_nds::gpu2d::registers {

struct AffineBg {
    // With pa and pd at 0x100 and pb and pc at 0, the matrix starts as the identity, if 0x100
    // stands for one.
    int16_t pa = 0x100, pb = 0, pc = 0, pd = 0x100;
    uint32_t x = 0, y = 0;
    // The reference point in use while lines are drawn. It starts from x and y and moves after
    // each visible line.
    std::pair<int32_t, int32_t> current{0, 0};
    bool operator==(const AffineBg&) const = default;
};

struct Registers {
    uint32_t dispcnt_mask = 0xFFFFFFFF;
    uint32_t dispcnt = 0;
    std::array<uint16_t, 4> bgcnt{};
    std::array<uint16_t, 4> hofs{};
    std::array<uint16_t, 4> vofs{};
    std::array<AffineBg, 2> affine{};
    std::array<uint16_t, 2> window_h{};
    std::array<uint16_t, 2> window_v{};
    uint16_t winin = 0;
    uint16_t winout = 0;
    uint16_t mosaic = 0;
    uint16_t bldcnt = 0;
    uint16_t bldalpha = 0;
    uint16_t bldy = 0;
    uint16_t master_bright = 0;
    bool operator==(const Registers&) const = default;
};

}  // namespace emu_nds::gpu2d::registers

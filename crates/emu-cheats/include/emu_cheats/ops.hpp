#pragma once
// The machine-independent operations Game Boy and GBA cheats compile to.

#include <cstdint>
#include <variant>
#include <vector>

#include "emu_core/rom_patch.hpp"

namespace emu_cheats::ops {

struct Write {
    uint8_t width = 1;
    uint32_t address = 0;
    uint32_t value = 0;
    bool operator==(const Write&) const = default;
};

struct Slide {
    uint8_t width = 1;
    uint32_t address = 0;
    uint32_t value = 0;
    uint32_t count = 0;
    uint32_t address_step = 0;
    uint32_t value_step = 0;
    bool operator==(const Slide&) const = default;
};

struct WriteList {
    uint8_t width = 4;
    uint32_t value = 0;
    std::vector<uint32_t> addresses;
    bool operator==(const WriteList&) const = default;
};

struct Bytes {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const Bytes&) const = default;
};

struct BankedWrite {
    uint8_t bank = 0;
    uint8_t value = 0;
    uint32_t address = 0;
    bool operator==(const BankedWrite&) const = default;
};

struct PointerWrite {
    uint8_t width = 1;
    uint32_t pointer = 0;
    uint32_t offset = 0;
    uint32_t value = 0;
    bool operator==(const PointerWrite&) const = default;
};

// operation: 1 AND, 2 ADD, anything else OR.
struct Modify {
    uint8_t width = 1;
    uint8_t operation = 0;
    uint32_t address = 0;
    uint32_t operand = 0;
    bool operator==(const Modify&) const = default;
};

// comparison: 0 equal, 1 not equal, 2 less (signed), 3 greater (signed), 4 less, 5 greater,
// 6 some bit set, 7 no bit set, 8 and above never. A failed test skips `skip` operations.
struct If {
    uint8_t comparison = 0;
    uint8_t width = 1;
    uint32_t address = 0;
    uint32_t value = 0;
    uint64_t skip = 1;
    bool operator==(const If&) const = default;
};

struct Skip {
    uint64_t count = 0;
    bool operator==(const Skip&) const = default;
};

struct WriteIo {
    uint8_t width = 2;
    uint32_t address = 0;
    uint32_t value = 0;
    bool operator==(const WriteIo&) const = default;
};

struct RomPatches {
    std::vector<emu_core::RomPatch> patches;
    bool operator==(const RomPatches&) const = default;
};

// The eleven operations, in kind order.
using Op = std::variant<Write, Slide, WriteList, Bytes, BankedWrite, PointerWrite, Modify, If, Skip, WriteIo, RomPatches>;

// Two ROM patch entries replacing the halfword at `address` (low byte first), without compares.
Op patch_rom_half(uint32_t address, uint16_t value);

}  // namespace emu_cheats::ops

#pragma once
// ARM-state decoding: the class table indexed by bits 27-20 and 7-4, and the condition masks.

#include <array>
#include <cstdint>

namespace emu_arm::arm {

enum Class : uint8_t {
    BranchExchange = 0,
    Swap = 1,
    Multiply = 2,
    MultiplyLong = 3,
    HalfwordTransfer = 4,
    MoveFromPsr = 5,
    MoveToPsr = 6,
    DataProcessing = 7,
    SingleTransfer = 8,
    BlockTransfer = 9,
    Branch = 10,
    SoftwareInterrupt = 11,
    Undefined = 12,
    CountLeadingZeros = 13,
    BranchLinkExchange = 14,
    Breakpoint = 15,
    SaturatingArithmetic = 16,
    SignedHalfwordMultiply = 17,
    DoublewordTransfer = 18,
    CoprocessorRegisterTransfer = 19,
};

constexpr uint8_t classify(bool v5, uint32_t h, uint32_t l) {
    if (h < 0x20) {
        if (l == 9) {
            if (h <= 0x03) return Multiply;
            if (h >= 0x08 && h <= 0x0F) return MultiplyLong;
            if (h == 0x10 || h == 0x14) return Swap;
            return HalfwordTransfer;
        }
        if (l == 0xB || l == 0xD || l == 0xF) {
            if (v5 && l != 0xB && !(h & 1)) return DoublewordTransfer;
            return HalfwordTransfer;
        }
        if (l == 0 && (h == 0x10 || h == 0x14)) return MoveFromPsr;
        if (l == 0 && (h == 0x12 || h == 0x16)) return MoveToPsr;
        if (l == 1 && h == 0x12) return BranchExchange;
        if (v5) {
            bool misc = h == 0x10 || h == 0x12 || h == 0x14 || h == 0x16;
            if (l == 1 && h == 0x16) return CountLeadingZeros;
            if (l == 3 && h == 0x12) return BranchLinkExchange;
            if (l == 7 && h == 0x12) return Breakpoint;
            if (l == 5 && misc) return SaturatingArithmetic;
            if ((l == 8 || l == 0xA || l == 0xC || l == 0xE) && misc) return SignedHalfwordMultiply;
        }
        return DataProcessing;
    }
    if (h < 0x40) return h == 0x32 || h == 0x36 ? MoveToPsr : DataProcessing;
    if (h < 0x60) return SingleTransfer;
    if (h < 0x80) return (l & 1) ? Undefined : SingleTransfer;
    if (h < 0xA0) return BlockTransfer;
    if (h < 0xC0) return Branch;
    if (h < 0xE0) return Undefined;
    if (h < 0xF0) return v5 && (l & 1) ? CoprocessorRegisterTransfer : Undefined;
    return SoftwareInterrupt;
}

constexpr std::array<uint8_t, 8192> build_decode() {
    std::array<uint8_t, 8192> t{};
    for (uint32_t v = 0; v < 2; ++v)
        for (uint32_t i = 0; i < 4096; ++i) t[v * 4096 + i] = classify(v == 1, i >> 4, i & 0xF);
    return t;
}

// Two tables of 4,096 classes: ARMv4T, then ARMv5TE. Index (bits 27-20) * 16 + bits 7-4.
inline constexpr std::array<uint8_t, 8192> DECODE = build_decode();

// ((op >> 16) & 0xFF0) | ((op >> 4) & 0xF), with one multiplication: the product holds bits 7-4
// moved up by 12 next to bits 27-20 (the copies it makes elsewhere land outside bits 31-16).
inline constexpr uint32_t decode_index(uint32_t op) { return ((op & 0x0FF000F0u) * 0x1001u) >> 16; }

static_assert([] {
    for (uint32_t i = 0; i < 4096; ++i) {
        const uint32_t bits = ((i & 0xFF0) << 16) | ((i & 0xF) << 4);
        if (decode_index(bits) != i || decode_index(bits | ~0x0FF000F0u) != i) return false;
    }
    return true;
}());

// Bit k of the mask of condition c is set when c holds for the flag nibble k (NZCV).
inline constexpr std::array<uint16_t, 16> CONDITIONS = {0xF0F0, 0x0F0F, 0xCCCC, 0x3333, 0xFF00, 0x00FF,
                                                        0xAAAA, 0x5555, 0x0C0C, 0xF3F3, 0xAA55, 0x55AA,
                                                        0x0A05, 0xF5FA, 0xFFFF, 0x0000};

inline constexpr bool condition_passes(uint32_t condition, uint32_t cpsr) {
    return (CONDITIONS[condition] >> (cpsr >> 28)) & 1;
}

}  // namespace emu_arm::arm

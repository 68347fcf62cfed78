/*
 * Produces heuristic scores for how well a list of 64-bit codes, with the first word in the high
 * 32 bits, fits the GameShark Advance layout or the Pro Action Replay v3 layout. Each function
 * adds points per code: 100 for marker values, small amounts for plausible addresses and value
 * widths, and -16 for shapes the format does not use. Codes that a multi-line code claims as its
 * data are skipped rather than scored.
 */
#include "emu_cheats/detect.hpp"

#include "emu_cheats/par3.hpp"

namespace emu_cheats::detect {

namespace {

// The masks clear the top nibble, so the code type does not affect the result. It returns 8 for
// 0x02000000-0x0203FFFF and 0x03000000-0x03007FFF, 6 for 0x04000000-0x040003FF, and -4 otherwise.
int64_t gsa_addr(uint32_t x) {
    if ((x & 0x0FFC0000) == 0x02000000 || (x & 0x0FFF8000) == 0x03000000) return 8;
    if ((x & 0x0FFFFC00) == 0x04000000) return 6;
    return -4;
}

// Uses the same ranges as `gsa_addr` but compares the whole value, so a set top nibble scores -4.
int64_t ar_addr(uint32_t x) {
    if ((x >= 0x02000000 && x < 0x02040000) || (x >= 0x03000000 && x < 0x03008000)) return 8;
    if (x >= 0x04000000 && x < 0x04000400) return 6;
    return -4;
}

}  // namespace

int64_t gsa_score(std::span<const uint64_t> codes) {
    int64_t total = 0;
    uint64_t unscored = 0;
    for (uint64_t code : codes) {
        if (unscored > 0) {
            --unscored;
            continue;
        }
        const uint32_t w1 = uint32_t(code >> 32), w2 = uint32_t(code);
        const uint32_t nibble = w1 >> 28;
        // For types 0 and 1, 4 points are taken off when the value does not fit 8 or 16 bits
        // respectively.
        if (w2 == 0x001DC0DE) total += 100;
        else if (w1 == 0xDEADFACE && w2 < 0x10000) total += 100;
        else if (nibble == 0) total += gsa_addr(w1) - (w2 >= 0x100 ? 4 : 0);
        else if (nibble == 1) total += gsa_addr(w1) - (w2 >= 0x10000 ? 4 : 0);
        else if (nibble == 2) total += gsa_addr(w1);
        else if (nibble == 3 && (w1 & 0x0FFF0000) == 0) {
            total += 4;
            // Skips half the low 16 bits' worth of following codes; for example, w1 = 0x30000005
            // skips the next 2. A type 3 code with any of bits 16-27 set falls through to -16.
            unscored = (w1 & 0xFFFF) >> 1;
        } else if (nibble == 6) total += (w1 & 0x0F000000) == 0 ? ((w2 & 0x0FFF0000) == 0 ? 4 : 0) : -16;
        else if (nibble == 8) {
            uint32_t mid = (w1 >> 20) & 0xF;
            // Type 8 scores 4 when w1 is exactly 0x80F00000 or bits 20-23 hold 1 or 2, and -16
            // otherwise. Types 4, 5, 7 and 9-C always score -16.
            total += (w1 == 0x80F00000 || mid == 1 || mid == 2) ? 4 : -16;
        } else if (nibble == 0xD) total += gsa_addr(w1) - (w2 >= 0x10000 ? 4 : 0);
        else if (nibble == 0xE) total += (w1 & 0x0F000000) == 0 ? gsa_addr(w2) : -16;
        else if (nibble == 0xF) total += (w2 & 0xFFFFF0F0) == 0 ? 4 : 0;
        else total -= 16;
    }
    return total;
}

int64_t par3_score(std::span<const uint64_t> codes) {
    int64_t total = 0;
    bool skip_next = false;
    for (uint64_t code : codes) {
        if (skip_next) {
            skip_next = false;
            continue;
        }
        const uint32_t w1 = uint32_t(code >> 32), w2 = uint32_t(code);
        const uint32_t top = w2 >> 24;
        // `condition` is bits 27-29, `size` bits 25-26 and `action` bits 30-31. `mask` is the
        // value width for sizes 0-2, and size 3 is handled on its own below.
        const uint32_t condition = (w1 >> 27) & 7, size = (w1 >> 25) & 3, action = w1 >> 30;
        const uint32_t mask = size == 0 ? 0xFF : size == 1 ? 0xFFFF : 0xFFFFFFFF;
        // The 100-point marker is checked before the w1 == 0 branches, so 0 / 0x001DC0DE still
        // scores 100.
        if (w2 == 0x001DC0DE) total += 100;
        else if (w1 == 0 && w2 == 0) total += 4;
        else if (w1 == 0 && top == 0x08) total += 0;
        else if (w1 == 0 && (top == 0x10 || top == 0x12 || top == 0x14)) total += ar_addr(par3::ar_address(w2));
        else if (w1 == 0 && (top == 0x18 || top == 0x1A || top == 0x1C || top == 0x1E)) {
            total += 4;
            // These forms claim the next code, which is then skipped without being scored.
            skip_next = true;
        } else if (w1 == 0 && (top == 0x40 || top == 0x60)) total += (w2 & 0xFFFFFF) == 0 ? 4 : 0;
        else if (w1 == 0 && (top == 0x80 || top == 0x82 || top == 0x84)) {
            total += ar_addr(par3::ar_address(w2));
            skip_next = true;
        } else if (w1 == 0) total -= 16;
        else if (w1 == 0xDEADFACE) total += w2 < 0x10000 ? 100 : 4;
        else if ((w1 >> 24) == 0xC4) total += w2 < 0x10000 ? 4 : 0;
        else if ((w1 >> 24) == 0xC6) total += ((w1 & 0xFFFC00) == 0 ? 6 : -4) - (w2 >= 0x10000 ? 4 : 0);
        else if ((w1 >> 24) == 0xC7) total += (w1 & 0xFFFC00) == 0 ? 6 : -4;
        else if (w1 & 0x01000000) total -= 16;
        else if (size == 3) total += condition != 0 ? 4 : -16;
        else if (condition != 0) total += ar_addr(par3::ar_address(w1)) - ((w2 & ~mask) != 0 ? 4 : 0);
        else if (action == 0 || action == 1) total += ar_addr(par3::ar_address(w1));
        else if (action == 2) total += ar_addr(par3::ar_address(w1)) - ((w2 & ~mask) != 0 ? 4 : 0);
        else total -= 16;
    }
    return total;
}

}  // namespace emu_cheats::detect

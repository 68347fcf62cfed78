/*
 * Decodes register writes for sixteen sound channels and two capture units, and defines the ADPCM
 * step and index tables. 16-bit writes under a byte mask are merged into 32-bit registers and
 * masked to their implemented bits. A 0-to-1 change of a channel's or unit's start bit resets its
 * playback position. Reads return control and destination registers, and 0 for everything else.
 */
#include "emu_nds/sound.hpp"

namespace emu_nds::sound {

const std::array<int16_t, 89> ADPCM_STEPS = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
const std::array<int8_t, 8> ADPCM_INDEX = {-1, -1, -1, -1, 2, 4, 6, 8};

// Bit 1 of the offset picks the half being written; for example, offset 0x402 with mask 0xFFFF
// replaces bits 16-31.
static uint32_t merge32(uint32_t old, uint32_t offset, uint16_t value, uint16_t mask) {
    unsigned shift = (offset & 2) * 8;
    uint32_t m = uint32_t{mask} << shift;
    return (old & ~m) | ((uint32_t{value} << shift) & m);
}

void Sound::write(uint32_t offset, uint16_t value, uint16_t mask) {
    if (offset >= 0x400 && offset < 0x500) {
        // Each channel takes 16 bytes, with bits 4-7 of the offset selecting the channel and bits
        // 2-3 selecting the register.
        Channel& c = channels[(offset >> 4) & 15];
        switch (offset & 0xC) {
        case 0x0: {
            uint32_t old = c.control;
            c.control = merge32(old, offset, value, mask) & 0xFF7F837Fu;
            // Only a start-bit transition from 0 to 1 restarts the channel; rewriting it while
            // already set keeps the channel playing.
            if (!(old & 0x80000000u) && (c.control & 0x80000000u)) {
                c.timer_count = 0;
                c.position = 0;
                c.sample = 0;
                c.lfsr = 0x7FFF;
                c.loop_state.reset();
            }
            break;
        }
        case 0x4: c.source = merge32(c.source, offset, value, mask) & 0x07FFFFFCu; break;
        case 0x8: {
            // The timer and loop start share one 32-bit word, timer low and loop start high.
            uint32_t word = merge32(uint32_t{c.timer} | uint32_t{c.loop_start} << 16, offset, value, mask);
            c.timer = static_cast<uint16_t>(word);
            c.loop_start = static_cast<uint16_t>(word >> 16);
            break;
        }
        case 0xC: c.length = merge32(c.length, offset, value, mask) & 0x003FFFFFu; break;
        }
        return;
    }
    auto merge16 = [&](uint16_t old) { return static_cast<uint16_t>((old & ~mask) | (value & mask)); };
    switch (offset) {
    case 0x500: soundcnt = merge16(soundcnt) & 0xBF7F; break;
    case 0x504: soundbias = merge16(soundbias) & 0x3FF; break;
    case 0x508:
        // Each capture unit owns one byte and is written only when the mask covers that byte. The
        // byte is replaced whole, not merged.
        for (int u = 0; u < 2; ++u) {
            if (!(mask & (0xFF << (8 * u)))) continue;
            Capture& cap = captures[u];
            uint8_t old = cap.control;
            cap.control = static_cast<uint8_t>(value >> (8 * u)) & 0x8F;
            if (!(old & 0x80) && (cap.control & 0x80)) {
                cap.timer_count = 0;
                cap.position = 0;
            }
        }
        break;
    case 0x510: case 0x512: case 0x518: case 0x51A: {
        // Bit 3 of the offset picks the unit, so 0x510 is unit 0 and 0x518 is unit 1.
        Capture& cap = captures[(offset >> 3) & 1];
        cap.destination = merge32(cap.destination, offset, value, mask) & 0x07FFFFFCu;
        break;
    }
    case 0x514: case 0x51C: {
        Capture& cap = captures[(offset >> 3) & 1];
        cap.length = merge16(cap.length);
        break;
    }
    default: break;
    }
}

uint16_t Sound::read(uint32_t offset) const {
    if (offset >= 0x400 && offset < 0x500) {
        const Channel& c = channels[(offset >> 4) & 15];
        if ((offset & 0xC) == 0) return static_cast<uint16_t>(c.control >> ((offset & 2) * 8));
        return 0;
    }
    switch (offset) {
    case 0x500: return soundcnt;
    case 0x504: return soundbias;
    case 0x508: return static_cast<uint16_t>(captures[0].control | captures[1].control << 8);
    case 0x510: case 0x512: case 0x518: case 0x51A:
        return static_cast<uint16_t>(captures[(offset >> 3) & 1].destination >> ((offset & 2) * 8));
    default: return 0;
    }
}

}  // namespace emu_nds::sound

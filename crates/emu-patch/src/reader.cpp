/*
 * Decodes bytes from a patch body. The Result-returning methods wrap the bool next methods and
 * report any shortfall as a damaged patch.
 */
#include "emu_patch/reader.hpp"

namespace emu_patch::reader {

Result<uint8_t> Reader::byte() {
    uint8_t b;
    if (!next(b)) return emu_core::err(PatchError::damaged());
    return b;
}

Result<std::span<const uint8_t>> Reader::take(size_t n) {
    std::span<const uint8_t> s;
    if (!next_span(n, s)) return emu_core::err(PatchError::damaged());
    return s;
}

Result<uint64_t> Reader::beat_number() {
    uint64_t v;
    if (!next_beat(v)) return emu_core::err(PatchError::damaged());
    return v;
}

Result<uint64_t> Reader::vcdiff_number() {
    uint64_t v;
    if (!next_vcdiff(v)) return emu_core::err(PatchError::damaged());
    return v;
}

bool Reader::next_beat(uint64_t& out) {
    // Each byte adds seven bits, and each non-final byte also adds the next scale, so 0x00 0x81
    // decodes to 128 + 128 = 256; 128-bit arithmetic catches values above 64 bits.
    unsigned __int128 value = 0;
    unsigned __int128 scale = 1;
    constexpr unsigned __int128 max = UINT64_MAX;
    for (int i = 0; i < 10; ++i) {
        uint8_t x;
        if (!next(x)) return false;
        value += (x & 0x7F) * scale;
        if (value > max) return false;
        if (x & 0x80) {
            out = static_cast<uint64_t>(value);
            return true;
        }
        scale <<= 7;
        value += scale;
        if (value > max) return false;
    }
    return false;
}

bool Reader::next_vcdiff(uint64_t& out) {
    uint64_t value = 0;
    for (;;) {
        uint8_t x;
        if (!next(x)) return false;
        // Big-endian base 128, with the high bit meaning more follows: 0x81 0x00 is 128; a shift
        // that would drop bits fails instead.
        if (value > (UINT64_MAX >> 7)) return false;
        value = (value << 7) | (x & 0x7F);
        if (!(x & 0x80)) {
            out = value;
            return true;
        }
    }
}

}  // namespace emu_patch::reader

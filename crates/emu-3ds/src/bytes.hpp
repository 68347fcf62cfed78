/*
 * Reads fixed-width unsigned integers from a byte span at an offset, in little- or big-endian
 * order, and tests four bytes against a four-letter tag. Only magic checks the span's length, so
 * callers of the readers must first make sure the bytes are there.
 */
#pragma once
#include <cstdint>
#include <span>

namespace emu_3ds::bytes {

// The span must hold at least at + 2 bytes, because span indexing is unchecked; the 32- and 64-bit
// readers need at + 4 and at + 8.
inline uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// The two 32-bit halves are combined, with the lower-addressed one in the low bits.
inline uint64_t le64(std::span<const uint8_t> b, size_t at) { return le32(b, at) | uint64_t(le32(b, at + 4)) << 32; }
inline uint16_t be16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
inline uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
inline uint64_t be64(std::span<const uint8_t> b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }
inline bool magic(std::span<const uint8_t> b, size_t at, const char (&m)[5]) {
    // A span too short for the tag gives false instead of reading past its end.
    if (b.size() < at + 4) return false;
    for (int i = 0; i < 4; ++i)
        if (b[at + i] != static_cast<uint8_t>(m[i])) return false;
    return true;
}

}  // namespace emu_3ds::bytes

#pragma once
// The largest picture decoded from a file or download, of any kind, by the picture reader and the
// UI's images alike. What a picture may cost follows what it decodes to: one within these sides
// is read however small its file (a lossless code of one colour, an arithmetic-coded plain band,
// a small frame on a large canvas cost almost nothing), one beyond them is refused by its declared
// size before anything is decoded.

#include <cstdint>

namespace emu_core::picture_size {

inline constexpr uint32_t MAX_SIDE = 16384;
inline constexpr uint64_t MAX_PIXELS = 64'000'000;

// Whether a picture of these sides may be decoded: not empty, and within both limits.
constexpr bool fits(uint64_t width, uint64_t height) {
    return width > 0 && height > 0 && width <= MAX_SIDE && height <= MAX_SIDE && width * height <= MAX_PIXELS;
}

}  // namespace emu_core::picture_size

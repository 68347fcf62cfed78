#pragma once
// JPEG decoding through libjpeg-turbo, for pictures from outside: the UI's images and the picture
// readers both use it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace emu_core::jpeg {

struct Pixels {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4
};

// Whether the bytes start as a JPEG does (a start-of-image marker and another marker).
bool looks_like(std::span<const uint8_t> bytes);

// Decodes a baseline, progressive or arithmetic-coded JPEG (grey, YCbCr, RGB, CMYK or YCCK) to
// RGBA. `fits` is asked with the declared size before pixel memory is taken; when it says no,
// nothing is decoded. None for bytes that are not a JPEG, and for a file whose data ends before
// its last rows (for a file of several scans: before the last rows of any of them): Huffman-coded
// data that needs bits past a marker or the bytes' end, arithmetic-coded data that needs bytes past
// the bytes' end. Arithmetic-coded data that meets a marker early is whole: its coder needs no
// bits for what it finds certain. A file missing no more than its end marker reads, unless its
// arithmetic-coded data ends before its last rows (nothing then tells it from a cut one). The
// pixels' capacity is their size.
std::optional<Pixels> decode(std::span<const uint8_t> bytes,
                             const std::function<bool(uint32_t width, uint32_t height)>& fits);

}  // namespace emu_core::jpeg

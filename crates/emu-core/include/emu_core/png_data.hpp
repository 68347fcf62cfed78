#pragma once
// How much a PNG file can hold, read from its chunks without inflating anything: decoders that
// take memory for every row before reading the data (stb_image) ask this first, so that a few
// bytes cannot claim a picture that takes a gigabyte.

#include <cstdint>
#include <span>

namespace emu_core::png_data {

enum class Holds : uint8_t {
    Whole,      // its chunks lie in the file and deflate could give every row from them
    EndsEarly,  // a chunk runs past the file's end, or the file is too short for its rows
    Broken,     // no header where one belongs
};

// The rows its header declares (a filter byte and the samples, for every pass of an interlaced
// picture) against the most deflate gives: 1032 bytes for each byte of the file (a match of 258
// bytes in two one-bit codes). The header is the first chunk, or the second after an iPhone's
// "CgBI". Bytes without the PNG signature are Broken.
Holds check(std::span<const uint8_t> bytes);

}  // namespace emu_core::png_data

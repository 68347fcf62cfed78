#pragma once
// Baseline JPEG of a picture for movie frames: JFIF 1.02 without density, YCbCr with
// 4:2:0 chroma, quality 90, the standard Huffman tables, no restart markers.

#include <cstdint>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_core/video.hpp"

namespace kivrel::recorder {

// Replaces `out` with the JPEG of `picture`; the encoder's message when it fails.
emu_core::Result<void, std::string> encode_jpeg(const emu_core::video::Frame& picture, std::vector<uint8_t>& out);

}  // namespace kivrel::recorder

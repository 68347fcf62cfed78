#pragma once
// A small PNG writer: 8-bit RGBA, no filtering, zlib's default level.
#include <cstdint>
#include <span>
#include <vector>

namespace romrun {

// rgba holds width x height x 4 bytes, row by row from the top.
std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace romrun

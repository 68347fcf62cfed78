#pragma once
// Shared bits of the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

inline std::span<const uint8_t> bytes(const uint8_t* data, size_t size) { return {data, size}; }

// A file of the shared test ROMs, read whole (empty when missing).
inline std::vector<uint8_t> shared_file(const std::string& relative) {
    std::ifstream in(std::string(KIVREL_SHARED_DIR) + "/" + relative, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace fuzz

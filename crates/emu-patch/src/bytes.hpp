#pragma once
// Copies and fills that accept empty ranges: std::memcpy and std::memset may not be given a
// null pointer even for zero bytes, and an empty vector's data() may be null.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace emu_patch::detail {

inline void copy_bytes(uint8_t* to, const uint8_t* from, size_t n) {
    if (n) std::memcpy(to, from, n);
}

inline void fill_bytes(uint8_t* to, uint8_t value, size_t n) {
    if (n) std::memset(to, value, n);
}

}  // namespace emu_patch::detail

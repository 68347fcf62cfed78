#pragma once
// Shared fixtures: tiny ROM images and machine access for the core's tests.

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "emu_gba/gba.hpp"
#include "machine.hpp"

namespace gba_test {

// A ROM whose header passes the check; `words` are placed from 0x08000000 on (default: a branch to itself).
inline std::vector<uint8_t> rom(std::vector<uint32_t> words = {0xEAFFFFFE}, size_t size = 0x400) {
    std::vector<uint8_t> r(size, 0);
    r[0xB2] = 0x96;
    for (size_t i = 0; i < words.size(); ++i)
        for (int k = 0; k < 4; ++k) r[i * 4 + k] = static_cast<uint8_t>(words[i] >> (8 * k));
    return r;
}

inline std::unique_ptr<emu_gba::Gba> make(const std::vector<uint8_t>& image) {
    emu_core::Media m;
    m.rom = image;
    auto g = emu_gba::Gba::create(m);
    if (!g) return nullptr;
    return std::move(*g);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void frames(emu_gba::Gba& g, int n) {
    emu_core::core::Samples audio;
    for (int i = 0; i < n; ++i) g.run_frame({}, audio);
}

}  // namespace gba_test

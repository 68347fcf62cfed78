/*
 * Shared builders for the patch tests: little-endian and Beat-number writers, the CRC footer of
 * UPS and BPS patches, a UPS encoder, a temporary folder removed with its contents, and shell
 * helpers for outside tools used as oracles. The test files build patches from these, then feed
 * them to emu_patch::apply.
 */
#pragma once
// Builders for the patch tests: hand-made UPS/BPS/IPS bytes, ZIP containers, temp folders and
// the outside tools used as oracles.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "emu_patch/patch.hpp"

namespace emu_patch {
// Lets gtest print a PatchError by its message when an assertion fails.
inline void PrintTo(const PatchError& e, std::ostream* os) { *os << e.message(); }
}  // namespace emu_patch

namespace test {

using Bytes = std::vector<uint8_t>;

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes random_bytes(size_t n, uint32_t seed) {
    // A fixed seed gives the same bytes on every run, so failures repeat.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

// Little-endian, low byte first.
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// Seven bits per byte, the last byte flagged with 0x80; subtracting 1 after each earlier byte
// gives every value only one encoding. 128 becomes 00 80 and 255 becomes 7F 80.
inline void beat(Bytes& b, uint64_t v) {
    for (;;) {
        uint8_t x = v & 0x7F;
        v >>= 7;
        if (v == 0) {
            b.push_back(0x80 | x);
            return;
        }
        b.push_back(x);
        --v;
    }
}

// Appends the three CRC-32 footer words to a UPS/BPS body that starts with its magic.
inline Bytes seal(Bytes b, const Bytes& source, const Bytes& target) {
    put32(b, emu_patch::crc32(source));
    put32(b, emu_patch::crc32(target));
    put32(b, emu_patch::crc32(b));
    return b;
}

// A UPS patch turning source into target.
inline Bytes make_ups(const Bytes& source, const Bytes& target) {
    Bytes b = bytes("UPS1");
    beat(b, source.size());
    beat(b, target.size());
    // Each hunk stores the distance from the end of the last hunk, the xor of the changed bytes,
    // and a 0 that also stands for the unchanged byte after them, which is why i moves one step
    // past it. Source bytes beyond the source's end count as 0.
    size_t last = 0;
    for (size_t i = 0; i < target.size();) {
        uint8_t s = i < source.size() ? source[i] : 0;
        if (s == target[i]) {
            ++i;
            continue;
        }
        beat(b, i - last);
        while (i < target.size()) {
            uint8_t x = (i < source.size() ? source[i] : 0) ^ target[i];
            if (x == 0) break;
            b.push_back(x);
            ++i;
        }
        b.push_back(0);
        ++i;
        last = i;
    }
    return seal(b, source, target);
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "kivrel-patch-XXXXXX").string();
        // mkdtemp fills in the XXXXXX and creates the folder; the destructor removes it with
        // everything written into it.
        path = mkdtemp(templ.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path write(const std::string& name, const Bytes& b) const {
        auto p = path / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        return p;
    }
    Bytes read(const std::string& name) const {
        std::ifstream in(path / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

inline bool have(const char* tool) {
    // Uses the shell's command -v, so it is true only for a tool found on the PATH.
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace test

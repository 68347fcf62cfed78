/*
 * Tests png_data::check, which classifies bytes as a Whole PNG, one that EndsEarly, or Broken. The
 * cases start from a 69-byte 2 × 1 RGBA seed read from the fuzz corpus. They patch the dimensions,
 * interlace flag and a chunk length, insert a leading chunk, or cut the bytes short, and compare
 * the class check gives.
 */
#include "emu_core/png_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using emu_core::png_data::check;
using emu_core::png_data::Holds;

// A 2 × 1 RGBA PNG (the picture reader's seed, less its leading kind byte).
std::string two_by_one() {
    // KIVREL_SOURCE_DIR must be defined by the build. The file is opened in binary mode so no
    // bytes are translated.
    std::ifstream in(std::filesystem::path(KIVREL_SOURCE_DIR) / "fuzz/corpus/picture_file/png", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return s.substr(1);
}

// Four bytes, most significant first, as PNG stores lengths and dimensions.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// Overwrites `with.size()` bytes starting at `at`, so the length of `s` does not change.
std::string patched(std::string s, size_t at, const std::string& with) { return s.replace(at, with.size(), with); }

TEST(PngData, WhatTheBytesCanHold) {
    const std::string png = two_by_one();
    // The offsets below assume the standard layout: an 8-byte signature, then the header chunk
    // with width at 16, height at 20 and interlace at 28.
    ASSERT_EQ(png.size(), 69u);
    // Inserts after the signature a chunk of length 4 typed "CgBI", with 4 zero data bytes and a
    // zero sum, ahead of the header chunk.
    const std::string cgbi = png.substr(0, 8) + be32(4) + "CgBI" + std::string(8, '\0') + png.substr(8);
    // The offset of the IDAT chunk's length field, 4 bytes before its type.
    const size_t idat = png.find("IDAT") - 4;
    struct Case {
        const char* name;
        std::string bytes;
        Holds holds;
    } cases[] = {
        {"2 × 1", png, Holds::Whole},
        {"2 × 1 after an iPhone's chunk", cgbi, Holds::Whole},
        // 69 bytes give at most 71208 from deflate.
        {"8 × 2157 RGBA: 71181 bytes of rows", patched(patched(png, 16, be32(8)), 20, be32(2157)), Holds::Whole},
        {"8 × 2158 RGBA: 71214", patched(patched(png, 16, be32(8)), 20, be32(2158)), Holds::EndsEarly},
        {"33554432 × 1", patched(png, 16, be32(33554432)), Holds::EndsEarly},
        {"8000 square, interlaced", patched(patched(patched(png, 16, be32(8000)), 20, be32(8000)), 28, "\x01"),
         Holds::EndsEarly},
        {"a chunk running past the end", patched(png, idat, be32(0x5000000C)), Holds::EndsEarly},
        {"cut in its data", png.substr(0, idat + 12), Holds::EndsEarly},
        {"without its end chunk's sum", png.substr(0, png.size() - 4), Holds::Whole},
        {"no header", png.substr(0, 8) + png.substr(33), Holds::Broken},
        {"no signature", "GIF89a" + png.substr(6), Holds::Broken},
        {"nothing", "", Holds::Broken},
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        // Cast to int because EXPECT_EQ must print both sides on failure.
        EXPECT_EQ(int(check({p, c.bytes.size()})), int(c.holds)) << c.name;
    }
}

}  // namespace

#pragma once
// Small game files and folders built in a temporary folder for the library's tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <zlib.h>

namespace library_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("library-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path put(const fs::path& rel, const Bytes& b) {
        fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p;
    }
    fs::path put_text(const fs::path& rel, const std::string& s) { return put(rel, Bytes(s.begin(), s.end())); }

    fs::path dir;
};

inline void text_at(Bytes& b, size_t at, const std::string& s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    std::memcpy(b.data() + at, s.data(), s.size());
}

inline void le32_at(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

inline Bytes gb_rom(const std::string& title, uint8_t cgb_flag) {
    Bytes b(0x8000);
    text_at(b, 0x134, title);
    b[0x143] = cgb_flag;
    return b;
}

inline Bytes gba_rom(const std::string& title, const std::string& code) {
    Bytes b(0x200);
    text_at(b, 0xA0, title);
    text_at(b, 0xAC, code);
    return b;
}

// A DS file whose banner (at 0x200 unless moved) holds `title` and an icon of palette 0 and 1 stripes.
inline Bytes nds_rom(const std::string& code, const std::u16string& title, uint32_t banner_at = 0x200) {
    Bytes b(0x200 + 0x840);
    text_at(b, 0, "DSGAME");
    text_at(b, 0x0C, code);
    le32_at(b, 0x68, banner_at);
    const size_t banner = 0x200;
    // Palette: 0 red (transparent), 1 pure green (opaque), 2 blue.
    b[banner + 0x220] = 0x1F;
    b[banner + 0x222] = 0xE0, b[banner + 0x223] = 0x03;
    b[banner + 0x224] = 0x00, b[banner + 0x225] = 0x7C;
    // Bitmap: every byte's low nibble 1 (left pixel green), high nibble 0 (right pixel transparent);
    // the first tile's first byte holds 2 on the left.
    for (size_t i = 0; i < 512; ++i) b[banner + 0x20 + i] = 0x01;
    b[banner + 0x20] = 0x02;
    for (size_t i = 0; i < title.size(); ++i) {
        b[banner + 0x340 + 2 * i] = uint8_t(title[i]);
        b[banner + 0x341 + 2 * i] = uint8_t(title[i] >> 8);
    }
    return b;
}

}  // namespace library_test

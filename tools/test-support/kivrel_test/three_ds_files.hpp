/*
 * Builds 3DS title files in memory as byte vectors. An Ncch value lays out a header, an extended
 * header, a one-entry ExeFS table and an icon made by smdh; ncsd and cia then wrap such an
 * executable in a cartridge image or a package. The put_ helpers grow the vector with zeros before
 * writing, so fields can be written past the end and in any order.
 */
#pragma once
// Synthetic 3DS title files for tests: NCCH executables with icon data, NCSD cartridge images and
// CIA packages, built byte by byte.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kivrel_test::three_ds {

using Bytes = std::vector<uint8_t>;

// Writes the low n bytes of v, least significant first: v = 0x1234 with n = 2 gives 34 12.
inline void put_le(Bytes& b, size_t at, uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Writes most significant first: 0x1234 in 2 bytes gives 12 34.
inline void put_be(Bytes& b, size_t at, uint64_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * (n - 1 - i)));
}
inline void put_text(Bytes& b, size_t at, const std::string& s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    std::memcpy(b.data() + at, s.data(), s.size());
}
// Each UTF-16 unit takes two little-endian bytes, and nothing is written after the last unit.
inline void put_utf16(Bytes& b, size_t at, const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) put_le(b, at + 2 * i, s[i], 2);
}

// Icon data with the Japanese (0) and English (1) short descriptions.
inline Bytes smdh(const std::u16string& japanese, const std::u16string& english) {
    // The buffer starts zero-filled, so each description ends at its first zero unit.
    Bytes b(14016);
    put_text(b, 0, "SMDH");
    put_utf16(b, 8, japanese);
    put_utf16(b, 8 + 0x200, english);
    return b;
}

struct Ncch {
    bool encrypted = false;
    uint64_t program_id = 0x0004000000055D00;
    std::string product = "CTR-P-APAE";
    Bytes icon = smdh(u"ポケモン", u"Pokémon X");
    uint64_t extdata = 0x55D;
    uint8_t attributes = 0;
    uint64_t accessible = 0;

    // The size at 0x104 is written last, counted in 512-byte units, because only then is the
    // length known. With a 14016-byte icon, 0x1A4 holds 1 + 28 = 29, and the whole file pads to 32
    // units.
    Bytes build() const {
        Bytes b(512);
        put_text(b, 0x100, "NCCH");
        put_le(b, 0x118, program_id, 8);
        put_text(b, 0x150, product);
        put_le(b, 0x180, 0x400, 4);
        // This byte is 0 for an encrypted title and 0x04 otherwise.
        b[0x18F] = encrypted ? 0 : 0x04;
        put_le(b, 0x1A0, 3, 4);  // ExeFS at 0x600
        put_le(b, 0x1A4, 1 + (icon.size() + 511) / 512, 4);
        // Grows the buffer to the ExeFS offset, so the fields below and the table land at fixed
        // places.
        b.resize(0x600);
        put_le(b, 512 + 0x230, extdata, 8);
        put_le(b, 512 + 0x240, accessible, 8);
        b[512 + 0x24F] = attributes;
        Bytes exefs(512);
        put_text(exefs, 0, "banner");
        put_text(exefs, 16, "icon");
        put_le(exefs, 16 + 8, 0, 4);
        put_le(exefs, 16 + 12, icon.size(), 4);
        b.insert(b.end(), exefs.begin(), exefs.end());
        b.insert(b.end(), icon.begin(), icon.end());
        b.resize((b.size() + 511) / 512 * 512);
        put_le(b, 0x104, b.size() / 512, 4);
        return b;
    }
};

inline Bytes ncsd(const Bytes& ncch, uint64_t media_id) {
    Bytes b(0x800);
    put_text(b, 0x100, "NCSD");
    put_le(b, 0x108, media_id, 8);
    put_le(b, 0x120, 4, 4);
    b.insert(b.end(), ncch.begin(), ncch.end());
    return b;
}

// A package whose contents are `before` (index 1, listed first) and the executable (index 0).
inline Bytes cia(const Bytes& exe, uint64_t tmd_title, bool mark_encrypted, size_t before = 0, uint32_t sig = 0x10004,
          bool has_index0 = true) {
    Bytes b(0x2020);
    put_le(b, 0, 0x2020, 4);
    b[0x20] = (has_index0 ? 0x80 : 0) | 0x40;  // indices 0 and 1
    const size_t s = 0x140;
    Bytes tmd(s + 0x9C4 + 0x30 * 2);
    put_be(tmd, 0, sig, 4);
    put_be(tmd, s + 0x4C, tmd_title, 8);
    put_be(tmd, s + 0x9E, 2, 2);
    size_t r1 = s + 0x9C4, r0 = r1 + 0x30;
    put_be(tmd, r1 + 4, 1, 2);
    put_be(tmd, r1 + 8, before, 8);
    put_be(tmd, r0 + 4, 0, 2);
    put_be(tmd, r0 + 6, mark_encrypted ? 1 : 0, 2);
    put_be(tmd, r0 + 8, exe.size(), 8);
    put_le(b, 0x10, tmd.size(), 4);
    // Each content starts on a 64-byte boundary. With before = 100, 128 bytes precede the
    // executable, and the size at 0x18 counts that padding.
    size_t padded_before = (before + 63) / 64 * 64;
    put_le(b, 0x18, padded_before + exe.size(), 8);
    b.resize(0x2040);
    b.insert(b.end(), tmd.begin(), tmd.end());
    // Pads the TMD's end so that the contents start on a 64-byte boundary.
    b.resize((b.size() + 63) / 64 * 64);
    b.resize(b.size() + padded_before);
    b.insert(b.end(), exe.begin(), exe.end());
    return b;
}

}  // namespace kivrel_test::three_ds

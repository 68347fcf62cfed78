/*
 * Writes and reads the save-state container. encode builds one new buffer holding a little-endian
 * header, the payload, the optional RGB thumbnail and a trailing CRC-32. decode checks a buffer in
 * a fixed order (minimum size, magic, version, full header size, system tag, exact total length,
 * checksum) before returning spans into it, so the input must outlive the returned View. Version 1
 * has a 24-byte header without thumbnail fields, and version 2 adds width and height for 28 bytes.
 * Bad sizes passed to encode abort the process instead of returning an error.
 */
#include "emu_state/state.hpp"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace emu_state {

namespace {
constexpr char kMagic[8] = {'E', 'M', 'U', 'S', 'T', 'A', 'T', 'E'};

[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "kivrel: %s\n", what);
    std::abort();
}

uint32_t crc(std::span<const uint8_t> bytes) {
    uLong c = crc32(0L, Z_NULL, 0);
    size_t done = 0;
    while (done < bytes.size()) {
        // zlib's crc32 takes a uInt length, so large inputs are fed in pieces of at most 1 GiB,
        // and the running value c carries across the pieces.
        uInt chunk = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
        c = crc32(c, bytes.data() + done, chunk);
        done += chunk;
    }
    return static_cast<uint32_t>(c);
}

void put16(uint8_t* p, uint16_t v) { p[0] = v & 0xFF; p[1] = v >> 8; }
void put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = (v >> (8 * i)) & 0xFF; }
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The top byte is cast to uint32_t before the 24-bit shift so the shift is done unsigned rather
// than on a promoted int.
uint32_t get32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
}  // namespace

std::string DecodeError::message() const {
    switch (kind) {
        case Kind::Truncated: return "save state is truncated or has trailing bytes";
        case Kind::BadMagic: return "not a save state (bad magic)";
        case Kind::UnsupportedVersion: return fmt::format("save state container version {} is not supported", version);
        case Kind::UnknownSystem: return fmt::format("save state is for unknown system tag {}", tag);
        case Kind::ChecksumMismatch: break;
    }
    return "save state checksum does not match";
}

std::vector<uint8_t> encode(const Header& header, std::span<const uint8_t> payload,
                            std::optional<Thumbnail> thumbnail) {
    // The length field is 32 bits, so a larger payload could not be recorded.
    if (payload.size() > 0xFFFFFFFFull) fatal("save state payload under 4 GiB");
    uint16_t w = 0, h = 0;
    if (thumbnail) {
        if (thumbnail->rgb.size() != static_cast<size_t>(thumbnail->width) * thumbnail->height * 3)
            fatal("thumbnail size");
        w = thumbnail->width;
        h = thumbnail->height;
    }
    // With no thumbnail, w and h stay 0 and pic is 0, so a 2-byte payload gives a file of 28 + 2 +
    // 0 + 4 = 34 bytes.
    const size_t pic = static_cast<size_t>(w) * h * 3;
    std::vector<uint8_t> out(28 + payload.size() + pic + 4);
    uint8_t* p = out.data();
    std::memcpy(p, kMagic, 8);
    put16(p + 8, 2);
    p[10] = header.system;
    p[11] = 0;
    put16(p + 12, header.state_version);
    // Bytes 11, 14 and 15 are always written as zero.
    put16(p + 14, 0);
    put32(p + 16, header.game);
    put32(p + 20, static_cast<uint32_t>(payload.size()));
    put16(p + 24, w);
    put16(p + 26, h);
    if (!payload.empty()) std::memcpy(p + 28, payload.data(), payload.size());
    if (pic) std::memcpy(p + 28 + payload.size(), thumbnail->rgb.data(), pic);
    const size_t body = out.size() - 4;
    put32(p + body, crc({out.data(), body}));
    return out;
}

emu_core::Result<View, DecodeError> decode(std::span<const uint8_t> bytes) {
    using K = DecodeError::Kind;
    // 24 bytes is the smallest header of any version, which is enough to read the magic and
    // version before the real header length is known.
    if (bytes.size() < 24) return emu_core::err(DecodeError{K::Truncated});
    const uint8_t* p = bytes.data();
    if (std::memcmp(p, kMagic, 8) != 0) return emu_core::err(DecodeError{K::BadMagic});
    const uint16_t version = get16(p + 8);
    size_t header_len;
    if (version == 1) {
        header_len = 24;
    } else if (version == 2) {
        header_len = 28;
    } else {
        return emu_core::err(DecodeError{K::UnsupportedVersion, version});
    }
    if (bytes.size() < header_len + 4) return emu_core::err(DecodeError{K::Truncated});
    const uint8_t tag = p[10];
    if (tag == 0 || tag > 5) return emu_core::err(DecodeError{K::UnknownSystem, 0, tag});
    View v;
    v.system = tag;
    v.state_version = get16(p + 12);
    v.game = get32(p + 16);
    const uint64_t len = get32(p + 20);
    uint64_t w = 0, h = 0;
    if (version == 2) {
        w = get16(p + 24);
        h = get16(p + 26);
    }
    // len, w and h are 64-bit, so the sum cannot wrap. All-0xFF fields give 65535 x 65535 x 3
    // thumbnail bytes plus about 4 GiB of payload, which never equals a small buffer's size.
    const uint64_t pic = w * h * 3;
    // Trailing bytes fail this check too, so they are reported as Truncated.
    if (bytes.size() != header_len + len + pic + 4) return emu_core::err(DecodeError{K::Truncated});
    const size_t body = bytes.size() - 4;
    // The total length has already been checked, so the stored CRC at body is in bounds.
    if (crc(bytes.first(body)) != get32(p + body)) return emu_core::err(DecodeError{K::ChecksumMismatch});
    v.payload = bytes.subspan(header_len, len);
    // A zero width or height gives pic 0, for example 10 x 0, so no thumbnail is returned even
    // though the fields are set.
    if (pic != 0)
        v.thumbnail = Thumbnail{bytes.subspan(header_len + len, pic), static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
    return v;
}

}  // namespace emu_state

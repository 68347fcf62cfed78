// UPS and BPS: a magic, a body of variable-length numbers and a footer of three CRC-32s.
#include <cstring>

#include "emu_patch/patch.hpp"
#include "emu_patch/reader.hpp"
#include "bytes.hpp"

namespace emu_patch {

using emu_core::err;

namespace {

// Assembles four bytes in little-endian order, the order all three footer CRCs use.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The body lies between the 4-byte magic and the 12-byte footer; the two CRCs are the footer's
// expected checksums of the unpatched ROM and of the output.
struct Frame {
    std::span<const uint8_t> body;
    uint32_t source_crc = 0;
    uint32_t target_crc = 0;
};

Result<Frame> open_frame(std::span<const uint8_t> patch, const char* magic) {
    if (patch.size() < 12) return err(PatchError::damaged());
    size_t n = patch.size();
    // The last four bytes are a CRC-32 of every byte before them, so truncation or corruption is
    // caught here, before the magic is compared.
    if (crc32(patch.first(n - 4)) != le32(&patch[n - 4])) return err(PatchError::damaged());
    // Sixteen bytes is the smallest frame, magic plus footer with an empty body; for n = 20 the
    // body is bytes 4 to 7.
    if (n < 16 || std::memcmp(patch.data(), magic, 4) != 0) return err(PatchError::damaged());
    Frame f;
    f.body = patch.subspan(4, n - 16);
    f.source_crc = le32(&patch[n - 12]);
    f.target_crc = le32(&patch[n - 8]);
    return f;
}

// Rejects a ROM whose size or CRC differs from what the patch expects; if its CRC matches the
// target CRC instead, the error says the ROM is already patched.
Result<void> check_source(const Frame& f, std::span<const uint8_t> rom, uint64_t source_size) {
    uint32_t actual = crc32(rom);
    if (rom.size() != source_size || actual != f.source_crc) {
        if (actual == f.target_crc) return err(PatchError::already_patched());
        return err(PatchError::wrong_source_checksum(f.source_crc, actual));
    }
    return emu_core::ok;
}

// Moves a relative offset by a signed distance encoded as (distance << 1) | sign.
bool move(uint64_t& offset, uint64_t m) {
    // Example: m = 5 gives distance 2 with the sign bit set, so an offset of 10 becomes 8, while m
    // = 4 makes it 12; going below zero or past 64 bits returns false.
    uint64_t distance = m >> 1;
    if (m & 1) {
        if (distance > offset) return false;
        offset -= distance;
    } else {
        if (offset + distance < offset) return false;
        offset += distance;
    }
    return true;
}

}  // namespace

// Both sizes are read and the ROM checked before anything is allocated, so a wrong ROM or an
// oversize target fails without building output.
Result<Bytes> apply_ups(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit) {
    auto frame = open_frame(patch, "UPS1");
    if (!frame) return err(std::move(frame).error());
    reader::Reader r(frame->body);
    uint64_t source_size, target_size;
    if (!r.next_beat(source_size) || !r.next_beat(target_size)) return err(PatchError::damaged());
    if (auto c = check_source(*frame, rom, source_size); !c) return err(std::move(c).error());
    if (target_size > limit) return err(PatchError::too_big(limit));

    Bytes out(target_size, 0);
    // The output starts as the ROM cut or zero-padded to target_size, so untouched bytes keep
    // their source value; a 4-byte ROM with target_size 6 ends in two zeros.
    detail::copy_bytes(out.data(), rom.data(), std::min<uint64_t>(target_size, rom.size()));
    uint64_t position = 0;
    while (!r.empty()) {
        uint64_t skip;
        if (!r.next_beat(skip)) return err(PatchError::damaged());
        if (position + skip < position) return err(PatchError::damaged());
        position += skip;
        // A skip with nothing after it has no terminator, so the body cannot end mid-record.
        if (r.empty()) return err(PatchError::damaged());
        for (;;) {
            uint8_t x;
            if (!r.next(x)) return err(PatchError::damaged());
            // Bytes beyond target_size are still read, so the terminator can be found, but they
            // change nothing.
            if (position < target_size) out[position] ^= x;
            if (position != UINT64_MAX) ++position;
            // The terminating zero leaves its byte unchanged but still advances position: skip 3,
            // then 0x12 and 0x00, XORs out[3] and leaves position at 5.
            if (x == 0) break;
        }
    }
    if (crc32(out) != frame->target_crc) return err(PatchError::came_out_wrong());
    return out;
}

Result<Bytes> apply_bps(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit) {
    auto frame = open_frame(patch, "BPS1");
    if (!frame) return err(std::move(frame).error());
    reader::Reader r(frame->body);
    uint64_t source_size, target_size, metadata_size;
    if (!r.next_beat(source_size) || !r.next_beat(target_size) || !r.next_beat(metadata_size))
        return err(PatchError::damaged());
    std::span<const uint8_t> metadata;
    if (!r.next_span(metadata_size, metadata)) return err(PatchError::damaged());
    if (auto c = check_source(*frame, rom, source_size); !c) return err(std::move(c).error());
    if (target_size > limit) return err(PatchError::too_big(limit));

    Bytes out(target_size);
    uint8_t* o = out.data();
    uint64_t len = 0;
    uint64_t source_offset = 0, target_offset = 0;
    while (!r.empty()) {
        uint64_t n;
        if (!r.next_beat(n)) return err(PatchError::damaged());
        // The low two bits pick the action and the rest hold length minus one: n = 9 is action 1,
        // a target read of 3 bytes.
        uint64_t length = (n >> 2) + 1;
        // len never exceeds target_size, so this subtraction cannot wrap and no command writes
        // past the end.
        if (length > target_size - len) return err(PatchError::damaged());
        switch (n & 3) {
            case 0:  // source read
                if (len + length > rom.size()) return err(PatchError::damaged());
                // A source read copies from the ROM at the same offset it writes in the output.
                std::memcpy(o + len, rom.data() + len, length);
                break;
            case 1: {  // target read
                std::span<const uint8_t> data;
                if (!r.next_span(length, data)) return err(PatchError::damaged());
                std::memcpy(o + len, data.data(), length);
                break;
            }
            case 2: {  // source copy
                uint64_t m;
                // source_offset persists between commands and moves relative to where the previous
                // source copy ended.
                if (!r.next_beat(m) || !move(source_offset, m)) return err(PatchError::damaged());
                if (source_offset + length < source_offset || source_offset + length > rom.size())
                    return err(PatchError::damaged());
                std::memcpy(o + len, rom.data() + source_offset, length);
                source_offset += length;
                break;
            }
            case 3: {  // target copy, which may read what it writes
                uint64_t m;
                if (!r.next_beat(m) || !move(target_offset, m)) return err(PatchError::damaged());
                // The copy must start at a byte already written; bytes at or past len are not yet
                // defined.
                if (target_offset >= len) return err(PatchError::damaged());
                if (target_offset + length <= len) {
                    std::memcpy(o + len, o + target_offset, length);
                } else {
                    // Overlapping ranges are copied one byte at a time, so bytes written early in
                    // this copy are read again: target_offset = len - 1 with length 4 repeats the
                    // last byte four times.
                    for (uint64_t i = 0; i < length; ++i) o[len + i] = o[target_offset + i];
                }
                target_offset += length;
                break;
            }
        }
        len += length;
    }
    // The commands must fill the output exactly; a body that ends early leaves len below
    // target_size.
    if (len != target_size) return err(PatchError::damaged());
    if (crc32(out) != frame->target_crc) return err(PatchError::came_out_wrong());
    return out;
}

}  // namespace emu_patch

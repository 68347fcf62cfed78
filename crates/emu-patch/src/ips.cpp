/*
 * Applies an IPS patch to a copy of the ROM. Each record either overwrites or fills a byte range,
 * and the output grows with zeros when a record reaches past its end. Records are read until an
 * EOF marker; if exactly three bytes follow the marker, they give a size the output is cut down
 * to.
 */
#include <cstring>

#include "emu_patch/patch.hpp"
#include "emu_patch/reader.hpp"
#include "bytes.hpp"

namespace emu_patch {

using emu_core::err;

Result<Bytes> apply_ips(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit) {
    if (rom.size() > limit) return err(PatchError::too_big(limit));
    // Eight bytes is the 5-byte magic plus the 3-byte EOF marker with no records between them.
    if (patch.size() < 8) return err(PatchError::damaged());
    Bytes out(rom.begin(), rom.end());
    reader::Reader r(patch.subspan(5));
    for (;;) {
        std::span<const uint8_t> head;
        if (!r.next_span(3, head)) return err(PatchError::damaged());
        if (std::memcmp(head.data(), "EOF", 3) == 0) {
            // Any other number of trailing bytes is ignored, and this size can only shrink the
            // output, never grow it.
            if (r.left() == 3) {
                std::span<const uint8_t> t;
                (void)r.next_span(3, t);
                size_t size = (size_t(t[0]) << 16) | (size_t(t[1]) << 8) | t[2];
                if (out.size() > size) out.resize(size);
            }
            return out;
        }
        uint64_t offset = (uint64_t(head[0]) << 16) | (uint64_t(head[1]) << 8) | head[2];
        std::span<const uint8_t> sz;
        if (!r.next_span(2, sz)) return err(PatchError::damaged());
        uint64_t size = (uint64_t(sz[0]) << 8) | sz[1];
        uint64_t length = size;
        uint8_t fill = 0;
        // Size zero marks a run: a 2-byte length, then one byte to fill it with.
        if (size == 0) {
            std::span<const uint8_t> run;
            if (!r.next_span(3, run)) return err(PatchError::damaged());
            length = (uint64_t(run[0]) << 8) | run[1];
            fill = run[2];
        }
        uint64_t end = offset + length;
        // offset is below 2^24 and length below 2^16, so end cannot overflow.
        if (end > limit) return err(PatchError::too_big(limit));
        if (end > out.size()) out.resize(end, 0);
        if (size != 0) {
            std::span<const uint8_t> data;
            if (!r.next_span(size, data)) return err(PatchError::damaged());
            detail::copy_bytes(out.data() + offset, data.data(), size);
        } else {
            detail::fill_bytes(out.data() + offset, fill, length);
        }
    }
}

}  // namespace emu_patch

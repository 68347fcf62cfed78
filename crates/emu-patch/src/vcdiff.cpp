/*
 * Applies a VCDIFF delta to a ROM. apply_vcdiff first walks the header and every window, recording
 * each window's source segment, target size, checksum and where its data, instruction and address
 * sections lie in the patch. If the header names LZMA secondary compression, decompress_kind then
 * decodes the compressed sections of each kind across all windows into one stream, which windows
 * take from in order. Window::make finally runs each window's instructions, appending bytes to a
 * shared output that later windows may use as their source.
 */
#include "emu_patch/vcdiff.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <lzma.h>
#include <zlib.h>

#include "emu_patch/reader.hpp"
#include "bytes.hpp"

namespace emu_patch {

using emu_core::err;
using vcdiff::Section;
using vcdiff::SourceKind;
using vcdiff::Window;

namespace {

// Secondary compressor id the header must name; the DJW and FGK ids are rejected with their own
// messages.
constexpr uint8_t kSecondaryLzma = 2;

// Decodes the LZMA-compressed sections of one kind (0 data, 1 instructions, 2 addresses) of every
// window into one buffer, in window order.
Result<Bytes> decompress_kind(std::span<const uint8_t> patch, const std::vector<Window>& windows, int kind,
                              uint64_t limit) {
    // The first pass only totals declared sizes, so an oversize result fails before any input is
    // copied.
    uint64_t total = 0;
    for (const Window& w : windows) {
        const Section& s = w.sections[kind];
        if (!s.compressed) continue;
        if (total + s.decoded_size < total || total + s.decoded_size > limit) return err(PatchError::too_big(limit));
        total += s.decoded_size;
    }

    Bytes chunks;
    bool header_seen = false;
    bool any = false;
    for (const Window& w : windows) {
        const Section& s = w.sections[kind];
        if (!s.compressed) continue;
        any = true;
        std::span<const uint8_t> rest = patch.subspan(s.offset, s.length);
        // Only the first non-empty section of a kind has its container header stripped; later
        // sections must hold bare chunks, since all are joined into one stream.
        if (!header_seen && !rest.empty()) {
            static constexpr uint8_t magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
            if (rest.size() < 6 || std::memcmp(rest.data(), magic, 6) != 0) return err(PatchError::damaged());
            if (rest.size() <= 12) return err(PatchError::damaged());
            // After the fixed 12 bytes, the block header's size is its first byte plus one, times
            // four: a byte of 2 means a 12-byte block header, 24 bytes skipped in all.
            size_t block_header = (size_t(rest[12]) + 1) * 4;
            if (rest.size() < 12 + block_header) return err(PatchError::damaged());
            rest = rest.subspan(12 + block_header);
            header_seen = true;
        }
        // Walk the LZMA2 chunk headers to check the section holds exactly its declared size.
        uint64_t unpacked = 0;
        size_t p = 0;
        while (p < rest.size()) {
            uint8_t control = rest[p];
            // Control 1 or 2 is an uncompressed chunk: a 3-byte header whose two size bytes hold
            // the length minus one, then that many bytes.
            if (control == 1 || control == 2) {
                if (rest.size() - p < 3) return err(PatchError::damaged());
                uint64_t size = ((uint64_t(rest[p + 1]) << 8) | rest[p + 2]) + 1;
                if (rest.size() - p - 3 < size) return err(PatchError::damaged());
                p += 3 + size;
                unpacked += size;
            } else if (control >= 0x80) {
                // Control 0x80 and up is a compressed chunk, with a sixth header byte from 0xC0;
                // the unpacked size uses the low five control bits plus two bytes, the packed size
                // two more bytes, each plus one.
                size_t head = control >= 0xC0 ? 6 : 5;
                if (rest.size() - p < head) return err(PatchError::damaged());
                uint64_t size = ((uint64_t(control & 0x1F) << 16) | (uint64_t(rest[p + 1]) << 8) | rest[p + 2]) + 1;
                uint64_t packed = ((uint64_t(rest[p + 3]) << 8) | rest[p + 4]) + 1;
                if (rest.size() - p - head < packed) return err(PatchError::damaged());
                p += head + packed;
                unpacked += size;
            } else {
                // Any other control value, including 0, is rejected, so no end marker may appear
                // inside a section.
                return err(PatchError::damaged());
            }
            if (unpacked > s.decoded_size) return err(PatchError::damaged());
        }
        if (unpacked != s.decoded_size) return err(PatchError::damaged());
        chunks.insert(chunks.end(), rest.begin(), rest.end());
    }
    if (!any) return Bytes{};
    // One end marker is appended after all chunks so the decoder reaches the end of the stream.
    chunks.push_back(0x00);

    // One spare byte lets more output than declared show up as produced != total instead of being
    // cut off.
    Bytes out(total + 1);
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 0);
    // The dictionary is at least the whole decoded size, so any distance within the output fits,
    // and is capped at 1536 << 20 bytes.
    uint64_t dict = std::max<uint64_t>(total, LZMA_DICT_SIZE_MIN);
    options.dict_size = static_cast<uint32_t>(std::min<uint64_t>(dict, uint64_t(1536) << 20));
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK) return err(PatchError::damaged());
    strm.next_in = chunks.data();
    strm.avail_in = chunks.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    size_t produced = out.size() - strm.avail_out;
    lzma_end(&strm);
    if (ret != LZMA_STREAM_END || produced != total) return err(PatchError::damaged());
    out.resize(total);
    return out;
}

// The running state of one window's COPY address cache.
struct AddressCache {
    // The four most recent COPY addresses, overwritten round-robin starting at next.
    uint64_t near[4] = {};
    size_t next = 0;
    // Three banks of 256 slots, with each address stored at address % 768; modes 6 to 8 pick bank
    // mode - 6, and a byte picks the slot.
    uint64_t same[768] = {};
    void update(uint64_t address) {
        near[next] = address;
        next = (next + 1) % 4;
        same[address % 768] = address;
    }
};

}  // namespace

// Appends one window's target_size bytes to out. COPY addresses span the source segment followed
// by this window's output so far, so here = seg_len + produced is the first address not yet
// readable.
Result<void> Window::make(const Window& w, std::array<std::span<const uint8_t>, 3> sections,
                          std::span<const uint8_t> source, Bytes& out) {
    const uint64_t start = out.size();
    std::span<const uint8_t> segment;
    if (w.source_kind == SourceKind::Source) {
        // A segment beyond the ROM means the ROM is shorter than the patch expects, reported as a
        // wrong result rather than damage.
        if (w.source_end > source.size()) return err(PatchError::came_out_wrong());
    } else if (w.source_kind == SourceKind::Target) {
        if (w.source_end > start) return err(PatchError::damaged());
    }
    out.resize(start + w.target_size);
    uint8_t* target = out.data() + start;  // stable for the rest of this window
    // Both segments are built after the resize, so a target segment points into out's current
    // storage.
    if (w.source_kind == SourceKind::Source) {
        segment = source.subspan(w.source_position, w.source_end - w.source_position);
    } else if (w.source_kind == SourceKind::Target) {
        segment = std::span<const uint8_t>(out.data() + w.source_position, w.source_end - w.source_position);
    }
    const uint64_t seg_len = segment.size();

    reader::Reader data(sections[0]);
    reader::Reader inst(sections[1]);
    reader::Reader addr(sections[2]);
    AddressCache cache;
    uint64_t produced = 0;

    // Runs one half of a code-table entry; a table size of 0 means the real size is read from the
    // instruction stream.
    auto run_one = [&](uint8_t type, uint8_t table_size, uint8_t mode) -> bool {
        if (type == vcdiff::Noop) return true;
        uint64_t size = table_size;
        if (size == 0 && !inst.next_vcdiff(size)) return false;
        // No instruction may write past this window's target_size.
        if (size > w.target_size - produced) return false;
        uint8_t* dst = target + produced;
        switch (type) {
            case vcdiff::Add: {
                std::span<const uint8_t> bytes;
                if (!data.next_span(size, bytes)) return false;
                emu_patch::detail::copy_bytes(dst, bytes.data(), size);
                break;
            }
            case vcdiff::Run: {
                uint8_t b;
                if (!data.next(b)) return false;
                emu_patch::detail::fill_bytes(dst, b, size);
                break;
            }
            case vcdiff::Copy: {
                const uint64_t here = seg_len + produced;
                uint64_t address;
                // Mode 0 is an absolute address; mode 1 counts back from here, so with here = 100,
                // back 30 gives 70.
                if (mode == 0) {
                    if (!addr.next_vcdiff(address)) return false;
                } else if (mode == 1) {
                    uint64_t back;
                    if (!addr.next_vcdiff(back) || back > here) return false;
                    address = here - back;
                } else if (mode <= 5) {
                    uint64_t plus;
                    if (!addr.next_vcdiff(plus)) return false;
                    // Modes 2 to 5 add an offset to one of the four near addresses.
                    uint64_t base = cache.near[mode - 2];
                    if (base + plus < base) return false;
                    address = base + plus;
                } else if (mode <= 8) {
                    uint8_t b;
                    if (!addr.next(b)) return false;
                    // Example: mode 7 with byte 5 reads same[261].
                    address = cache.same[(mode - 6) * 256 + b];
                } else {
                    return false;
                }
                // Every address must already be readable, and each decoded address updates the
                // cache whatever its mode.
                if (address >= here) return false;
                cache.update(address);
                // A range wholly inside the segment, or wholly inside bytes this window has
                // already written, is copied at once.
                if (address + size <= seg_len) {
                    emu_patch::detail::copy_bytes(dst, segment.data() + address, size);
                } else if (address >= seg_len && address - seg_len + size <= produced) {
                    emu_patch::detail::copy_bytes(dst, target + (address - seg_len), size);
                } else {
                    // Otherwise the range straddles the boundary or overlaps its own destination,
                    // so bytes go one at a time; a copy from here - 1 of size 4 repeats one byte
                    // four times.
                    for (uint64_t i = 0; i < size; ++i) {
                        uint64_t a = address + i;
                        dst[i] = a < seg_len ? segment[a] : target[a - seg_len];
                    }
                }
                break;
            }
            default: return false;
        }
        produced += size;
        return true;
    };

    // Each instruction byte indexes the code table, whose entry holds two (type, size, mode)
    // triples run in order.
    while (!inst.empty()) {
        uint8_t index = 0;
        (void)inst.next(index);
        const auto& e = vcdiff::CODE_TABLE_ENTRIES[index];
        if (!run_one(e[0], e[1], e[2]) || !run_one(e[3], e[4], e[5])) return err(PatchError::damaged());
    }
    if (produced != w.target_size) return err(PatchError::damaged());
    if (w.has_checksum) {
        // adler32_z with a null buffer gives Adler-32's starting value, and the sum covers only
        // this window's bytes.
        uint32_t sum = static_cast<uint32_t>(adler32_z(adler32_z(0, nullptr, 0), target, w.target_size));
        if (sum != w.checksum) return err(PatchError::came_out_wrong());
    }
    return emu_core::ok;
}

Result<Bytes> apply_vcdiff(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit) {
    reader::Reader r(patch);
    std::span<const uint8_t> magic;
    if (!r.next_span(4, magic)) return err(PatchError::damaged());
    uint8_t indicator;
    if (!r.next(indicator)) return err(PatchError::damaged());
    bool secondary = false;
    // Bit 0 announces a secondary compressor id; only LZMA is accepted.
    if (indicator & 0x01) {
        uint8_t id;
        if (!r.next(id)) return err(PatchError::damaged());
        if (id == 1) return err(PatchError::unsupported("xdelta's DJW compression"));
        if (id == 16) return err(PatchError::unsupported("xdelta's FGK compression"));
        if (id != kSecondaryLzma) return err(PatchError::unsupported("an unknown compression"));
        secondary = true;
    }
    // Bit 1 would bring a custom code table; bit 2 adds application data, which is read and
    // dropped.
    if (indicator & 0x02) return err(PatchError::unsupported("a code table of its own"));
    if (indicator & 0x04) {
        uint64_t length;
        std::span<const uint8_t> skipped;
        if (!r.next_vcdiff(length) || !r.next_span(length, skipped)) return err(PatchError::damaged());
    }
    if (r.empty()) return err(PatchError::damaged());

    std::vector<Window> windows;
    uint64_t total = 0;
    while (!r.empty()) {
        Window w;
        uint8_t wi = 0;
        (void)r.next(wi);
        // Either of the low two bits adds a segment size and position; bit 0 means the segment
        // comes from the ROM, otherwise from output already made.
        if (wi & 0x03) {
            uint64_t size, position;
            if (!r.next_vcdiff(size) || !r.next_vcdiff(position)) return err(PatchError::damaged());
            if (position + size < position) return err(PatchError::damaged());
            w.source_kind = (wi & 0x01) ? SourceKind::Source : SourceKind::Target;
            w.source_position = position;
            w.source_end = position + size;
        }
        uint64_t delta_length;
        if (!r.next_vcdiff(delta_length) || delta_length == 0 || delta_length > r.left())
            return err(PatchError::damaged());
        // Absolute position of the delta in the patch, so section offsets can later slice patch
        // directly.
        const size_t delta_start = patch.size() - r.left();
        std::span<const uint8_t> delta;
        (void)r.next_span(delta_length, delta);
        reader::Reader d(delta);
        uint8_t delta_indicator;
        uint64_t lengths[3];
        if (!d.next_vcdiff(w.target_size) || !d.next(delta_indicator)) return err(PatchError::damaged());
        // Per-section compression bits are only valid when the header named a secondary
        // compressor.
        if (delta_indicator != 0 && !secondary) return err(PatchError::damaged());
        for (uint64_t& l : lengths)
            if (!d.next_vcdiff(l)) return err(PatchError::damaged());
        if (wi & 0x04) {
            std::span<const uint8_t> sum;
            if (!d.next_span(4, sum)) return err(PatchError::damaged());
            w.has_checksum = true;
            w.checksum = (uint32_t(sum[0]) << 24) | (uint32_t(sum[1]) << 16) | (uint32_t(sum[2]) << 8) | sum[3];
        }
        // The three section lengths must use up exactly what remains of the delta after the
        // checksum.
        if (lengths[0] > d.left() || lengths[1] > d.left() - lengths[0] ||
            lengths[2] != d.left() - lengths[0] - lengths[1])
            return err(PatchError::damaged());
        size_t at = delta_start + d.position();
        for (int k = 0; k < 3; ++k) {
            Section& s = w.sections[k];
            s.offset = at;
            s.length = lengths[k];
            if (delta_indicator & (1 << k)) {
                // A compressed section starts with its decoded size, so it cannot be empty; offset
                // and length are then moved past that number.
                if (lengths[k] == 0) return err(PatchError::damaged());
                reader::Reader sr(patch.subspan(at, lengths[k]));
                if (!sr.next_vcdiff(s.decoded_size)) return err(PatchError::damaged());
                s.compressed = true;
                s.offset = at + sr.position();
                s.length = lengths[k] - sr.position();
            }
            at += lengths[k];
        }
        if (total + w.target_size < total || total + w.target_size > limit) return err(PatchError::too_big(limit));
        total += w.target_size;
        windows.push_back(w);
    }

    std::array<Bytes, 3> streams;
    // Without secondary compression no section is marked compressed, and the streams stay empty.
    if (secondary) {
        for (int k = 0; k < 3; ++k) {
            auto decoded = decompress_kind(patch, windows, k, limit);
            if (!decoded) return err(std::move(decoded).error());
            streams[k] = std::move(decoded.value());
        }
    }

    Bytes out;
    out.reserve(total);
    // taken[k] tracks how much of stream k earlier windows used, so each compressed section gets
    // the next decoded_size bytes.
    std::array<size_t, 3> taken{};
    for (const Window& w : windows) {
        std::array<std::span<const uint8_t>, 3> sections;
        for (int k = 0; k < 3; ++k) {
            const Section& s = w.sections[k];
            if (s.compressed) {
                sections[k] = std::span<const uint8_t>(streams[k]).subspan(taken[k], s.decoded_size);
                taken[k] += s.decoded_size;
            } else {
                sections[k] = patch.subspan(s.offset, s.length);
            }
        }
        if (auto made = Window::make(w, sections, rom, out); !made) return err(std::move(made).error());
    }
    return out;
}

}  // namespace emu_patch

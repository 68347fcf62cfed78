/*
 * Opens Archipelago patch containers and applies them to a game image in memory. Archive::open
 * finds the ZIP end record and lists the central directory, and read copies or inflates one
 * member, checking its size and CRC-32 under the caller's limit. Patch::open reads
 * archipelago.json into an ordered procedure, and apply_archipelago runs it on a copy of the game:
 * token lists edit the game in place, and BSDIFF40 output replaces it. BzStream feeds bzip2 data
 * through libbzip2 a chunk at a time, so unpack and bsdiff4 can stop once output passes a bound.
 */
#include "emu_patch/archipelago.hpp"
#include "bytes.hpp"

#include <algorithm>
#include <cstring>

#include <bzlib.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include "emu_core/json_depth.hpp"

namespace emu_patch::archipelago {

using emu_core::err;

namespace {

// The manifest has its own 1 MiB cap, independent of the caller's limit.
constexpr uint64_t kManifestLimit = 1 << 20;
// Decoded output and scratch buffers grow 64 KiB at a time.
constexpr size_t kChunk = 1 << 16;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

// bsdiff's sign-magnitude 64-bit number.
int64_t offtin(const uint8_t* p) {
    // The top bit is the sign and the low 63 bits the magnitude: bytes 05 00 00 00 00 00 00 80
    // read as -5.
    uint64_t raw = le64(p);
    int64_t magnitude = static_cast<int64_t>(raw & 0x7FFFFFFFFFFFFFFFull);
    return (raw >> 63) ? -magnitude : magnitude;
}

std::string lower(std::string s) {
    // Only ASCII letters change, whatever the locale.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// A bzip2 decoder read a chunk at a time, so a large stream never has to be held whole.
class BzStream {
public:
    // `avail_in` is an unsigned int, so input beyond UINT32_MAX is handed over in pieces; `fed_`
    // counts the bytes given to the decoder so far.
    explicit BzStream(std::span<const uint8_t> input) : input_(input) {
        failed_ = BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK;
        open_ = !failed_;
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input_.data()));
        s_.avail_in = static_cast<unsigned>(std::min<size_t>(input_.size(), UINT32_MAX));
        fed_ = s_.avail_in;
    }
    ~BzStream() {
        if (open_) BZ2_bzDecompressEnd(&s_);
    }
    BzStream(const BzStream&) = delete;
    BzStream& operator=(const BzStream&) = delete;

    bool failed() const { return failed_; }

    // Fills up to n bytes; fewer only at the end of the data (or on failure).
    size_t read(uint8_t* dst, size_t n) {
        size_t got = 0;
        while (got < n && !failed_ && !done_) {
            // Refills only once the decoder has consumed every byte it was given.
            if (s_.avail_in == 0 && fed_ < input_.size()) {
                size_t more = std::min<size_t>(input_.size() - fed_, UINT32_MAX);
                s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(input_.data() + fed_));
                s_.avail_in = static_cast<unsigned>(more);
                fed_ += more;
            }
            size_t want = std::min<size_t>(n - got, UINT32_MAX);
            s_.next_out = reinterpret_cast<char*>(dst + got);
            s_.avail_out = static_cast<unsigned>(want);
            int ret = BZ2_bzDecompress(&s_);
            // The bytes this call produced are how far avail_out shrank.
            got += want - s_.avail_out;
            if (ret == BZ_STREAM_END) {
                // The whole input ends only when no byte is left unconsumed; otherwise more data
                // follows the stream end.
                if (s_.avail_in == 0 && fed_ == input_.size()) {
                    done_ = true;
                } else {
                    // Another stream follows, as a concatenation of bzip2 files.
                    size_t consumed = fed_ - s_.avail_in;
                    BZ2_bzDecompressEnd(&s_);
                    s_ = bz_stream{};
                    if (BZ2_bzDecompressInit(&s_, 0, 0) != BZ_OK) {
                        open_ = false;
                        failed_ = true;
                        break;
                    }
                    fed_ = consumed;
                    s_.avail_in = 0;
                }
            } else if (ret != BZ_OK) {
                failed_ = true;
            } else if (s_.avail_out != 0 && s_.avail_in == 0 && fed_ == input_.size()) {
                failed_ = true;  // the data ended inside a stream
            }
        }
        return got;
    }

private:
    std::span<const uint8_t> input_;
    bz_stream s_{};
    size_t fed_ = 0;
    bool open_ = false;
    bool failed_ = false;
    bool done_ = false;
};

}  // namespace

Result<Archive> Archive::open(std::span<const uint8_t> bytes) {
    // 22 bytes is the size of an end record with no comment.
    if (bytes.size() < 22) return err(PatchError::damaged());
    // The end record's comment holds at most 0xFFFF bytes, so its signature lies no earlier than
    // 22 + 0xFFFF bytes before the end.
    size_t lowest = bytes.size() >= 22 + 0xFFFF ? bytes.size() - 22 - 0xFFFF : 0;
    size_t eocd = SIZE_MAX;
    // Scans backwards from size - 22 down to `lowest` inclusive, so the signature nearest the end
    // wins. With 22 bytes, only offset 0 is checked.
    for (size_t p = bytes.size() - 22 + 1; p-- > lowest;) {
        if (le32(&bytes[p]) == 0x06054b50) {
            eocd = p;
            break;
        }
    }
    if (eocd == SIZE_MAX) return err(PatchError::damaged());
    const uint8_t* e = &bytes[eocd];
    uint16_t disk = le16(e + 4), cd_disk = le16(e + 6), on_disk = le16(e + 8), count = le16(e + 10);
    uint32_t cd_size = le32(e + 12), cd_offset = le32(e + 16);
    // Only single-disk archives are read, with every entry on this disk.
    if (disk != 0 || cd_disk != 0 || on_disk != count) return err(PatchError::damaged());
    // The central directory must end at or before the end record.
    if (uint64_t(cd_offset) + cd_size > eocd) return err(PatchError::damaged());

    Archive a;
    a.bytes = bytes;
    size_t p = cd_offset;
    const size_t end = size_t(cd_offset) + cd_size;
    for (uint32_t i = 0; i < count; ++i) {
        // Each advance of p is checked against end - p first, so this subtraction cannot wrap; 46
        // bytes is the fixed part of a central header.
        if (end - p < 46 || le32(&bytes[p]) != 0x02014b50) return err(PatchError::damaged());
        const uint8_t* c = &bytes[p];
        Member m;
        m.flags = le16(c + 8);
        m.method = le16(c + 10);
        m.crc = le32(c + 16);
        m.compressed_size = le32(c + 20);
        m.size = le32(c + 24);
        size_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
        m.local_offset = le32(c + 42);
        if (end - p - 46 < name_len + extra_len + comment_len) return err(PatchError::damaged());
        m.name.assign(reinterpret_cast<const char*>(c + 46), name_len);
        p += 46 + name_len + extra_len + comment_len;
        a.members.push_back(std::move(m));
    }
    return a;
}

Result<Bytes> read(const Archive& archive, std::string_view name, uint64_t limit) {
    auto it = std::find_if(archive.members.begin(), archive.members.end(),
                           [&](const Member& m) { return m.name == name; });
    if (it == archive.members.end()) return err(PatchError::damaged());
    const Member& m = *it;
    // Flag bit 0 marks encryption; only methods 0 (stored) and 8 (deflate) are read.
    if ((m.flags & 1) || (m.method != 0 && m.method != 8)) return err(PatchError::damaged());
    // Sizes of 0xFFFFFFFF belong to ZIP64, which these containers do not use.
    if (m.size == 0xFFFFFFFF || m.compressed_size == 0xFFFFFFFF || m.local_offset == 0xFFFFFFFF)
        return err(PatchError::damaged());
    const auto& bytes = archive.bytes;
    // The local header is 30 bytes. Its own name and extra lengths, at 26 and 28, decide where the
    // data starts, since they may differ from the central directory's.
    if (m.local_offset + 30 > bytes.size() || le32(&bytes[m.local_offset]) != 0x04034b50)
        return err(PatchError::damaged());
    uint64_t data = m.local_offset + 30 + le16(&bytes[m.local_offset + 26]) + le16(&bytes[m.local_offset + 28]);
    // Comparing against bytes.size() - data keeps the sum from overflowing.
    if (data > bytes.size() || m.compressed_size > bytes.size() - data) return err(PatchError::damaged());
    std::span<const uint8_t> input = bytes.subspan(data, m.compressed_size);

    Bytes out;
    if (m.method == 0) {
        if (input.size() > limit) return err(PatchError::too_big(limit));
        out.assign(input.begin(), input.end());
    } else {
        z_stream z{};
        // Window bits of -15 select raw deflate with no zlib header, as ZIP stores it.
        if (inflateInit2(&z, -15) != Z_OK) return err(PatchError::damaged());
        z.next_in = const_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(input.size());
        // Reserving at most limit + 1 bytes keeps a large recorded size from allocating past the
        // limit.
        out.reserve(std::min<uint64_t>(m.size, limit) + 1);
        int ret = Z_OK;
        while (ret == Z_OK) {
            if (out.size() > limit) break;
            size_t at = out.size();
            // Output may reach limit + 1 bytes, one past the limit, which is enough to prove it
            // too big. Example: limit 100 and 90 bytes held gives room 11.
            size_t room = std::min<uint64_t>(kChunk, limit + 1 - at);
            out.resize(at + room);
            z.next_out = out.data() + at;
            z.avail_out = static_cast<uInt>(room);
            ret = inflate(&z, Z_NO_FLUSH);
            out.resize(at + room - z.avail_out);
            // Z_BUF_ERROR with output space left means inflate lacked input. With the buffer full
            // it only needs more room, and the loop continues.
            if (ret == Z_BUF_ERROR && z.avail_out != 0) break;  // the input ended early
            if (ret == Z_BUF_ERROR) ret = Z_OK;
        }
        inflateEnd(&z);
        // Size is checked before the stream status, so an oversized member reports TooBig rather
        // than Damaged.
        if (out.size() > limit) return err(PatchError::too_big(limit));
        if (ret != Z_STREAM_END) return err(PatchError::damaged());
    }
    // Stored and inflated bytes alike must match the central directory's size and CRC.
    if (out.size() != m.size || emu_patch::crc32(out) != m.crc) return err(PatchError::damaged());
    return out;
}

Result<Bytes> unpack(std::span<const uint8_t> bzip2, uint64_t limit) {
    BzStream s(bzip2);
    Bytes out;
    for (;;) {
        size_t at = out.size();
        // The same limit + 1 scheme as read: BzStream fills the whole room unless the data ends or
        // fails, so a short read ends the loop.
        size_t room = std::min<uint64_t>(kChunk, limit + 1 - at);
        out.resize(at + room);
        size_t got = s.read(out.data() + at, room);
        out.resize(at + got);
        // Failure is checked first, so broken data is Damaged even when the output is also too
        // big.
        if (s.failed()) return err(PatchError::damaged());
        if (out.size() > limit) return err(PatchError::too_big(limit));
        if (got < room) return out;
    }
}

std::string md5_hex(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // `n` receives the digest length, 16 for MD5, so the loop yields 32 hex digits.
    EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// The list is a 32-bit count, then records of a type byte, 32-bit offset, 32-bit size and `size`
// payload bytes.
Result<void> tokens(std::span<const uint8_t> list, Bytes& game, uint64_t limit) {
    auto field32 = [&](size_t at, uint32_t& out) {
        // Written as two comparisons so that at + 4 is never computed and cannot overflow.
        if (at > list.size() || list.size() - at < 4) return false;
        out = le32(&list[at]);
        return true;
    };
    uint32_t count;
    if (!field32(0, count)) return err(PatchError::damaged());
    size_t pos = 4;
    for (uint32_t t = 0; t < count; ++t) {
        if (pos >= list.size()) return err(PatchError::damaged());
        uint8_t type = list[pos];
        uint32_t offset, size;
        if (!field32(pos + 1, offset) || !field32(pos + 5, size)) return err(PatchError::damaged());
        // The successful field read at pos + 5 guarantees pos + 9 ≤ list.size(), so this
        // subtraction cannot wrap.
        if (list.size() - (pos + 9) < size) return err(PatchError::damaged());
        std::span<const uint8_t> payload = list.subspan(pos + 9, size);
        // An edit may start exactly at the end of the game, appending to it, but not beyond.
        if (offset > game.size()) return err(PatchError::damaged());
        // Growth fills new bytes with zero and refuses any end past the limit.
        auto grow_to = [&](uint64_t end) -> bool {
            if (end > limit) return false;
            if (end > game.size()) game.resize(end, 0);
            return true;
        };
        switch (type) {
            case 0:
                if (!grow_to(uint64_t(offset) + size)) return err(PatchError::too_big(limit));
                detail::copy_bytes(game.data() + offset, payload.data(), size);
                break;
            case 1:
            case 2: {
                if (payload.size() < 8) return err(PatchError::damaged());
                // The payload's first word is a length. The second is a source offset for type 1,
                // or a fill byte for type 2.
                uint32_t length = le32(payload.data()), second = le32(payload.data() + 4);
                if (type == 1) {
                    if (uint64_t(second) + length > game.size()) return err(PatchError::damaged());
                    // The source range is copied out first because grow_to may reallocate the
                    // game, and the source and destination may overlap.
                    Bytes taken(game.begin() + second, game.begin() + second + length);
                    if (!grow_to(uint64_t(offset) + length)) return err(PatchError::too_big(limit));
                    detail::copy_bytes(game.data() + offset, taken.data(), length);
                } else {
                    if (second > 255) return err(PatchError::damaged());
                    if (!grow_to(uint64_t(offset) + length)) return err(PatchError::too_big(limit));
                    detail::fill_bytes(game.data() + offset, uint8_t(second), length);
                }
                break;
            }
            case 3:
            case 4:
            case 5:
                // Types 3, 4 and 5 AND, OR or XOR one existing byte with the payload's first byte;
                // they never grow the game.
                if (offset >= game.size() || payload.empty()) return err(PatchError::damaged());
                if (type == 3) game[offset] &= payload[0];
                if (type == 4) game[offset] |= payload[0];
                if (type == 5) game[offset] ^= payload[0];
                break;
            default: return err(PatchError::unsupported("an edit this app does not know"));
        }
        // Moves past the 9-byte header and the payload, whose size was checked to fit.
        pos += 9 + size_t(size);
    }
    return emu_core::ok;
}

Result<Bytes> bsdiff4(std::span<const uint8_t> patch, std::span<const uint8_t> old, uint64_t limit) {
    // The 32-byte header holds the magic, then the control length, diff length and new size as
    // offtin numbers.
    if (patch.size() < 32 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0) return err(PatchError::damaged());
    int64_t control_len = offtin(&patch[8]), diff_len = offtin(&patch[16]), new_size = offtin(&patch[24]);
    if (control_len < 0 || diff_len < 0 || new_size < 0) return err(PatchError::damaged());
    if (uint64_t(new_size) > limit) return err(PatchError::too_big(limit));
    // Both checks subtract from the patch size instead of adding lengths, so large values cannot
    // overflow.
    if (uint64_t(control_len) > patch.size() - 32 || uint64_t(diff_len) > patch.size() - 32 - uint64_t(control_len))
        return err(PatchError::damaged());
    auto control = patch.subspan(32, control_len);
    auto diff_z = patch.subspan(32 + control_len, diff_len);
    auto extra_z = patch.subspan(32 + control_len + diff_len);

    // The control block is streamed, never held whole: its cap also stays within the limit.
    const uint64_t control_cap = std::min<uint64_t>(24 * uint64_t(new_size) + 24, limit);
    {
        // The first pass only counts decoded control bytes, discarding them in scratch space, so
        // an oversized control stream is refused before diff and extra are unpacked.
        BzStream measure(control);
        uint8_t scratch[kChunk];
        uint64_t total = 0;
        for (;;) {
            size_t got = measure.read(scratch, sizeof scratch);
            if (measure.failed()) return err(PatchError::damaged());
            total += got;
            if (total > control_cap) return err(PatchError::too_big(control_cap));
            if (got < sizeof scratch) break;
        }
    }
    // Diff and extra are each bounded by new_size, since no more of either can be used.
    auto diff = unpack(diff_z, uint64_t(new_size));
    if (!diff) return err(std::move(diff).error());
    auto extra = unpack(extra_z, uint64_t(new_size));
    if (!extra) return err(std::move(extra).error());

    Bytes out(static_cast<size_t>(new_size));
    uint64_t len = 0, dpos = 0, epos = 0;
    int64_t old_pos = 0;
    // A second decoder over the same control data now reads the triples themselves.
    BzStream triples(control);
    uint8_t t[24];
    size_t got;
    // Stops at the first short read; the check after the loop requires it to be empty, so a
    // partial triple is Damaged.
    while ((got = triples.read(t, 24)) == 24) {
        // Each triple adds `add` diff bytes to the old bytes, copies `copy` extra bytes, then
        // moves the old position by `seek`.
        int64_t add = offtin(t), copy = offtin(t + 8), seek = offtin(t + 16);
        if (add < 0 || copy < 0) return err(PatchError::damaged());
        if (uint64_t(copy) > extra->size() - epos || uint64_t(add) > diff->size() - dpos)
            return err(PatchError::damaged());
        if (uint64_t(add) + uint64_t(copy) > uint64_t(new_size) - len) return err(PatchError::damaged());
        for (int64_t i = 0; i < add; ++i) {
            // 128-bit arithmetic keeps old_pos + i from overflowing; positions outside `old` count
            // as 0, so old_pos -3 with i 0 adds nothing.
            __int128 at = __int128(old_pos) + i;
            uint8_t base = (at >= 0 && at < __int128(old.size())) ? old[size_t(at)] : 0;
            // The sum wraps modulo 256.
            out[len + i] = uint8_t((*diff)[dpos + i] + base);
        }
        len += add;
        dpos += add;
        detail::copy_bytes(out.data() + len, extra->data() + epos, size_t(copy));
        len += copy;
        epos += copy;
        int64_t moved;
        // An old position that would overflow makes the patch Damaged.
        if (__builtin_add_overflow(old_pos, add, &moved) || __builtin_add_overflow(moved, seek, &old_pos))
            return err(PatchError::damaged());
    }
    // The control data must decode cleanly, end on a whole triple and fill the output exactly.
    if (triples.failed() || got != 0 || len != uint64_t(new_size)) return err(PatchError::damaged());
    return out;
}

Result<Patch> Patch::open(std::span<const uint8_t> bytes) {
    auto archive = Archive::open(bytes);
    if (!archive) return err(std::move(archive).error());
    auto manifest = read(*archive, "archipelago.json", kManifestLimit);
    // A missing or unreadable manifest means the bytes are not an Archipelago patch at all.
    if (!manifest) return err(PatchError::not_a_patch());
    std::string_view text(reinterpret_cast<const char*>(manifest->data()), manifest->size());
    // The parser would end the text at a NUL byte, which JSON has nowhere.
    if (text.find('\0') != std::string_view::npos || emu_core::json_depth::exceeds(text))
        return err(PatchError::damaged());
    // Exceptions are off, so bad JSON yields a discarded value instead of throwing.
    nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return err(PatchError::damaged());

    Patch p;
    p.archive = std::move(archive.value());
    // Valid JSON that is not an object is accepted and treated as having none of the keys.
    bool object = j.is_object();
    if (object && j.contains("compatible_version")) {
        const auto& v = j["compatible_version"];
        // Only unsigned versions above 7 are refused; any other value passes.
        if (v.is_number_unsigned() && v.get<uint64_t>() > 7)
            return err(PatchError::unsupported("a newer Archipelago's patch format"));
    }
    if (object && j.contains("procedure")) {
        const auto& proc = j["procedure"];
        if (!proc.is_array()) return err(PatchError::unsupported("a procedure of the game's own"));
        for (const auto& step : proc) {
            if (!step.is_array() || step.size() != 2 || !step[0].is_string() || !step[1].is_array())
                return err(PatchError::damaged());
            Step s;
            s.name = step[0].get<std::string>();
            for (const auto& a : step[1]) {
                if (!a.is_string()) return err(PatchError::damaged());
                s.arguments.push_back(a.get<std::string>());
            }
            p.procedure.push_back(std::move(s));
        }
    } else {
        // Without a procedure, the container is one bsdiff4 patch named delta.bsdiff4.
        p.procedure.push_back(Step{"apply_bsdiff4", {"delta.bsdiff4"}});
    }
    if (object && j.contains("base_checksum") && j["base_checksum"].is_string())
        p.base_checksum = lower(j["base_checksum"].get<std::string>());
    if (object && j.contains("result_file_ending") && j["result_file_ending"].is_string())
        p.result_file_ending = lower(j["result_file_ending"].get<std::string>());
    return p;
}

}  // namespace emu_patch::archipelago

namespace emu_patch {

Result<Bytes> apply_archipelago(std::span<const uint8_t> patch, std::span<const uint8_t> rom, uint64_t limit) {
    using namespace archipelago;
    auto opened = Patch::open(patch);
    if (!opened) return err(std::move(opened).error());
    if (opened->base_checksum) {
        std::string actual = md5_hex(rom);
        // The MD5 is checked once, against the unpatched ROM, before any step runs.
        if (actual != *opened->base_checksum) return err(PatchError::wrong_source_md5(*opened->base_checksum, actual));
    }
    // The steps work on a copy, so `rom` itself is never changed.
    Bytes game(rom.begin(), rom.end());
    for (const Step& step : opened->procedure) {
        // Both known steps take exactly one argument, the member name.
        if (step.arguments.size() != 1) return err(PatchError::damaged());
        // Each member is read under the caller's limit.
        auto member = read(opened->archive, step.arguments[0], limit);
        if (!member) return err(std::move(member).error());
        if (step.name == "apply_tokens") {
            if (auto done = tokens(*member, game, limit); !done) return err(std::move(done).error());
        } else if (step.name == "apply_bsdiff4") {
            auto patched = bsdiff4(*member, game, limit);
            if (!patched) return err(std::move(patched).error());
            // The bsdiff output replaces the game, so later steps act on the patched bytes.
            game = std::move(patched.value());
        } else {
            return err(PatchError::unsupported("a step of the game's own"));
        }
    }
    return game;
}

}  // namespace emu_patch

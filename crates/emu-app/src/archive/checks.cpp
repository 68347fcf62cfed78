// RAR 4 file headers and gzip and LZ4 streams read for their sums, which libarchive does not
// check: it gives a stored RAR 4 file, or the data of a damaged gzip or LZ4 stream, as it finds it.
#include "archive/checks.hpp"

#include <lz4frame.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kivrel::archive::checks {

namespace {

constexpr size_t kChunk = 256 * 1024;

// Up to `n` bytes at `at`; how many were read (short at the end of the file or on an error).
size_t read_at(int fd, uint64_t at, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// Whether the stream goes on at `at` with another member: a gzip header, or an LZ4 frame or a
// skippable frame. Anything else after a member is left to the archive's reader.
bool member_at(int fd, uint64_t at, bool lz4) {
    uint8_t magic[4];
    if (!lz4) return read_at(fd, at, magic, 2) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
    if (read_at(fd, at, magic, 4) != 4) return false;
    const uint32_t m = le32(magic);
    return m == 0x184D2204u || (m & 0xFFFFFFF0u) == 0x184D2A50u;
}

std::optional<std::string> gzip_damage(int fd) {
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::string("zlib cannot start");
    std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, inflateEnd);
    std::vector<uint8_t> in(kChunk), out(kChunk);
    for (uint64_t at = 0;;) {
        const size_t n = read_at(fd, at, in.data(), in.size());
        if (n == 0) return std::string("its gzip stream ends early");
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(n);
        uint64_t next = at + n;
        while (z.avail_in > 0) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                // A member has ended, its CRC-32 and length checked.
                next = at + (n - z.avail_in);
                if (!member_at(fd, next, false)) return std::nullopt;
                inflateReset(&z);
                break;
            }
            if (rc != Z_OK) return std::string("its gzip stream is damaged: ") + (z.msg ? z.msg : "invalid data");
        }
        at = next;
    }
}

std::optional<std::string> lz4_damage(int fd) {
    LZ4F_dctx* made = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&made, LZ4F_VERSION))) return std::string("LZ4 cannot start");
    std::unique_ptr<LZ4F_dctx, LZ4F_errorCode_t (*)(LZ4F_dctx*)> ctx(made, LZ4F_freeDecompressionContext);
    std::vector<uint8_t> in(kChunk), out(kChunk);
    for (uint64_t at = 0;;) {
        const size_t n = read_at(fd, at, in.data(), in.size());
        if (n == 0) return std::string("its LZ4 stream ends early");
        size_t used = 0;
        while (used < n) {
            size_t out_size = out.size(), in_size = n - used;
            const size_t hint = LZ4F_decompress(ctx.get(), out.data(), &out_size, in.data() + used, &in_size, nullptr);
            if (LZ4F_isError(hint)) return std::string("its LZ4 stream is damaged: ") + LZ4F_getErrorName(hint);
            used += in_size;
            if (hint == 0) {
                // A frame has ended, its sums checked.
                if (!member_at(fd, at + used, true)) return std::nullopt;
                break;
            }
            if (in_size == 0 && out_size == 0) return std::string("its LZ4 stream is damaged");
        }
        at += used;
    }
}

}  // namespace

std::optional<std::vector<RarFile>> rar_files(int fd) {
    uint8_t mark[7];
    if (read_at(fd, 0, mark, 7) != 7 || std::memcmp(mark, "Rar!\x1a\x07\x00", 7) != 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    std::vector<RarFile> out;
    std::vector<uint8_t> body;
    for (uint64_t at = 7; at + 7 <= size;) {
        uint8_t h[7];
        if (read_at(fd, at, h, 7) != 7) return std::nullopt;
        const uint8_t type = h[2];
        const uint16_t flags = le16(h + 3), head = le16(h + 5);
        if (head < 7) return std::nullopt;
        uint64_t data = 0;
        if (type == 0x73 && (flags & 0x0081)) return std::nullopt;  // a volume, or headers encrypted
        if (type == 0x7B) return out;                                // the end of the archive
        if (type == 0x74) {
            body.resize(head - 7u);
            if (body.size() < 25 || read_at(fd, at + 7, body.data(), body.size()) != body.size()) return std::nullopt;
            uint64_t packed = le32(&body[0]), unpacked = le32(&body[4]);
            size_t name_at = 25;
            if (flags & 0x0100) {  // sizes over 4 GiB
                if (body.size() < 33) return std::nullopt;
                packed |= uint64_t(le32(&body[25])) << 32;
                unpacked |= uint64_t(le32(&body[29])) << 32;
                name_at = 33;
            }
            const size_t name_size = le16(&body[19]);
            if (name_at + name_size > body.size()) return std::nullopt;
            RarFile f;
            std::string name(reinterpret_cast<const char*>(&body[name_at]), name_size);
            // A Unicode name comes after a zero byte, in RAR's own packing; without one it is UTF-8.
            if (!(flags & 0x0200) || name.find('\0') == std::string::npos) {
                std::replace(name.begin(), name.end(), '\\', '/');
                f.name = std::move(name);
            }
            f.size = unpacked;
            f.crc = le32(&body[9]);
            f.folder = (flags & 0x00E0) == 0x00E0;
            // Split across volumes (0x01, 0x02) or encrypted (0x04): its CRC-32 is not its data's.
            f.checked = (flags & 0x0007) == 0 && !f.folder;
            out.push_back(std::move(f));
            data = packed;
        } else if (flags & 0x8000) {
            uint8_t more[4];
            if (read_at(fd, at + 7, more, 4) != 4) return std::nullopt;
            data = le32(more);
        }
        if (data > size) return std::nullopt;
        at += head + data;
    }
    return out;
}

std::optional<std::string> stream_damage(int fd, bool lz4) { return lz4 ? lz4_damage(fd) : gzip_damage(fd); }

}  // namespace kivrel::archive::checks

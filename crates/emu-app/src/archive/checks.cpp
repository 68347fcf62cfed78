// RAR and cpio "crc" file headers, and gzip streams, read for their sums, which libarchive does not
// check: it gives a stored RAR file, a cpio file, or the data of a damaged gzip stream, as it finds
// it.
#include "archive/checks.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace kivrel::archive::checks {

namespace {

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24); }

// `at` moved on by `n`, or none past the largest offset.
std::optional<uint64_t> after(uint64_t at, uint64_t n) {
    if (n > std::numeric_limits<uint64_t>::max() - at) return std::nullopt;
    return at + n;
}

}  // namespace

size_t FileSource::read_at(uint64_t at, uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

Headers rar_files(Source& source) {
    Headers out{Sum::Crc32, {}};
    uint8_t mark[7];
    if (source.read_at(0, mark, 7) != 7 || std::memcmp(mark, "Rar!\x1a\x07\x00", 7) != 0) return out;
    std::vector<uint8_t> body;
    for (uint64_t at = 7;;) {
        uint8_t h[7];
        if (source.read_at(at, h, 7) != 7) return out;
        const uint8_t type = h[2];
        const uint16_t flags = le16(h + 3), head = le16(h + 5);
        if (head < 7) return out;
        uint64_t data = 0;
        if (type == 0x73 && (flags & 0x0080)) return out;  // the headers are encrypted
        if (type == 0x7B) return out;                        // the end of the archive
        if (type == 0x74) {
            body.resize(head - 7u);
            if (body.size() < 25 || source.read_at(at + 7, body.data(), body.size()) != body.size()) return out;
            uint64_t packed = le32(&body[0]), unpacked = le32(&body[4]);
            size_t name_at = 25;
            if (flags & 0x0100) {  // sizes over 4 GiB
                if (body.size() < 33) return out;
                packed |= uint64_t(le32(&body[25])) << 32;
                unpacked |= uint64_t(le32(&body[29])) << 32;
                name_at = 33;
            }
            const size_t name_size = le16(&body[19]);
            if (name_at + name_size > body.size()) return out;
            Header f;
            std::string name(reinterpret_cast<const char*>(&body[name_at]), name_size);
            // A Unicode name comes after a zero byte, in RAR's own packing, and is matched by the
            // file's place and size alone. Otherwise the name ends at a zero byte, if it holds one.
            const size_t zero = name.find('\0');
            if (!(flags & 0x0200) || zero == std::string::npos) {
                name.resize(std::min(zero, name.size()));
                std::replace(name.begin(), name.end(), '\\', '/');
                f.name = std::move(name);
            }
            f.size = unpacked;
            f.sum = le32(&body[9]);
            const bool folder = (flags & 0x00E0) == 0x00E0;
            // Split across volumes (0x01, 0x02) or encrypted (0x04): its CRC-32 is not its data's.
            f.check = (flags & 0x0007) == 0 && !folder ? Check::Sum : Check::None;
            out.files.push_back(std::move(f));
            data = packed;
        } else if (flags & 0x8000) {
            uint8_t more[4];
            if (source.read_at(at + 7, more, 4) != 4) return out;
            data = le32(more);
        }
        auto next = after(at, head);
        if (next) next = after(*next, data);
        if (!next) return out;
        at = *next;
    }
}

Headers rar5_files(Source& source) {
    Headers out{Sum::Crc32, {}};
    uint8_t mark[8];
    if (source.read_at(0, mark, 8) != 8 || std::memcmp(mark, "Rar!\x1a\x07\x01\x00", 8) != 0) return out;
    std::vector<uint8_t> head;
    for (uint64_t at = 8;;) {
        // A header: its CRC-32, its size, then that many bytes (type, flags, …), then its data.
        uint8_t start[4 + 3];
        const size_t got = source.read_at(at, start, sizeof start);
        size_t used = 4;
        auto vint_in = [](const uint8_t* p, size_t n, size_t& i) -> std::optional<uint64_t> {
            uint64_t v = 0;
            for (int shift = 0; i < n && shift < 64; shift += 7) {
                const uint8_t b = p[i++];
                v |= uint64_t(b & 0x7F) << shift;
                if (!(b & 0x80)) return v;
            }
            return std::nullopt;
        };
        const auto size = vint_in(start, got, used);
        // The largest header RAR writes is 2 MiB.
        if (!size || *size == 0 || *size > (2u << 20)) return out;
        head.resize(static_cast<size_t>(*size));
        if (source.read_at(at + used, head.data(), head.size()) != head.size()) return out;
        size_t i = 0;
        const auto type = vint_in(head.data(), head.size(), i);
        const auto flags = vint_in(head.data(), head.size(), i);
        if (!type || !flags) return out;
        std::optional<uint64_t> extra = 0, data = 0;
        if (*flags & 0x0001) extra = vint_in(head.data(), head.size(), i);
        if (*flags & 0x0002) data = vint_in(head.data(), head.size(), i);
        if (!extra || !data || *extra > head.size()) return out;
        if (*type == 4 || *type == 5) return out;  // headers encrypted from here, or the end
        if (*type == 2) {
            const auto file_flags = vint_in(head.data(), head.size(), i);
            const auto unpacked = vint_in(head.data(), head.size(), i);
            const auto attributes = vint_in(head.data(), head.size(), i);
            if (!file_flags || !unpacked || !attributes) return out;
            if (*file_flags & 0x0002) i += 4;  // a modification time
            std::optional<uint32_t> crc;
            if (*file_flags & 0x0004) {
                if (i + 4 > head.size()) return out;
                crc = le32(&head[i]);
                i += 4;
            }
            const auto method = vint_in(head.data(), head.size(), i);
            const auto host = vint_in(head.data(), head.size(), i);
            const auto name_size = vint_in(head.data(), head.size(), i);
            if (!method || !host || !name_size || *name_size > head.size() - std::min(i, head.size())) return out;
            Header f;
            f.name.assign(reinterpret_cast<const char*>(&head[i]), static_cast<size_t>(*name_size));
            f.name.resize(std::min(f.name.find('\0'), f.name.size()));
            f.size = *unpacked;
            f.sum = crc.value_or(0);
            // Its extra records: 0x01 encrypts the file.
            bool encrypted = false;
            for (size_t r = head.size() - static_cast<size_t>(*extra); r < head.size();) {
                const size_t record_at = r;
                const auto record_size = vint_in(head.data(), head.size(), r);
                if (!record_size || *record_size == 0 || *record_size > head.size() - r) break;
                const size_t next = r + static_cast<size_t>(*record_size);
                if (const auto record = vint_in(head.data(), head.size(), r); record && *record == 0x01) encrypted = true;
                r = next > record_at ? next : head.size();
            }
            // A file split across volumes (0x0008, 0x0010), or encrypted, has no sum of its data.
            // Without a CRC-32 (a BLAKE2 hash in its place), the reader checks a packed file itself
            // but not a stored one (method 0).
            const bool split = *flags & 0x0018;
            const bool stored = ((*method >> 7) & 7) == 0;
            if (split || encrypted || (*file_flags & 0x0001)) f.check = Check::None;
            else if (crc) f.check = Check::Sum;
            else f.check = stored ? Check::None : Check::Reader;
            out.files.push_back(std::move(f));
        }
        auto next = after(at, used);
        if (next) next = after(*next, head.size());
        if (next) next = after(*next, *data);
        if (!next) return out;
        at = *next;
    }
}

Headers cpio_files(Source& source) {
    Headers out{Sum::Bytes, {}};
    // The longest name read; a longer one ends the headers that can be matched.
    constexpr uint32_t kLongestName = 1u << 20;
    auto pad4 = [](uint64_t n) { return (n + 3) & ~uint64_t{3}; };
    std::string name;
    for (uint64_t at = 0;;) {
        uint8_t h[110];
        if (source.read_at(at, h, sizeof h) != sizeof h || std::memcmp(h, "070702", 6) != 0) return out;
        // Thirteen fields of eight hexadecimal digits: the seventh is the data's size, the twelfth
        // the name's (with its closing zero byte) and the last the data's sum.
        auto digit = [](uint8_t c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        uint32_t field[13];
        for (int i = 0; i < 13; ++i) {
            uint32_t v = 0;
            for (int k = 0; k < 8; ++k) {
                const int d = digit(h[6 + 8 * i + k]);
                if (d < 0) return out;
                v = v << 4 | static_cast<uint32_t>(d);
            }
            field[i] = v;
        }
        const uint32_t size = field[6], name_size = field[11];
        if (name_size == 0 || name_size > kLongestName) return out;
        name.resize(name_size);
        if (source.read_at(at + sizeof h, reinterpret_cast<uint8_t*>(name.data()), name_size) != name_size) return out;
        name.resize(std::min(name.find('\0'), name.size()));
        if (name == "TRAILER!!!") return out;
        out.files.push_back({name, size, field[12], Check::Sum});
        at += pad4(sizeof h + name_size) + pad4(size);
    }
}

GzipSums::GzipSums() : out_(64 * 1024) {
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
        state_ = State::Damaged;
        damage_ = "zlib cannot start";
    }
}

GzipSums::~GzipSums() { inflateEnd(&z_); }

void GzipSums::feed(const uint8_t* data, size_t size) {
    while (size > 0 && wants_more()) {
        if (state_ == State::Member) {
            const size_t piece = std::min<size_t>(size, 1u << 30);
            z_.next_in = const_cast<uint8_t*>(data);
            z_.avail_in = static_cast<uInt>(piece);
            inflate_given();
            const size_t used = piece - z_.avail_in;
            data += used;
            size -= used;
            continue;
        }
        // A member has ended: another one begins with the gzip magic; anything else after it is
        // left to the archive's reader.
        while (size > 0 && magic_size_ < 2) {
            magic_[magic_size_++] = *data++;
            --size;
        }
        if (magic_size_ < 2) return;
        magic_size_ = 0;
        if (magic_[0] != 0x1F || magic_[1] != 0x8B) {
            state_ = State::Done;
            return;
        }
        inflateReset(&z_);
        state_ = State::Member;
        z_.next_in = magic_;
        z_.avail_in = 2;
        inflate_given();
    }
}

// Inflates what `z_` was given until it is used up or the member ends.
void GzipSums::inflate_given() {
    while (z_.avail_in > 0) {
        z_.next_out = out_.data();
        z_.avail_out = static_cast<uInt>(out_.size());
        const int rc = inflate(&z_, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // Its CRC-32 and length checked.
            state_ = State::Between;
            return;
        }
        if (rc != Z_OK) {
            state_ = State::Damaged;
            damage_ = std::string("its gzip stream is damaged: ") + (z_.msg ? z_.msg : "invalid data");
            return;
        }
    }
}

std::optional<std::string> GzipSums::end() const {
    switch (state_) {
        case State::Member: return std::string("its gzip stream ends early");
        case State::Damaged: return damage_;
        case State::Between:
        case State::Done: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kivrel::archive::checks

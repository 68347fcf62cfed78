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

namespace {

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};
constexpr int kLeaves = 8;

uint32_t rotr(uint32_t x, int n) { return x >> n | x << (32 - n); }

}  // namespace

Blake2sp::Node::Node(uint32_t node_offset, uint8_t node_depth, bool last_node) : last_node_(last_node) {
    // The parameter block: a 32-byte digest, no key, fanout 8, depth 2, leaves of any length, the
    // node's offset and depth, and 32-byte inner hashes.
    const uint32_t words[8] = {32u | uint32_t(kLeaves) << 16 | 2u << 24, 0, node_offset,
                               uint32_t(node_depth) << 16 | 32u << 24, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) h_[i] = kIv[i] ^ words[i];
}

void Blake2sp::Node::compress(bool last) {
    uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i) m[i] = le32(block_ + 4 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = h_[i];
        v[i + 8] = kIv[i];
    }
    v[12] ^= static_cast<uint32_t>(count_);
    v[13] ^= static_cast<uint32_t>(count_ >> 32);
    if (last) {
        v[14] = ~v[14];
        if (last_node_) v[15] = ~v[15];
    }
    auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
        v[a] += v[b] + x;
        v[d] = rotr(v[d] ^ v[a], 16);
        v[c] += v[d];
        v[b] = rotr(v[b] ^ v[c], 12);
        v[a] += v[b] + y;
        v[d] = rotr(v[d] ^ v[a], 8);
        v[c] += v[d];
        v[b] = rotr(v[b] ^ v[c], 7);
    };
    for (const auto& s : kSigma) {
        g(0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2sp::Node::update(const uint8_t* data, size_t size) {
    while (size > 0) {
        // A full block is compressed only once more data comes: the last one is compressed apart.
        if (size_ == sizeof block_) {
            count_ += sizeof block_;
            compress(false);
            size_ = 0;
        }
        const size_t take = std::min(size, sizeof block_ - size_);
        std::memcpy(block_ + size_, data, take);
        size_ += take;
        data += take;
        size -= take;
    }
}

std::array<uint8_t, 32> Blake2sp::Node::digest() {
    count_ += size_;
    std::memset(block_ + size_, 0, sizeof block_ - size_);
    compress(true);
    std::array<uint8_t, 32> out;
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<uint8_t>(h_[i] >> (8 * k));
    return out;
}

Blake2sp::Blake2sp() {
    for (int i = 0; i < kLeaves; ++i) leaves_.emplace_back(static_cast<uint32_t>(i), 0, i == kLeaves - 1);
}

void Blake2sp::update(const uint8_t* data, size_t size) {
    while (size > 0) {
        const size_t take = std::min<uint64_t>(size, 64 - count_ % 64);
        leaves_[(count_ / 64) % kLeaves].update(data, take);
        count_ += take;
        data += take;
        size -= take;
    }
}

std::array<uint8_t, 32> Blake2sp::digest() {
    Node root(0, 1, true);
    for (Node& leaf : leaves_) {
        const auto h = leaf.digest();
        root.update(h.data(), h.size());
    }
    return root.digest();
}

size_t FileSource::take(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        const auto from = after(from_, at() + got);
        if (!from || *from > uint64_t(std::numeric_limits<off_t>::max())) break;
        ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(*from));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

namespace {

// Passes on to the block that begins `size` bytes after `at`, then `data` bytes more.
bool skip_block(Source& source, uint64_t at, uint64_t size, uint64_t data) {
    auto next = after(at, size);
    if (next) next = after(*next, data);
    return next && source.skip_to(*next);
}

}  // namespace

Headers rar_files(Source& source) {
    Headers out{Sum::Crc32, {}};
    uint8_t mark[7];
    if (source.read(mark, 7) != 7 || std::memcmp(mark, "Rar!\x1a\x07\x00", 7) != 0) return out;
    std::vector<uint8_t> body;
    for (;;) {
        // A block: its CRC, type, flags and size (counting these 7 bytes), the rest of its header,
        // then its data.
        const uint64_t at = source.at();
        uint8_t h[7];
        if (source.read(h, 7) != 7) return out;
        const uint8_t type = h[2];
        const uint16_t flags = le16(h + 3), head = le16(h + 5);
        if (head < 7) return out;
        uint64_t data = 0;
        if (type == 0x73 && (flags & 0x0080)) return out;  // the headers are encrypted
        if (type == 0x7B) return out;                        // the end of the archive
        if (type == 0x74) {
            body.resize(head - 7u);
            if (body.size() < 25 || source.read(body.data(), body.size()) != body.size()) return out;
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
            // Encrypted (0x04), or split across volumes (0x01, 0x02): its CRC-32 is not its data's.
            if (flags & 0x0004) f.check = Check::Encrypted;
            else f.check = (flags & 0x0003) == 0 && !folder ? Check::Sum : Check::None;
            out.files.push_back(std::move(f));
            data = packed;
        } else if (flags & 0x8000) {
            // The size of its data follows, within the header.
            uint8_t more[4];
            if (head < 7 + sizeof more || source.read(more, sizeof more) != sizeof more) return out;
            data = le32(more);
        }
        if (!skip_block(source, at, head, data)) return out;
    }
}

namespace {

// A RAR 5 number: 7 bits a byte, the lowest first, each byte but the last with its top bit set.
std::optional<uint64_t> vint_in(const uint8_t* p, size_t n, size_t& i) {
    uint64_t v = 0;
    for (int shift = 0; i < n && shift < 64; shift += 7) {
        const uint8_t b = p[i++];
        v |= uint64_t(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    return std::nullopt;
}

}  // namespace

Headers rar5_files(Source& source) {
    Headers out{Sum::Crc32, {}};
    uint8_t mark[8];
    if (source.read(mark, 8) != 8 || std::memcmp(mark, "Rar!\x1a\x07\x01\x00", 8) != 0) return out;
    std::vector<uint8_t> head;
    for (;;) {
        // A header: its CRC-32, its size, then that many bytes (type, flags, …), then its data.
        const uint64_t at = source.at();
        uint8_t start[4 + 4];
        if (source.read(start, 4) != 4) return out;
        // The size, read a byte at a time so that nothing of the header is read before it.
        size_t used = 4;
        while (used < sizeof start && source.read(&start[used], 1) == 1 && (start[used++] & 0x80)) {}
        size_t i = 4;
        const auto size = vint_in(start, used, i);
        // The largest header RAR writes is 2 MiB.
        if (!size || *size == 0 || *size > (2u << 20)) return out;
        head.resize(static_cast<size_t>(*size));
        if (source.read(head.data(), head.size()) != head.size()) return out;
        i = 0;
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
            // Its extra records: 0x01 encrypts the file, 0x02 holds a hash of its data (type 0:
            // BLAKE2sp).
            bool encrypted = false, hashed = false;
            for (size_t r = head.size() - static_cast<size_t>(*extra); r < head.size();) {
                const size_t record_at = r;
                const auto record_size = vint_in(head.data(), head.size(), r);
                if (!record_size || *record_size == 0 || *record_size > head.size() - r) break;
                const size_t next = r + static_cast<size_t>(*record_size);
                const auto record = vint_in(head.data(), head.size(), r);
                if (record && *record == 0x01) encrypted = true;
                if (record && *record == 0x02 && r < next)
                    if (const auto kind = vint_in(head.data(), next, r); kind && *kind == 0 && next - r >= f.hash.size()) {
                        std::memcpy(f.hash.data(), &head[r], f.hash.size());
                        hashed = true;
                    }
                r = next > record_at ? next : head.size();
            }
            // An encrypted file's sums are those of its encrypted data; a file split across volumes
            // (0x0008, 0x0010) has no sum of its data. The reader checks a packed file's hash
            // itself, but not a stored one's (method 0).
            const bool split = *flags & 0x0018;
            const bool stored = ((*method >> 7) & 7) == 0;
            if (encrypted) f.check = Check::Encrypted;
            else if (split || (*file_flags & 0x0001)) f.check = Check::None;
            else if (crc) f.check = Check::Sum;
            else if (stored) f.check = hashed ? Check::Hash : Check::None;
            else f.check = Check::Reader;
            out.files.push_back(std::move(f));
        }
        if (!skip_block(source, at, used + head.size(), *data)) return out;
    }
}

Headers cpio_files(Source& source) {
    Headers out{Sum::Bytes, {}};
    // The longest name read; a longer one ends the headers that can be matched.
    constexpr uint32_t kLongestName = 1u << 20;
    auto pad4 = [](uint64_t n) { return (n + 3) & ~uint64_t{3}; };
    std::string name;
    for (;;) {
        const uint64_t at = source.at();
        uint8_t h[110];
        if (source.read(h, sizeof h) != sizeof h || std::memcmp(h, "070702", 6) != 0) return out;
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
        if (source.read(reinterpret_cast<uint8_t*>(name.data()), name_size) != name_size) return out;
        name.resize(std::min(name.find('\0'), name.size()));
        if (name == "TRAILER!!!") return out;
        out.files.push_back({name, size, field[12], Check::Sum});
        if (!skip_block(source, at, pad4(sizeof h + name_size), pad4(size))) return out;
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

#pragma once
// Temporary home and temporary folder per test, and small archives built in memory.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../common/temp_dir.hpp"

namespace import_test {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline uint32_t crc(const Bytes& b) { return uint32_t(crc32(crc32(0, Z_NULL, 0), b.data(), uInt(b.size()))); }

inline Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A game-sized pattern that differs by seed.
inline Bytes rom(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + seed);
    return b;
}

// The test's own folder; the home (KIVREL_HOME) and the temporary folder (TMPDIR) lie inside it
// for the test, and both are set back at its end.
class Sandbox : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("import-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "in");
        home_env.emplace("KIVREL_HOME", (dir / "home").string());
        tmp_env.emplace("TMPDIR", (dir / "tmp").string());
    }
    void TearDown() override {
        tmp_env.reset();
        home_env.reset();
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }

    fs::path put(const fs::path& rel, const Bytes& b) {
        fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
        return p;
    }
    fs::path games() const { return dir / "home/Library/Application Support/kivrel/Games"; }
    fs::path hacks() const { return dir / "home/Library/Application Support/kivrel/Hacks"; }
    fs::path patches() const { return dir / "tmp/kivrel-patches"; }

    fs::path dir;
    std::optional<kivrel_test::ScopedEnv> home_env, tmp_env;
};

// Watches the unpacks' work folders in a temporary folder from a thread of its own, keeping the
// most bytes they held at once, together with every file below the folders `also` (where a ZIP
// writes its games).
class WorkWatch {
public:
    explicit WorkWatch(fs::path tmp, std::vector<fs::path> also = {})
        : tmp_(std::move(tmp)), also_(std::move(also)), thread_([this] { run(); }) {}
    ~WorkWatch() { peak(); }
    WorkWatch(const WorkWatch&) = delete;
    // Stops watching; the peak.
    uint64_t peak() {
        if (thread_.joinable()) {
            done_ = true;
            thread_.join();
        }
        return peak_;
    }

private:
    void run() {
        while (!done_) {
            uint64_t sum = 0;
            std::error_code ec;
            for (auto it = fs::directory_iterator(tmp_, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
                if (it->path().filename().string().rfind("kivrel-unpack-", 0) == 0) sum += bytes(it->path());
            for (const fs::path& folder : also_) sum += bytes(folder);
            peak_ = std::max(peak_, sum);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    static uint64_t bytes(const fs::path& dir) {
        uint64_t n = 0;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code e;
            if (it->is_regular_file(e)) {
                auto size = it->file_size(e);
                if (!e) n += size;
            }
        }
        return n;
    }
    fs::path tmp_;
    std::vector<fs::path> also_;
    std::atomic<bool> done_{false};
    uint64_t peak_ = 0;
    std::thread thread_;
};

// An archive written by bsdtar in `format` (with its options) of the given files, made in a
// scratch folder `src` that is removed afterwards; each size is a file of zeros without data
// (sparse), each set of bytes is written.
struct Packed {
    std::string name;
    std::variant<Bytes, uint64_t> data;
};
inline fs::path pack(const fs::path& out, const std::string& format, const std::vector<Packed>& files) {
    fs::path src = out.parent_path() / (out.filename().string() + ".src");
    fs::remove_all(src);
    for (const Packed& f : files) {
        fs::path p = src / f.name;
        fs::create_directories(p.parent_path());
        std::ofstream o(p, std::ios::binary);
        if (const Bytes* b = std::get_if<Bytes>(&f.data))
            o.write(reinterpret_cast<const char*>(b->data()), std::streamsize(b->size()));
        o.close();
        if (const uint64_t* size = std::get_if<uint64_t>(&f.data)) fs::resize_file(p, *size);
    }
    std::string cmd = "cd '" + src.string() + "' && bsdtar -cf '" + out.string() + "' --format " + format + " .";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    fs::remove_all(src);
    return out;
}

// One member of a ZIP built by `zip`.
struct Member {
    std::string name;
    Bytes data;
    bool deflate = false;
    uint16_t method_override = 0xFFFF;  // written as the method instead
    bool encrypted = false;
    uint32_t unix_mode = 0;             // external attributes' upper half (made by Unix when set)
    int64_t declared = -1;              // declared uncompressed size instead of the real one
    bool bad_crc = false;
};

inline void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

inline Bytes raw_deflate(const Bytes& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&z, uLong(in.size())) + 16);
    z.next_in = const_cast<Bytes::value_type*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline void put64(Bytes& b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}

// A ZIP of the members; with `zip64` every size and offset is in ZIP64 records.
inline Bytes zip(const std::vector<Member>& members, bool zip64 = false) {
    Bytes out, cd;
    for (const Member& m : members) {
        Bytes body = m.deflate ? raw_deflate(m.data) : m.data;
        uint16_t method = m.method_override != 0xFFFF ? m.method_override : (m.deflate ? 8 : 0);
        uint32_t c = crc(m.data) ^ (m.bad_crc ? 1u : 0u);
        uint32_t size = m.declared >= 0 ? uint32_t(m.declared) : uint32_t(m.data.size());
        uint32_t offset = uint32_t(out.size());
        uint16_t flags = m.encrypted ? 1 : 0;
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, flags);
        put16(out, method);
        put32(out, 0);
        put32(out, c);
        put32(out, uint32_t(body.size()));
        put32(out, size);
        put16(out, uint16_t(m.name.size()));
        put16(out, 0);
        out.insert(out.end(), m.name.begin(), m.name.end());
        out.insert(out.end(), body.begin(), body.end());
        put32(cd, 0x02014b50);
        put16(cd, m.unix_mode ? (3 << 8 | 20) : 20);
        put16(cd, 20);
        put16(cd, flags);
        put16(cd, method);
        put32(cd, 0);
        put32(cd, c);
        put32(cd, zip64 ? 0xFFFFFFFF : uint32_t(body.size()));
        put32(cd, zip64 ? 0xFFFFFFFF : size);
        put16(cd, uint16_t(m.name.size()));
        put16(cd, zip64 ? 28 : 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, m.unix_mode << 16);
        put32(cd, zip64 ? 0xFFFFFFFF : offset);
        cd.insert(cd.end(), m.name.begin(), m.name.end());
        if (zip64) {
            put16(cd, 1);
            put16(cd, 24);
            put64(cd, size);
            put64(cd, body.size());
            put64(cd, offset);
        }
    }
    uint32_t cd_at = uint32_t(out.size());
    out.insert(out.end(), cd.begin(), cd.end());
    if (zip64) {
        uint64_t record_at = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, members.size());
        put64(out, members.size());
        put64(out, cd.size());
        put64(out, cd_at);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_at);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFF : uint16_t(members.size()));
    put16(out, zip64 ? 0xFFFF : uint16_t(members.size()));
    put32(out, zip64 ? 0xFFFFFFFF : uint32_t(cd.size()));
    put32(out, zip64 ? 0xFFFFFFFF : cd_at);
    put16(out, 0);
    return out;
}

// One member of a RAR (version 4) built by `rar`: stored, with Unix attributes; a symbolic link
// (mode 0120777) holds its target as its data.
struct RarMember {
    std::string name;
    Bytes data;
    uint32_t mode = 0100644;
    bool blake2 = false;     // RAR 5: a BLAKE2sp hash of the data in place of its CRC-32
    bool encrypted = false;  // marked encrypted (its data left as it is)
};

// BLAKE2sp of the bytes, as Python's hashlib makes it from BLAKE2s tree nodes: eight leaves taking
// the 64-byte blocks in turn, and a root over their hashes.
inline Bytes blake2sp(const Bytes& data) {
    char path[] = "/tmp/kivrel-blake2sp-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    const std::string cmd = std::string("python3 -c '\n"
        "import hashlib, sys\n"
        "d = open(sys.argv[1], \"rb\").read()\n"
        "node = lambda i, depth, last: hashlib.blake2s(fanout=8, depth=2, node_offset=i, node_depth=depth, inner_size=32, last_node=last)\n"
        "leaves = [node(i, 0, i == 7) for i in range(8)]\n"
        "for k in range(0, len(d), 64): leaves[k // 64 % 8].update(d[k:k + 64])\n"
        "root = node(0, 1, True)\n"
        "for leaf in leaves: root.update(leaf.digest())\n"
        "sys.stdout.buffer.write(root.digest())\n"
        "' ") + path;
    Bytes out(32);
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_TRUE(p);
    if (p) {
        EXPECT_EQ(fread(out.data(), 1, out.size(), p), out.size()) << cmd;
        EXPECT_EQ(pclose(p), 0) << cmd;
    }
    unlink(path);
    return out;
}

// `main_flags` go into the archive's header (0x0001: one volume of several).
inline Bytes rar(const std::vector<RarMember>& members, uint16_t main_flags = 0) {
    auto block = [](Bytes& out, uint8_t type, uint16_t flags, const Bytes& body) {
        Bytes rest{type};
        put16(rest, flags);
        put16(rest, uint32_t(7 + body.size()));
        rest.insert(rest.end(), body.begin(), body.end());
        put16(out, crc(rest) & 0xFFFF);
        out.insert(out.end(), rest.begin(), rest.end());
    };
    Bytes out = bytes_of("Rar!\x1a\x07");
    out.push_back(0);
    block(out, 0x73, main_flags, Bytes(6, 0));
    for (const RarMember& m : members) {
        Bytes body;
        put32(body, uint32_t(m.data.size()));  // packed
        put32(body, uint32_t(m.data.size()));  // unpacked
        body.push_back(3);                     // made on Unix
        put32(body, crc(m.data));
        put32(body, 0x5A210000);               // 2025-01-01 as a DOS time
        body.push_back(20);                    // version needed
        body.push_back(0x30);                  // stored
        put16(body, uint32_t(m.name.size()));
        put32(body, m.mode);
        body.insert(body.end(), m.name.begin(), m.name.end());
        // The data follows the header; 0x04: it is encrypted.
        block(out, 0x74, uint16_t(0x8000 | (m.encrypted ? 0x04 : 0)), body);
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    block(out, 0x7B, 0x4000, {});
    return out;
}

// A RAR 5 archive of the members, stored, with Unix attributes and each file's CRC-32 or BLAKE2sp hash.
inline Bytes rar5(const std::vector<RarMember>& members) {
    auto vint = [](Bytes& out, uint64_t v) {
        for (; v >= 0x80; v >>= 7) out.push_back(uint8_t(v | 0x80));
        out.push_back(uint8_t(v));
    };
    auto block = [&](Bytes& out, const Bytes& body) {
        Bytes sized;
        vint(sized, body.size());
        sized.insert(sized.end(), body.begin(), body.end());
        put32(out, crc(sized));
        out.insert(out.end(), sized.begin(), sized.end());
    };
    Bytes out = bytes_of("Rar!\x1a\x07\x01");
    out.push_back(0);
    block(out, {1, 0, 0});  // the archive's header: type, flags, archive flags
    for (const RarMember& m : members) {
        // Extra records, each its size, its type and its fields. Its hash: the hash's type, the
        // hash. Its encryption: the version, flags, the key's rounds as a power of 2, salt and IV.
        Bytes extra;
        if (m.blake2) {
            extra = {34, 0x02, 0x00};
            const Bytes h = blake2sp(m.data);
            extra.insert(extra.end(), h.begin(), h.end());
        }
        if (m.encrypted) {
            const Bytes record{36, 0x01, 0x00, 0x00, 15};
            extra.insert(extra.end(), record.begin(), record.end());
            extra.resize(extra.size() + 32, 0x5A);
        }
        // A file, whether it has extra records, its data following.
        Bytes body{2, uint8_t(extra.empty() ? 0x02 : 0x03)};
        if (!extra.empty()) vint(body, extra.size());
        vint(body, m.data.size());
        body.push_back(m.blake2 ? 0x00 : 0x04);  // its CRC-32 follows, or none
        vint(body, m.data.size());
        vint(body, m.mode);
        if (!m.blake2) put32(body, crc(m.data));
        body.push_back(0);  // stored
        body.push_back(1);  // made on Unix
        vint(body, m.name.size());
        body.insert(body.end(), m.name.begin(), m.name.end());
        body.insert(body.end(), extra.begin(), extra.end());
        block(out, body);
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    block(out, {5, 0, 0});  // the end
    return out;
}

// An IPS patch writing `data` at `offset`.
inline Bytes ips(uint32_t offset, const Bytes& data) {
    Bytes p = bytes_of("PATCH");
    p.push_back(uint8_t(offset >> 16));
    p.push_back(uint8_t(offset >> 8));
    p.push_back(uint8_t(offset));
    p.push_back(uint8_t(data.size() >> 8));
    p.push_back(uint8_t(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    for (char c : std::string("EOF")) p.push_back(uint8_t(c));
    return p;
}

inline void bps_number(Bytes& b, uint64_t v) {
    for (;;) {
        uint8_t x = v & 0x7F;
        v >>= 7;
        if (v == 0) {
            b.push_back(0x80 | x);
            return;
        }
        b.push_back(x);
        --v;
    }
}

// A BPS patch that turns `source` into `target` (the target read whole from the patch).
inline Bytes bps(const Bytes& source, const Bytes& target) {
    Bytes p = bytes_of("BPS1");
    bps_number(p, source.size());
    bps_number(p, target.size());
    bps_number(p, 0);
    bps_number(p, ((target.size() - 1) << 2) | 1);
    p.insert(p.end(), target.begin(), target.end());
    put32(p, crc(source));
    put32(p, crc(target));
    put32(p, crc(p));
    return p;
}

// One entry of a tar built by `tar`: a file holding `data`, or by its type a hard link ('1') or a
// symbolic link ('2') to `link`, a folder ('5'). A hard link carries `data` when it has any; with
// `pax` (or a name too long for the header) a pax record of the name comes first, which makes that
// data count, with the `records` ("key=value") after it.
struct TarMember {
    std::string name;
    Bytes data;
    char type = '0';
    std::string link;
    std::string owner = "player";
    bool pax = false;
    std::vector<std::string> records;
};

inline Bytes tar(const std::vector<TarMember>& members) {
    auto octal = [](uint8_t* field, size_t size, uint64_t v) {
        for (size_t i = size - 1; i-- > 0; v >>= 3) field[i] = uint8_t('0' + (v & 7));
    };
    auto text = [](uint8_t* field, size_t size, const std::string& s) { std::memcpy(field, s.data(), std::min(size, s.size())); };
    auto append = [&](Bytes& out, const std::string& name, char type, const std::string& link, const std::string& owner,
                      const Bytes& data) {
        uint8_t h[512] = {};
        text(h, 100, name);
        octal(h + 100, 8, 0644);
        octal(h + 108, 8, 1000);
        octal(h + 116, 8, 1000);
        octal(h + 124, 12, data.size());
        octal(h + 136, 12, 1735689600);
        std::memset(h + 148, ' ', 8);
        h[156] = uint8_t(type);
        text(h + 157, 100, link);
        std::memcpy(h + 257, "ustar\0" "00", 8);
        text(h + 265, 32, owner);
        text(h + 297, 32, owner);
        uint32_t sum = 0;
        for (uint8_t b : h) sum += b;
        octal(h + 148, 7, sum);
        h[154] = 0;
        out.insert(out.end(), h, h + 512);
        out.insert(out.end(), data.begin(), data.end());
        out.resize((out.size() + 511) / 512 * 512, 0);
    };
    Bytes out;
    for (const TarMember& m : members) {
        std::vector<std::string> records = m.records;
        if (m.pax || m.name.size() > 99) records.insert(records.begin(), "path=" + m.name);
        if (!records.empty()) {
            // "<length> <key>=<value>\n", the length counting its own digits
            std::string text;
            for (const std::string& r : records) {
                const std::string body = " " + r + "\n";
                size_t length = body.size() + 1;
                while (std::to_string(length).size() + body.size() != length) ++length;
                text += std::to_string(length) + body;
            }
            append(out, "PaxHeaders/" + m.name.substr(0, 60), 'x', "", m.owner, Bytes(text.begin(), text.end()));
        }
        append(out, m.name, m.type, m.link, m.owner, m.data);
    }
    out.resize(out.size() + 1024, 0);
    return out;
}

}  // namespace import_test

// Costs of opening a game from an archive whose headers are large within every limit: a game and
// 99,999 empty games whose names lie 60 folders deep (about 63 MB of names), as a tar.gz read by
// libarchive and as a ZIP read by our own reader; bsdtar's listing of the same files alongside.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.hpp"
#include "kivrel_test/temp_dir.hpp"

// Passed to `posix_spawnp` so the child inherits this environment, including the `TMPDIR` that
// `Deep` sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace archive = kivrel::archive;

// Finds the program on PATH and optionally sends its stdout to `out`, created or truncated with
// mode 0600. It returns the raw `waitpid` status, or -1 if the spawn failed, so 0 means a clean
// exit with code 0.
int run(std::vector<std::string> args, const char* out = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

// Little-endian: 0x1234 appends 0x34, then 0x12. `put32` and `put64` are built from it, low half
// first.
void put16(std::string& b, uint32_t v) {
    b += char(v & 0xFF);
    b += char(v >> 8 & 0xFF);
}
void put32(std::string& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void put64(std::string& b, uint64_t v) {
    put32(b, uint32_t(v));
    put32(b, uint32_t(v >> 32));
}

// A pax tar member, its name in a pax record when the header cannot hold it.
void tar_member(std::string& out, const std::string& name, const std::string& data) {
    // Fills a 512-byte ustar header. While the checksum is summed, its field holds eight spaces;
    // then "%06o" writes six octal digits and a NUL and leaves the eighth byte a space. The fixed
    // mtime keeps the archive's bytes the same between runs.
    auto header = [&](const std::string& field, char type, size_t size) {
        char h[512] = {};
        field.copy(h, 99);
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 124, 12, "%011zo", size);
        std::snprintf(h + 136, 12, "%011o", 1735689600);
        std::memset(h + 148, ' ', 8);
        h[156] = type;
        std::memcpy(h + 257, "ustar\0" "00", 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
    };
    // Pads to a multiple of 512: 30 bytes get 482 zeros, and 512 bytes get none.
    auto body = [&](const std::string& bytes) {
        out += bytes;
        out.append((512 - bytes.size() % 512) % 512, '\0');
    };
    // A pax record's length counts its own digits, so the loop searches for a fixed point. For a
    // 98-byte tail, 99 gives 2+98=100, 100 gives 3+98=101, and 101 gives 3+98=101, which is
    // stored.
    if (name.size() > 99) {
        const std::string tail = " path=" + name + "\n";
        size_t length = tail.size() + 1;
        while (std::to_string(length).size() + tail.size() != length) ++length;
        const std::string record = std::to_string(length) + tail;
        header("PaxHeaders/x", 'x', record.size());
        body(record);
    }
    // The ustar name field keeps only the first 99 bytes. For long names, the pax record before it
    // carries the whole path.
    header(name, '0', data.size());
    body(data);
}

// A stored ZIP member and its central directory record.
void zip_member(std::string& out, std::string& directory, uint32_t at, const std::string& name, const std::string& data) {
    // zlib's CRC-32 over the stored bytes. The data is kept uncompressed, so both size fields are
    // its length.
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
    // The local header: version needed 20, then flags, method 0 (stored), time and date, all zero.
    put32(out, 0x04034b50);
    for (uint32_t v : {20u, 0u, 0u, 0u, 0u}) put16(out, v);
    put32(out, crc);
    put32(out, uint32_t(data.size()));
    put32(out, uint32_t(data.size()));
    put16(out, uint32_t(name.size()));
    put16(out, 0);
    out += name;
    out += data;
    // The central record: versions 20 and 20, and it ends with the member's offset `at` so the
    // reader can find the local header.
    put32(directory, 0x02014b50);
    for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) put16(directory, v);
    put32(directory, crc);
    put32(directory, uint32_t(data.size()));
    put32(directory, uint32_t(data.size()));
    put16(directory, uint32_t(name.size()));
    for (uint32_t v : {0u, 0u, 0u, 0u}) put16(directory, v);
    put32(directory, 0);
    put32(directory, at);
    directory += name;
}

// The archives, written once: the game first, then the empty games.
class Deep {
public:
    // `dir_` is declared before `tmp_env_`, so the directory exists by the time `TMPDIR` is
    // pointed inside it.
    Deep() : tmp_env_("TMPDIR", (dir_ / "tmp").string()) {
        fs::create_directories(dir_ / "tmp");
        std::string folders;
        // Sixty 10-byte folder names make a 600-byte prefix. With "empty-1xxxxx.gb", each empty
        // game's name is 615 bytes.
        for (int i = 0; i < 60; ++i) folders += "folder" + std::to_string(100 + i) + "/";
        const std::string game(32 << 10, 'g');
        auto name = [&](int i) { return i == 0 ? "Game.gb" : folders + "empty-" + std::to_string(100'000 + i) + ".gb"; };
        constexpr int kEntries = 100'000;

        gzFile tar = gzopen((dir_ / "deep.tar.gz").c_str(), "wb6");
        std::string block;
        for (int i = 0; i < kEntries; ++i) {
            tar_member(block, name(i), i == 0 ? game : "");
            // Written to the gzip stream in blocks of about 1 MiB. The last block is padded to a
            // multiple of 10240 bytes.
            if (block.size() > (1 << 20) || i + 1 == kEntries) {
                if (i + 1 == kEntries) block.append(10240 - block.size() % 10240, '\0');
                gzwrite(tar, block.data(), unsigned(block.size()));
                block.clear();
            }
        }
        gzclose(tar);

        // The central directory goes to a file of its own, then after the members.
        std::ofstream zip(dir_ / "deep.zip", std::ios::binary), records(dir_ / "directory", std::ios::binary);
        uint64_t at = 0, directory_size = 0;
        for (int i = 0; i < kEntries; ++i) {
            std::string member, record;
            zip_member(member, record, uint32_t(at), name(i), i == 0 ? game : "");
            zip << member;
            records << record;
            at += member.size();
            directory_size += record.size();
        }
        records.close();
        zip << std::ifstream(dir_ / "directory", std::ios::binary).rdbuf();
        std::string end;
        // A ZIP64 end record: 44 bytes follow its size field, versions 45, disks 0, then entry
        // counts, directory size and directory offset. The count of 100,000 does not fit the
        // classic 16-bit field.
        put32(end, 0x06064b50);
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, kEntries);
        put64(end, kEntries);
        put64(end, directory_size);
        put64(end, at);
        // The ZIP64 locator: the ZIP64 record starts at `at + directory_size`, right after the
        // directory, on a total of 1 disk.
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, at + directory_size);
        put32(end, 1);
        // The classic end record holds 0xFFFF counts and a 0xFFFFFFFF offset, which send readers
        // to the ZIP64 record. The directory size still fits in 32 bits.
        put32(end, 0x06054b50);
        for (uint32_t v : {0u, 0u, 0xFFFFu, 0xFFFFu}) put16(end, v);
        put32(end, uint32_t(directory_size));
        put32(end, 0xFFFFFFFF);
        put16(end, 0);
        zip << end;
    }
    fs::path operator/(const char* name) const { return dir_ / name; }

private:
    kivrel_test::TempDir dir_;
    kivrel_test::ScopedEnv tmp_env_;
};

// Built on first use and shared by every benchmark, so the archives are written once per process.
const Deep& deep() {
    static const Deep made;
    return made;
}

// Unpacks only the first game and expects exactly one. The games folder is removed after each
// iteration so every run starts from an empty folder.
void BM_OpenDeep(benchmark::State& state, const char* name) {
    const fs::path file = deep() / name, games = deep() / "Games", patches = deep() / "patches";
    for (auto _ : state) {
        archive::Progress progress;
        auto got = archive::unpack_any(file, games, patches, progress, {.first_only = true});
        if (!got || got->size() != 1) state.SkipWithError(got ? "not one game" : got.error().message().c_str());
        std::error_code ec;
        fs::remove_all(games, ec);
    }
}
BENCHMARK_CAPTURE(BM_OpenDeep, tar_gz, "deep.tar.gz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenDeep, zip, "deep.zip")->Unit(benchmark::kMillisecond);

// The yardstick: bsdtar listing the same archive.
void BM_BsdtarListsDeep(benchmark::State& state, const char* name) {
    // Lists the whole archive, with the listing itself discarded into /dev/null.
    const std::string file = (deep() / name).string();
    for (auto _ : state)
        if (run({"bsdtar", "-tf", file}, "/dev/null") != 0) state.SkipWithError("bsdtar failed");
}
BENCHMARK_CAPTURE(BM_BsdtarListsDeep, tar_gz, "deep.tar.gz")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BsdtarListsDeep, zip, "deep.zip")->Unit(benchmark::kMillisecond);

}  // namespace

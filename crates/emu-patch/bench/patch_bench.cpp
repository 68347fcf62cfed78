// Applying 32 MiB patches of each heavy kind.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

#include "emu_patch/patch.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
// 32 << 20 = 33,554,432 bytes, the same window size passed to xdelta3 with -B.
constexpr size_t kSize = 32u << 20;
// 0x20000000 is 512 MiB, far above the 32 MiB target, so the limit never stops a benchmark run.
constexpr uint64_t kLimit = 0x20000000;

Bytes source_rom() {
    // A fixed seed makes every run build and patch the same bytes.
    std::mt19937 rng(1);
    Bytes b(kSize);
    for (size_t i = 0; i < b.size(); i += 4) {
        uint32_t r = rng();
        // Half random, half structured, like code and tables in a game image.
        uint32_t v = (i & 0x1000) ? r : uint32_t(i >> 8);
        std::memcpy(&b[i], &v, 4);
    }
    return b;
}

// The target: the source with scattered edits, a shifted region and appended copies.
Bytes target_rom(const Bytes& s) {
    Bytes t = s;
    std::mt19937 rng(2);
    for (int i = 0; i < 20000; ++i) {
        // Keeps each 16-byte edit inside the buffer: `at` is at most size - 65.
        size_t at = rng() % (t.size() - 64);
        for (size_t k = 0; k < 16; ++k) t[at + k] = uint8_t(rng());
    }
    // Moves the 4 MiB starting at 1 MiB + 333 down to 1 MiB, so in that range target[x] equals
    // source[x + 333], which make_bps looks for.
    std::memmove(&t[1 << 20], &t[(1 << 20) + 333], 4 << 20);
    return t;
}

// Seven bits per byte, low bits first, with bit 7 marking the last byte; 1 is subtracted after
// each continuation byte. Example: 200 gives x = 0x48, v = 1, so 0x48 is pushed and v becomes 0;
// then 0x80 ends the number.
void beat(Bytes& b, uint64_t v) {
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

void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A BPS patch of source reads and target reads, with a source copy for the shifted region.
Bytes make_bps(const Bytes& s, const Bytes& t) {
    // Header: magic, source size, target size, then a zero metadata length.
    Bytes b = {'B', 'P', 'S', '1'};
    beat(b, s.size());
    beat(b, t.size());
    beat(b, 0);
    size_t i = 0;
    uint64_t source_offset = 0;
    while (i < t.size()) {
        size_t j = i;
        while (j < t.size() && t[j] == s[j]) ++j;
        if (j > i) {
            // Length minus one, shifted over the action in the low two bits: 0 reads the source at
            // the same position, 1 takes literal bytes, 2 copies from a relative source offset.
            beat(b, ((j - i - 1) << 2) | 0);
            i = j;
            continue;
        }
        // Look for the bytes 333 further on in the source (the shifted region).
        if (i + 333 < s.size() && t[i] == s[i + 333] && i + 64 < t.size() &&
            std::memcmp(&t[i], &s[i + 333], 64) == 0) {
            size_t k = i;
            while (k < t.size() && k + 333 < s.size() && t[k] == s[k + 333]) ++k;
            beat(b, ((k - i - 1) << 2) | 2);
            int64_t d = int64_t(i + 333) - int64_t(source_offset);
            // The distance from where the previous source copy ended, as magnitude shifted left
            // with the sign in bit 0.
            beat(b, (uint64_t(d < 0 ? -d : d) << 1) | (d < 0 ? 1 : 0));
            source_offset = k + 333;
            i = k;
            continue;
        }
        while (j < t.size() && t[j] != s[j]) ++j;
        beat(b, ((j - i - 1) << 2) | 1);
        b.insert(b.end(), t.begin() + i, t.begin() + j);
        i = j;
    }
    put32(b, emu_patch::crc32(s));
    put32(b, emu_patch::crc32(t));
    // This CRC covers every patch byte written so far, including the two CRCs just appended.
    put32(b, emu_patch::crc32(b));
    return b;
}

struct Fixture {
    Bytes source = source_rom();
    Bytes target = target_rom(source);
    Bytes bps = make_bps(source, target);
    Bytes vcdiff_none, vcdiff_lzma;

    Fixture() {
        // If no folder can be made, both VCDIFF buffers stay empty and run() skips those
        // benchmarks.
        char templ[] = "/tmp/kivrel-bench-XXXXXX";
        if (!mkdtemp(templ)) return;
        std::filesystem::path dir = templ;
        auto write = [&](const char* name, const Bytes& b) {
            std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        };
        auto read = [&](const char* name) {
            std::ifstream in(dir / name, std::ios::binary);
            return Bytes(std::istreambuf_iterator<char>(in), {});
        };
        write("s", source);
        write("t", target);
        auto encode = [&](const std::string& options, const char* out) {
            std::string command = "xdelta3 -e -f -B 33554432 " + options + " -s " + (dir / "s").string() + " " +
                                  (dir / "t").string() + " " + (dir / out).string() + " 2>/dev/null";
            // Any nonzero exit, such as xdelta3 not being installed, yields an empty buffer.
            return std::system(command.c_str()) == 0 ? read(out) : Bytes{};
        };
        vcdiff_none = encode("-S none", "n");
        vcdiff_lzma = encode("-S lzma", "l");
        std::filesystem::remove_all(dir);
    }
};

Fixture& fixture() {
    // Built once, on first use, so the inputs are generated and xdelta3 runs only once for all
    // benchmarks.
    static Fixture f;
    return f;
}

void run(benchmark::State& state, const Bytes& patch) {
    const auto& f = fixture();
    if (patch.empty()) {
        state.SkipWithError("patch not available (is xdelta3 installed?)");
        return;
    }
    for (auto _ : state) {
        auto r = emu_patch::apply(patch, f.source, kLimit);
        // A failed result or one of the wrong size ends the benchmark with an error instead of
        // timing a broken apply.
        if (!r || r->size() != f.target.size()) {
            state.SkipWithError("patch did not apply");
            return;
        }
        benchmark::DoNotOptimize(r->data());
    }
    // Throughput counts the target bytes produced per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.target.size()));
}

void BM_Bps32MiB(benchmark::State& state) { run(state, fixture().bps); }
void BM_Vcdiff32MiB(benchmark::State& state) { run(state, fixture().vcdiff_none); }
void BM_VcdiffLzma32MiB(benchmark::State& state) { run(state, fixture().vcdiff_lzma); }

}  // namespace

BENCHMARK(BM_Bps32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Vcdiff32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VcdiffLzma32MiB)->Unit(benchmark::kMillisecond);

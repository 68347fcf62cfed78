/*
 * Tests the VCDIFF decoder behind emu_patch::apply in two ways: with patches built byte by byte,
 * and with patches made by the xdelta3 tool. For the hand-built patches, helpers assemble a file
 * header and Win records, each serialized by append_to. A table of cases then compares apply's
 * output or PatchError with what each case expects. The size-limit test checks that declared
 * window sizes are summed and refused before any window decodes. The xdelta3 tests encode an
 * edited random buffer under several option sets through Oracle, then check the decoded bytes,
 * detection of a wrong source, the limit and truncated patches.
 */
#include <gtest/gtest.h>

#include <zlib.h>

#include "emu_patch/patch.hpp"
#include "emu_patch/vcdiff.hpp"
#include "helpers.hpp"
#include "kivrel_test/tools.hpp"

using emu_patch::PatchError;
using test::Bytes;
using test::bytes;

namespace {

// Output size limit passed to apply in most tests: 0x20000000 bytes, 512 MiB, far above any output
// here.
constexpr uint64_t kLimit = 0x20000000;

// Writes v most significant group first in 7-bit groups, with the high bit set on every byte but
// the last. For example, 300 becomes 0x82 0x2C and 0 becomes a single 0x00; ten slots cover all 64
// bits.
void vint(Bytes& b, uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    do {
        tmp[n++] = v & 0x7F;
        v >>= 7;
    } while (v);
    while (n > 1) b.push_back(0x80 | tmp[--n]);
    b.push_back(tmp[0]);
}

// The four fixed leading bytes used alone by the "magic only" case, then the header indicator,
// then any fields the indicator announces (compressor id, app header length and bytes), passed raw
// in extra.
Bytes header(uint8_t indicator, const Bytes& extra = {}) {
    Bytes b{0xD6, 0xC3, 0xC4, 0x00, indicator};
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

// One window as the tests need it; fields left at zero give a window with no source or target
// segment, no delta indicator and no checksum.
struct Win {
    uint8_t indicator = 0;
    uint64_t seg_size = 0, seg_pos = 0;
    uint64_t target = 0;
    uint8_t delta = 0;
    Bytes data, inst, addr;
    std::optional<uint32_t> checksum;

    // The checksum flag comes from whether checksum holds a value, not from indicator. Segment
    // size and position are written only when bit 0 or 1 of indicator is set. The delta part is
    // built in its own buffer because its length must be written before it.
    void append_to(Bytes& out) const {
        out.push_back(uint8_t(indicator | (checksum ? 0x04 : 0)));
        if (indicator & 3) {
            vint(out, seg_size);
            vint(out, seg_pos);
        }
        Bytes d;
        vint(d, target);
        d.push_back(delta);
        vint(d, data.size());
        vint(d, inst.size());
        vint(d, addr.size());
        if (checksum)
            for (int s = 24; s >= 0; s -= 8) d.push_back(uint8_t(*checksum >> s));
        d.insert(d.end(), data.begin(), data.end());
        d.insert(d.end(), inst.begin(), inst.end());
        d.insert(d.end(), addr.begin(), addr.end());
        vint(out, d.size());
        out.insert(out.end(), d.begin(), d.end());
    }
};

// Appends the windows in order; taking b by value lets a header(...) result be passed straight in.
Bytes with(Bytes b, std::initializer_list<Win> windows) {
    for (const auto& w : windows) w.append_to(b);
    return b;
}

// zlib's Adler-32 of b, started from the library's own initial value, to fill a window's checksum
// field.
uint32_t adler(const Bytes& b) { return uint32_t(adler32(adler32(0, nullptr, 0), b.data(), uInt(b.size()))); }

// ADD "hi": one window writing two bytes.
const Win kHello{.target = 2, .data = bytes("hi"), .inst = {3}};

}  // namespace

// Checks selected rows of the built-in instruction code table, mostly the first and last rows of
// each group, against fixed six-byte values.
TEST(Vcdiff, DefaultCodeTable) {
    using emu_patch::vcdiff::CODE_TABLE_ENTRIES;
    EXPECT_EQ(CODE_TABLE_ENTRIES[0], (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[18], (std::array<uint8_t, 6>{1, 17, 0, 0, 0, 0}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[19], (std::array<uint8_t, 6>{3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[162], (std::array<uint8_t, 6>{3, 18, 8, 0, 0, 0}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[163], (std::array<uint8_t, 6>{1, 1, 0, 3, 4, 0}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[234], (std::array<uint8_t, 6>{1, 4, 0, 3, 6, 5}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[235], (std::array<uint8_t, 6>{1, 1, 0, 3, 4, 6}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[246], (std::array<uint8_t, 6>{1, 4, 0, 3, 4, 8}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[247], (std::array<uint8_t, 6>{3, 4, 0, 1, 1, 0}));
    EXPECT_EQ(CODE_TABLE_ENTRIES[255], (std::array<uint8_t, 6>{3, 4, 8, 1, 1, 0}));
}

TEST(Vcdiff, HeaderAndWindowCases) {
    // Ten-byte source for the windows that copy from it; repeat is eleven 'q' bytes, the output
    // the overlapping-copy case expects.
    const Bytes rom = bytes("0123456789");
    Bytes repeat = bytes("q");
    repeat.resize(11, 'q');
    // Each case sets exactly one of out or error: either the bytes apply must return or the error
    // it must report.
    struct Case {
        const char* name;
        Bytes patch;
        std::optional<Bytes> out;
        std::optional<PatchError> error;
    } cases[] = {
        {"magic only", Bytes{0xD6, 0xC3, 0xC4, 0x00}, {}, PatchError::damaged()},
        {"no window", header(0), {}, PatchError::damaged()},
        {"one window", with(header(0), {kHello}), bytes("hi"), {}},
        {"lzma announced", with(header(1, {2}), {kHello}), bytes("hi"), {}},
        {"compressor id missing", header(1), {}, PatchError::damaged()},
        {"djw", with(header(1, {1}), {kHello}), {}, PatchError::unsupported("xdelta's DJW compression")},
        {"fgk", with(header(1, {16}), {kHello}), {}, PatchError::unsupported("xdelta's FGK compression")},
        {"other compressor", with(header(1, {3}), {kHello}), {}, PatchError::unsupported("an unknown compression")},
        {"own code table", with(header(2), {kHello}), {}, PatchError::unsupported("a code table of its own")},
        {"own code table and lzma", with(header(3, {2}), {kHello}), {}, PatchError::unsupported("a code table of its own")},
        {"app header skipped", with(header(4, {3, 'a', 'b', 'c'}), {kHello}), bytes("hi"), {}},
        {"empty app header", with(header(4, {0}), {kHello}), bytes("hi"), {}},
        {"app header past end", header(4, {9, 'a'}), {}, PatchError::damaged()},
        {"delta indicator without compression", with(header(0), {Win{.target = 2, .delta = 1, .data = bytes("hi"), .inst = {3}}}), {},
         PatchError::damaged()},
        {"source past rom, unused", with(header(0), {Win{.indicator = 1, .seg_size = 4, .seg_pos = 8, .target = 2, .data = bytes("hi"), .inst = {3}}}), {},
         PatchError::came_out_wrong()},
        {"copy from source", with(header(0), {Win{.indicator = 1, .seg_size = 4, .seg_pos = 6, .target = 4, .inst = {19 + 1}, .addr = {0}}}),
         bytes("6789"), {}},
        {"target segment past output", with(header(0), {kHello, Win{.indicator = 2, .seg_size = 3, .seg_pos = 0, .target = 1, .data = bytes("x"), .inst = {2}}}), {},
         PatchError::damaged()},
        {"copy from target segment", with(header(0), {kHello, Win{.indicator = 2, .seg_size = 2, .seg_pos = 0, .target = 4, .inst = {19, 2, 19, 2}, .addr = {0, 0}}}),
         bytes("hihihi"), {}},
        {"copy here minus one repeats", with(header(0), {Win{.target = 11, .data = bytes("q"), .inst = {2, 35, 10}, .addr = {1}}}), repeat, {}},
        {"copy at here", with(header(0), {Win{.target = 5, .data = bytes("q"), .inst = {2, 35, 4}, .addr = {0}}}), {}, PatchError::damaged()},
        {"run", with(header(0), {Win{.target = 3, .data = bytes("z"), .inst = {0, 3}}}), bytes("zzz"), {}},
        {"size past the window", with(header(0), {Win{.target = 1, .data = bytes("hi"), .inst = {3}}}), {}, PatchError::damaged()},
        {"window short of its size", with(header(0), {Win{.target = 3, .data = bytes("hi"), .inst = {3}}}), {}, PatchError::damaged()},
        {"data left over is fine", with(header(0), {Win{.target = 2, .data = bytes("hi!!"), .inst = {3}}}), bytes("hi"), {}},
        {"checksum matches", with(header(0), {Win{.target = 2, .data = bytes("hi"), .inst = {3}, .checksum = adler(bytes("hi"))}}), bytes("hi"), {}},
        {"checksum differs", with(header(0), {Win{.target = 2, .data = bytes("hi"), .inst = {3}, .checksum = adler(bytes("ho"))}}), {},
         PatchError::came_out_wrong()},
        {"zero delta length", Bytes{0xD6, 0xC3, 0xC4, 0, 0, 0, 0}, {}, PatchError::damaged()},
    };
    // ASSERT stops at the first case whose success or failure is wrong; the case name in every
    // message tells which one it was.
    for (const auto& c : cases) {
        auto r = emu_patch::apply(c.patch, rom, kLimit);
        if (c.out) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.out) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().message();
        }
    }
}

TEST(Vcdiff, LimitCheckedOnHeadersBeforeDecoding) {
    // The first window could not decode (its instruction reads past its data), the third is not
    // even a window: the sum crossing the limit at the second header is reported first.
    Bytes patch = with(header(0), {Win{.target = 6, .inst = {3}}, Win{.target = 6, .data = bytes("abcdef"), .inst = {7}}});
    // This lone byte is the third "window", too short to be a window header.
    patch.push_back(0xFF);
    // The windows declare 6 and then 6 more bytes; 12 exceeds the limit of 10 at the second
    // header, before the first window's bad instruction is reached.
    auto r = emu_patch::apply(patch, {}, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PatchError::too_big(10));

    // One window declaring a terabyte is refused without allocating it.
    Bytes huge = with(header(0), {Win{.target = 1ull << 40, .data = bytes("x"), .inst = {2}}});
    // The declared 2^40-byte target alone exceeds kLimit, so the error names kLimit even though
    // the window holds only one data byte.
    auto h = emu_patch::apply(huge, {}, kLimit);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error(), PatchError::too_big(kLimit));
}

namespace {

// Runs the xdelta3 command-line encoder inside a temporary directory that lives as long as the
// Oracle, reusing the same file names on every call.
struct Oracle {
    test::TempDir dir;
    // Encodes with xdelta3 and returns the patch, or nothing when the tool is missing.
    std::optional<Bytes> encode(const Bytes& source, const Bytes& target, const std::string& options) {
        if (!test::have("xdelta3")) return std::nullopt;
        auto s = dir.write("source", source);
        auto t = dir.write("target", target);
        auto p = dir.path / "patch";
        // An empty source drops -s, so xdelta3 encodes the target with nothing to copy from.
        std::string src = source.empty() ? "" : " -s '" + s.string() + "'";
        // Paths are wrapped in single quotes for the shell; -e encodes and -f lets the run
        // overwrite the previous call's patch file.
        int rc = test::run("xdelta3 -e -f " + options + src + " '" + t.string() + "' '" + p.string() + "'");
        // A failed run also gives nullopt, so callers cannot tell it apart from a missing tool.
        if (rc != 0) return std::nullopt;
        return dir.read("patch");
    }
};

// Builds a target that shares most bytes with source. It overwrites 600 bytes at 1000, deletes
// 1000 bytes at 40000, and inserts 3000 bytes of 0xEE at 70000 of the shortened buffer. Last, it
// appends a copy of source[5000, 25000). The result is source.size() + 22000 bytes long, and
// source must be longer than 70000 bytes.
Bytes edited(const Bytes& source) {
    Bytes t = source;
    for (size_t i = 1000; i < 1600; ++i) t[i] = uint8_t(i * 7);
    t.erase(t.begin() + 40000, t.begin() + 41000);
    Bytes run(3000, 0xEE);
    t.insert(t.begin() + 70000, run.begin(), run.end());
    Bytes moved(source.begin() + 5000, source.begin() + 25000);
    t.insert(t.end(), moved.begin(), moved.end());
    return t;
}

}  // namespace

TEST(Vcdiff, ReproducesXdelta3) {
    KIVREL_NEEDS_TOOL(test::have("xdelta3"), "xdelta3");
    Bytes source = test::random_bytes(200000, 7);
    // Some compressible structure so the secondary compressor has something to do.
    for (size_t i = 0; i < source.size(); i += 3) source[i] = uint8_t(i >> 10);
    Bytes target = edited(source);
    Oracle oracle;
    // -S picks the secondary compressor (none or lzma); the other flags vary further encoder
    // settings so that several patch layouts are decoded.
    for (std::string options : {"-S none", "-S lzma", "-S none -n", "-S lzma -n", "-S lzma -W 16384",
                                "-S none -W 16384", "-S lzma -9", "-S none -A"}) {
        auto patch = oracle.encode(source, target, options);
        // ASSERT here means a failed xdelta3 run fails the test rather than skipping the option
        // set.
        ASSERT_TRUE(patch) << options;
        auto r = emu_patch::apply(*patch, source, kLimit);
        ASSERT_TRUE(r) << options << ": " << r.error().message();
        EXPECT_TRUE(*r == target) << options;
    }
    // No source at all: the whole target comes from the patch.
    auto alone = oracle.encode({}, target, "-S lzma");
    ASSERT_TRUE(alone);
    auto r = emu_patch::apply(*alone, {}, kLimit);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r == target);

    // A DJW-compressed patch must be refused by name, not decoded into wrong bytes.
    auto djw = oracle.encode(source, target, "-S djw");
    ASSERT_TRUE(djw);
    auto refused = emu_patch::apply(*djw, source, kLimit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PatchError::unsupported("xdelta's DJW compression"));
}

TEST(Vcdiff, XdeltaPatchAgainstOtherRom) {
    KIVREL_NEEDS_TOOL(test::have("xdelta3"), "xdelta3");
    Bytes source = test::random_bytes(100000, 8);
    Bytes target = edited(Bytes(source.begin(), source.end()));
    Oracle oracle;
    auto patch = oracle.encode(source, target, "-S lzma");
    ASSERT_TRUE(patch);

    Bytes other = source;
    // One flipped byte in the source: decoding completes, but the result fails its check, so the
    // error is came_out_wrong rather than damaged.
    other[30000] ^= 0xFF;
    auto r = emu_patch::apply(*patch, other, kLimit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PatchError::came_out_wrong());

    // A 50000-byte source is too short for the copies the patch makes; it too is expected to give
    // came_out_wrong.
    Bytes shorter(source.begin(), source.begin() + 50000);
    auto s = emu_patch::apply(*patch, shorter, kLimit);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), PatchError::came_out_wrong());

    // A limit one byte under the target size, the largest limit that must still fail.
    auto small = emu_patch::apply(*patch, source, target.size() - 1);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), PatchError::too_big(target.size() - 1));

    // Any byte cut from the end leaves a patch that is damaged or decodes wrong, never a success.
    for (size_t cut : {1, 2, 10, 100}) {
        // Cuts 1, 2, 10 and then 100 bytes from the end of the patch.
        Bytes shortened(patch->begin(), patch->end() - cut);
        auto c = emu_patch::apply(shortened, source, kLimit);
        EXPECT_FALSE(c) << cut;
    }
}

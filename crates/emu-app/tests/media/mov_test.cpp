/*
 * Tests for the QuickTime movie writer, done by reading its output back atom by atom. Each test
 * builds a MovWriter over an in-memory or stub output, adds JPEG frames with optional stereo
 * sound, calls finish, and then finds atoms by path with the helpers from helpers.hpp. It checks
 * both the exact header bytes and the tables that locate each frame and sound chunk. The tests
 * also check that a refused frame leaves the output untouched and that output errors come back
 * unchanged. A last test checks that buffered file output writes the same bytes as memory output.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "helpers.hpp"
#include "mov/mov.hpp"

namespace {

using namespace kivrel::mov;
using media_test::atoms;
using media_test::be;
using media_test::Found;
using emu_core::core::Sample;

// Frame-rate pairs: a frame lasts D/N seconds. For example, 60 DS frames take 60 × 280095 ÷
// 16756991 ≈ 1.003 s.
constexpr uint32_t DS_N = 16756991, DS_D = 280095, GB_N = 262144, GB_D = 4389;

// A fake JPEG that starts with the FF D8 start-of-image marker. Its length is 100 + i % 7 and its
// fill byte is i, so neighbouring frames differ in both size and content, and each can be found
// again in the mdat.
Bytes jpeg_of(size_t i) {
    Bytes b(100 + i % 7, static_cast<uint8_t>(i));
    b[0] = 0xFF;
    b[1] = 0xD8;
    return b;
}

// Stereo samples that can be told apart: left is base + i and right is its negation. The sound
// test uses this to spot the first sample of a given frame.
std::vector<Sample> sound_of(size_t n, int16_t base) {
    std::vector<Sample> s;
    for (size_t i = 0; i < n; ++i) s.push_back({static_cast<int16_t>(base + i), static_cast<int16_t>(-base - i)});
    return s;
}

// Takes the writer by value because finish consumes it. The dynamic_cast to a reference throws if
// the output is not a MemoryOutput.
Bytes finished(MovWriter w) {
    auto out = std::move(w).finish();
    EXPECT_TRUE(out) << out.error().message();
    return dynamic_cast<MemoryOutput&>(*out.value()).bytes;
}

// A writer over a fresh MemoryOutput. The sound rate defaults to 32768 when a test does not give
// one.
MovWriter writer(uint32_t n, uint32_t d, uint16_t w, uint16_t h, uint32_t rate = 32768) {
    auto made = MovWriter::create(std::make_unique<MemoryOutput>(), n, d, w, h, rate);
    EXPECT_TRUE(made);
    return std::move(made.value());
}

// The one atom at `path` inside [from, to).
Found one(const Bytes& b, std::string_view path, size_t from = 0, size_t to = SIZE_MAX) {
    // With no match this returns an empty Found. With more than one match it reports the count and
    // returns the first.
    auto all = atoms(b, path, from, to);
    EXPECT_EQ(all.size(), 1u) << path;
    return all.empty() ? Found{} : all[0];
}

// Even with no frames, the writer produces a complete header, an empty mdat and a moov with one
// video track whose tables have no entries.
TEST(Movie, WithoutFramesIsStillAWholeMovie) {
    Bytes b = finished(writer(DS_N, DS_D, 512, 768));
    Bytes head = {0x00, 0x00, 0x00, 0x14, 0x66, 0x74, 0x79, 0x70, 0x71, 0x74, 0x20, 0x20, 0x00, 0x00,
                  0x02, 0x00, 0x71, 0x74, 0x20, 0x20, 0x00, 0x00, 0x00, 0x01, 0x6D, 0x64, 0x61, 0x74};
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 28), head);
    // The mdat size is the 64-bit value at 28. A value of 16 covers only its own header, so frame
    // data would start at 36.
    EXPECT_EQ(be(b, 28, 8), 16u);  // the mdat holds nothing

    // A Found's start is the first byte after the atom header, so the offsets below count from the
    // version/flags word.
    auto mvhd = one(b, "moov/mvhd");
    EXPECT_EQ(mvhd.size, 108u);
    EXPECT_EQ(be(b, mvhd.start + 12, 4), 1000u);  // time scale
    EXPECT_EQ(be(b, mvhd.start + 16, 4), 0u);     // duration
    // Only track 1 exists, so the next free ID is 2.
    EXPECT_EQ(be(b, mvhd.start + 96, 4), 2u);     // next track ID
    EXPECT_EQ(atoms(b, "moov/trak").size(), 1u);
    auto stts = one(b, "moov/trak/mdia/minf/stbl/stts");
    EXPECT_EQ(Bytes(b.begin() + stts.start, b.begin() + stts.end()),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x04, 0x46, 0x1F}));  // one entry: 0 frames of 280095

    struct Size {
        const char* path;
        size_t size;
    };
    // The empty tables keep only their fixed fields. stsc and co64 are 8 bytes of header, then
    // version/flags and a zero entry count (16 bytes). stsz also has a sample-size field (20
    // bytes).
    for (auto s : std::vector<Size>{{"moov/trak/tkhd", 92},
                                    {"moov/trak/mdia/mdhd", 44},
                                    {"moov/trak/mdia/hdlr", 45},
                                    {"moov/trak/mdia/minf/vmhd", 20},
                                    {"moov/trak/mdia/minf/hdlr", 44},
                                    {"moov/trak/mdia/minf/dinf", 36},
                                    {"moov/trak/mdia/minf/stbl/stsd", 102},
                                    {"moov/trak/mdia/minf/stbl/stsc", 16},  // no chunk to name
                                    {"moov/trak/mdia/minf/stbl/stsz", 20},
                                    {"moov/trak/mdia/minf/stbl/co64", 16}})
        EXPECT_EQ(one(b, s.path).size, s.size) << s.path;
}

// Sixty video-only frames. Each frame becomes its own chunk, and every co64 offset must point at
// that frame's exact bytes.
TEST(Movie, SixtyDsFramesWithoutSound) {
    auto w = writer(DS_N, DS_D, 512, 384);
    std::vector<Bytes> jpegs;
    for (size_t i = 0; i < 60; ++i) {
        jpegs.push_back(jpeg_of(i));
        ASSERT_TRUE(w.add_frame(jpegs.back(), {}));
    }
    Bytes b = finished(std::move(w));

    EXPECT_EQ(atoms(b, "moov/trak").size(), 1u);  // no sound track
    auto mvhd = one(b, "moov/mvhd");
    // The movie time scale is 1000, so this duration is in milliseconds and uses the rounding
    // shown at the tkhd check.
    EXPECT_EQ(be(b, mvhd.start + 16, 4), 1003u);
    EXPECT_EQ(be(b, mvhd.start + 96, 4), 2u);
    auto tkhd = one(b, "moov/trak/tkhd");
    EXPECT_EQ(be(b, tkhd.start, 4), 3u);        // enabled, in the movie
    EXPECT_EQ(be(b, tkhd.start + 12, 4), 1u);   // track ID
    EXPECT_EQ(be(b, tkhd.start + 20, 4), 1003u);  // ⌈60 × 280095 × 1000 ÷ 16756991⌉
    // Width and height are 16.16 fixed point: 0x02000000 is 512 << 16 and 0x01800000 is 384 << 16.
    EXPECT_EQ(be(b, tkhd.start + 76, 4), 0x02000000u);
    EXPECT_EQ(be(b, tkhd.start + 80, 4), 0x01800000u);
    auto mdhd = one(b, "moov/trak/mdia/mdhd");
    EXPECT_EQ(b[mdhd.start], 1);  // version 1: 64-bit times
    // The media time scale is N itself, so each frame lasts exactly D units and 60 frames last 60
    // × D. This needs the 64-bit version-1 fields.
    EXPECT_EQ(be(b, mdhd.start + 20, 4), DS_N);
    EXPECT_EQ(be(b, mdhd.start + 24, 8), 60u * DS_D);
    auto stsd = one(b, "moov/trak/mdia/minf/stbl/stsd");
    // Skips the version/flags word and the entry count to reach the first sample description.
    size_t desc = stsd.start + 8;  // the "jpeg" entry
    EXPECT_EQ(std::string(b.begin() + desc + 4, b.begin() + desc + 8), "jpeg");
    EXPECT_EQ(be(b, desc + 32, 2), 512u);
    EXPECT_EQ(be(b, desc + 34, 2), 384u);
    EXPECT_EQ(std::string(b.begin() + desc + 51, b.begin() + desc + 63), "Photo - JPEG");
    EXPECT_EQ(be(b, desc + 82, 2), 24u);
    EXPECT_EQ(be(b, desc + 84, 2), 0xFFFFu);

    // A single run that holds for all 60 chunks: from chunk 1 on, 1 sample per chunk, description
    // 1.
    auto stsc = one(b, "moov/trak/mdia/minf/stbl/stsc");
    EXPECT_EQ(Bytes(b.begin() + stsc.start, b.begin() + stsc.end()),
              (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
    auto stsz = one(b, "moov/trak/mdia/minf/stbl/stsz");
    auto co64 = one(b, "moov/trak/mdia/minf/stbl/co64");
    // The table sizes grow by one entry per frame: 4 bytes per size in stsz and 8 bytes per offset
    // in co64.
    EXPECT_EQ(stsz.size, 20u + 4 * 60);
    EXPECT_EQ(co64.size, 16u + 8 * 60);
    EXPECT_EQ(be(b, stsz.start + 8, 4), 60u);
    EXPECT_EQ(be(b, co64.start + 4, 4), 60u);
    // The first frame starts right after the mdat's 16-byte header at 28, that is at 36.
    EXPECT_EQ(be(b, co64.start + 8, 8), 36u);
    for (size_t i = 0; i < 60; ++i) {
        size_t size = be(b, stsz.start + 12 + 4 * i, 4), at = be(b, co64.start + 8 + 8 * i, 8);
        ASSERT_EQ(size, jpegs[i].size());
        ASSERT_EQ(Bytes(b.begin() + at, b.begin() + at + size), jpegs[i]) << i;
    }
    auto mdat = one(b, "mdat");
    EXPECT_EQ(mdat.start, 36u);
    // moov follows the mdat directly, with no gap. moov's start minus its 8-byte header is the
    // mdat's end.
    EXPECT_EQ(atoms(b, "moov")[0].start - 8, mdat.end());
}

// Sound chunks of uneven length, including a silent frame. The sound track's rate comes from the
// sample count over the video's length, not from the 48000 passed in.
TEST(Movie, SoundChunksRunsAndRate) {
    auto w = writer(GB_N, GB_D, 480, 320, 48000);
    // 547 + 548 + 548 + 547 + 0 + 547 = 2737 sample frames in all.
    std::vector<size_t> per = {547, 548, 548, 547, 0, 547};
    uint64_t total = 0;
    for (size_t i = 0; i < per.size(); ++i) {
        auto s = sound_of(per[i], static_cast<int16_t>(i * 1000));
        total += per[i];
        ASSERT_TRUE(w.add_frame(jpeg_of(i), s));
    }
    Bytes b = finished(std::move(w));
    auto traks = atoms(b, "moov/trak");
    ASSERT_EQ(traks.size(), 2u);
    auto mvhd = one(b, "moov/mvhd");
    EXPECT_EQ(be(b, mvhd.start + 96, 4), 3u);
    size_t from = traks[1].start, to = traks[1].end();

    // 2,737 sample frames over 6 × 4389 ÷ 262144 s (the silent frame counts), rounded.
    uint64_t rate = (total * GB_N + 6 * GB_D / 2) / (6 * GB_D);
    // (2737 × 262144 + 13167) ÷ 26334 = 717501295 ÷ 26334, which is 27246 with remainder 5131.
    EXPECT_EQ(rate, 27246u);
    auto tkhd = one(b, "tkhd", from, to);
    EXPECT_EQ(be(b, tkhd.start + 12, 4), 2u);
    // The track duration is in movie milliseconds, rounded up: ⌈2737000 ÷ 27246⌉ = ⌈100.45⌉ = 101.
    EXPECT_EQ(be(b, tkhd.start + 20, 4), (total * 1000 + rate - 1) / rate);
    EXPECT_EQ(be(b, tkhd.start + 36, 2), 0x0100u);  // volume
    // Eight zero bytes: a sound track has width and height of 0.
    EXPECT_EQ(be(b, tkhd.start + 76, 8), 0u);       // no picture size
    auto mdhd = one(b, "mdia/mdhd", from, to);
    EXPECT_EQ(be(b, mdhd.start + 20, 4), rate);
    EXPECT_EQ(be(b, mdhd.start + 24, 8), total);
    // This media hdlr matches the video track's 45 bytes.
    EXPECT_EQ(one(b, "mdia/hdlr", from, to).size, 45u);
    EXPECT_EQ(one(b, "mdia/minf/smhd", from, to).size, 16u);
    auto stsd = one(b, "mdia/minf/stbl/stsd", from, to);
    // 8 bytes of header, version/flags and count, then one sound description.
    EXPECT_EQ(stsd.size, 52u);
    // "sowt" marks little-endian 16-bit samples, which the byte checks at the end of the test rely
    // on.
    EXPECT_EQ(std::string(b.begin() + stsd.start + 12, b.begin() + stsd.start + 16), "sowt");
    EXPECT_EQ(be(b, stsd.start + 32, 2), 2u);   // channels
    EXPECT_EQ(be(b, stsd.start + 34, 2), 16u);  // bits
    // The sample rate is stored as 16.16 fixed point, so 27246 appears as 27246 << 16.
    EXPECT_EQ(be(b, stsd.start + 40, 4), rate << 16);

    auto stsc = one(b, "mdia/minf/stbl/stsc", from, to);
    std::vector<uint64_t> runs;
    // Reads the entry count, then three words per entry: first chunk, samples per chunk,
    // description ID.
    for (size_t i = 0; i < be(b, stsc.start + 4, 4) * 3; ++i) runs.push_back(be(b, stsc.start + 8 + 4 * i, 4));
    // Frame 4 has no chunk, so frame 5's 547 samples become chunk 5. That chunk joins the run
    // begun at chunk 4, and no new entry is needed.
    EXPECT_EQ(runs, (std::vector<uint64_t>{1, 547, 1, 2, 548, 1, 4, 547, 1}));
    auto stsz = one(b, "mdia/minf/stbl/stsz", from, to);
    // No per-sample table: every sample is 4 bytes (two 16-bit channels), and the field at +4
    // states that.
    EXPECT_EQ(stsz.size, 20u);
    EXPECT_EQ(be(b, stsz.start + 4, 4), 4u);
    EXPECT_EQ(be(b, stsz.start + 8, 4), total);
    auto co64 = one(b, "mdia/minf/stbl/co64", from, to);
    ASSERT_EQ(be(b, co64.start + 4, 4), 5u);  // the silent frame has no chunk
    // The fifth chunk belongs to frame 5, whose sound_of base is 5000. Its first left sample is
    // 5000 and its right is −5000.
    size_t last = be(b, co64.start + 8 + 8 * 4, 8);
    EXPECT_EQ(b[last], 0x88);  // 5000 little-endian: 0x1388
    EXPECT_EQ(b[last + 1], 0x13);
    EXPECT_EQ(b[last + 2], 0x78);  // -5000: 0xEC78
    EXPECT_EQ(b[last + 3], 0xEC);
}

// Oversized frames and sound are refused before any byte is written. The writer still accepts
// later frames, and the file shows no trace of the refused ones.
TEST(Movie, RefusedFramesLeaveTheFileAsItWas) {
    auto w = writer(GB_N, GB_D, 4, 4);
    ASSERT_TRUE(w.add_frame(jpeg_of(0), sound_of(2, 0)));
    // Spans as long as the limits; nothing may be read from them.
    Bytes small(16);
    // The span points at only 16 real bytes. Its 2³² length alone must cause the refusal, because
    // reading it would go out of bounds.
    std::span<const uint8_t> huge_jpeg(small.data(), size_t(1) << 32);
    auto r = w.add_frame(huge_jpeg, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "frame too large");
    std::vector<Sample> few(4);
    // With the 2 samples already written, this length brings the total to 2³² + 1, past
    // 0xFFFFFFFF. That is the largest count table_count accepts below.
    std::span<const Sample> huge_sound(few.data(), (size_t(1) << 32) - 1);
    r = w.add_frame(jpeg_of(1), huge_sound);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the recording is too long for a movie");
    // Neither refused call counted as a frame.
    EXPECT_EQ(w.frames(), 1u);
    ASSERT_TRUE(w.add_frame(jpeg_of(2), sound_of(3, 0)));
    Bytes b = finished(std::move(w));
    // Sound is 4 bytes a sample: 2 samples give 8 bytes and 3 give 12. The mdat holds exactly the
    // two accepted frames.
    EXPECT_EQ(be(b, 28, 8), 16u + jpeg_of(0).size() + 8 + jpeg_of(2).size() + 12);
    EXPECT_EQ(be(b, atoms(b, "moov/trak/mdia/minf/stbl/stsz")[0].start + 8, 4), 2u);

    struct Count {
        uint64_t n;
        bool ok;
    };
    // Counts up to 0xFFFFFFFF fit a 32-bit table entry; 2³² does not.
    for (auto c : std::vector<Count>{{0, true}, {0xFFFFFFFFull, true}, {0x100000000ull, false}}) {
        auto t = table_count(c.n);
        EXPECT_EQ(t.ok(), c.ok) << c.n;
        if (!t) {
            EXPECT_EQ(t.error().message(), "the recording is too long for a movie");
        }
    }
}

// Accepts `room` bytes, then reports a full disk.
struct FullDisk final : Output {
    // r is the number of bytes that later writes may use in total.
    explicit FullDisk(size_t r) : room(r) {}
    size_t room;
    // A write fails whole with ENOSPC if it does not fit, and writes nothing. Seeks and flushes
    // always succeed and do not change room.
    emu_core::Result<void, std::error_code> write(std::span<const uint8_t> b) override {
        if (b.size() > room) return emu_core::err(std::error_code(ENOSPC, std::generic_category()));
        room -= b.size();
        return emu_core::ok;
    }
    emu_core::Result<void, std::error_code> seek(uint64_t) override { return emu_core::ok; }
    emu_core::Result<void, std::error_code> seek_end() override { return emu_core::ok; }
    emu_core::Result<void, std::error_code> flush() override { return emu_core::ok; }
};

// The system error from the output reaches the caller as an Error with kind Output, and its
// message is the system's text.
TEST(Movie, OutputErrorsComeBackUnchanged) {
    // Ten bytes cannot hold the 36-byte file start, so create already fails.
    auto head = MovWriter::create(std::make_unique<FullDisk>(10), GB_N, GB_D, 4, 4, 48000);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error(), Error::output(std::error_code(ENOSPC, std::generic_category())));
    EXPECT_EQ(head.error().message(), "No space left on device");

    // Room for the 36-byte start and 200 bytes of frames. jpeg_of(0) takes 100, so the 200-byte
    // frame below no longer fits.
    auto w = MovWriter::create(std::make_unique<FullDisk>(36 + 200), GB_N, GB_D, 4, 4, 48000);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value().add_frame(jpeg_of(0), {}));
    auto r = w.value().add_frame(Bytes(200), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Output);
    // finish still gets the same ENOSPC text, because the 100 bytes left do not hold what finish
    // writes.
    auto end = std::move(w.value()).finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "No space left on device");
}

class MovieFile : public media_test::TempDir {};

// The same frames are written through FileOutput and through MemoryOutput, and the two byte
// streams must match.
TEST_F(MovieFile, TheBufferedFileHoldsTheSameBytes) {
    auto path = dir / "m.mov";
    // O_EXCL makes the call fail if the file already exists, so the bytes read back come only from
    // this writer.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto to_file = MovWriter::create(std::make_unique<FileOutput>(kivrel::capture::File(fd)), DS_N, DS_D, 8, 8, 32728);
    auto to_memory = writer(DS_N, DS_D, 8, 8, 32728);
    ASSERT_TRUE(to_file);
    for (size_t i = 0; i < 40; ++i) {
        // The 20000-byte frame must go through FileOutput's buffering as well as the small ones.
        Bytes jpeg = i == 7 ? Bytes(20000, 0xAB) : jpeg_of(i);  // one larger than the buffer
        // Every third frame is silent and the others carry 545 or 546 samples, so chunks, runs and
        // gaps all appear.
        auto s = sound_of(i % 3 == 0 ? 0 : 545 + i % 2, static_cast<int16_t>(i));
        ASSERT_TRUE(to_file.value().add_frame(jpeg, s));
        ASSERT_TRUE(to_memory.add_frame(jpeg, s));
    }
    auto out = std::move(to_file.value()).finish();
    ASSERT_TRUE(out);
    ASSERT_TRUE(out.value()->close());
    // The file is compared only after close succeeds, so buffered bytes have reached it.
    EXPECT_EQ(media_test::read_file(path), finished(std::move(to_memory)));
}

}  // namespace

// Picture files for a question: one tiny file of every kind, names that lie or shout, headers
// declaring too much, data ending early, and broken files; downloaded bytes told by their
// signature.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "../common/temp_dir.hpp"
#include "guide/shots.hpp"
#include "kivrel_test/jpeg_writer.hpp"
#include "kivrel_test/memory_cap.hpp"
#include "picture_file/picture_file.hpp"
#include "picture_fixtures.hpp"

namespace fs = std::filesystem;
namespace pf = kivrel::picture_file;
namespace fx = picture_fixtures;

namespace {

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint32_t pixel(const pf::Pixels& p, uint32_t x, uint32_t y) {
    const uint8_t* c = &p.rgba[(size_t(y) * p.width + x) * 4];
    return uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
}

// A TIFF with its IFD's width and length entries (short values, as libtiff writes them) changed.
std::string with_sides(std::string tiff, uint32_t side) {
    uint32_t ifd = uint8_t(tiff[4]) | uint8_t(tiff[5]) << 8 | uint8_t(tiff[6]) << 16 | uint32_t(uint8_t(tiff[7])) << 24;
    const uint16_t n = uint8_t(tiff[ifd]) | uint8_t(tiff[ifd + 1]) << 8;
    for (uint16_t i = 0; i < n; ++i) {
        const size_t e = ifd + 2 + i * 12;
        const uint16_t tag = uint8_t(tiff[e]) | uint8_t(tiff[e + 1]) << 8;
        if (tag == 256 || tag == 257) tiff.replace(e + 8, 4, fx::le32(side));
    }
    return tiff;
}

// The colour index of each pixel of the LZW-coded GIFs: runs of three, shifted each row.
int stripes(int x, int y) { return (x / 3 + y) % 4; }
constexpr uint32_t STRIPE_COLOURS[4] = {0x000000FF, 0xFF0000FF, 0x00FF00FF, 0x0000FFFF};

// A TGA without a run-length packet.
std::string raw_tga() {
    stbi_write_tga_with_rle = 0;
    std::string out = fx::stb_written("tga");
    stbi_write_tga_with_rle = 1;
    return out;
}

// A 3 × 2 TGA of palette indices in packets: a row of one index repeated, a row of three raw.
std::string mapped_tga() {
    std::string s = std::string("\x00\x01\x09", 3) + fx::le16(0) + fx::le16(2) + "\x18" + std::string(4, '\0');
    s += fx::le16(3) + fx::le16(2) + "\x08\x20";
    s += std::string("\x00\x00\xFF\xFF\x00\x00", 6);          // the palette: red, blue (BGR)
    return s + std::string("\x82\x01\x02\x00\x01\x00", 6);  // three blue; red, blue, red
}

// A 16 × 2 Radiance HDR: scan lines of runs and dumps, as stb writes them from 8 pixels wide.
std::string runs_hdr() {
    float px[16 * 2 * 3] = {};
    for (int i = 0; i < 32; ++i) {
        px[i * 3] = i % 2 ? 2.0f : 0.0f;
        px[i * 3 + 1] = i % 16 < 8 ? 1.0f : 0.0f;
    }
    std::string out;
    stbi_write_hdr_to_func(fx::append, &out, 16, 2, 3, px);
    return out;
}

}  // namespace

TEST(GuidePictureFiles, EveryKindDecodes) {
    kivrel_test::TempDir dir;
    struct Case {
        const char* file;
        std::string bytes;
        uint32_t w, h;
        std::vector<std::pair<uint32_t, uint32_t>> probes;  // pixel index (y * w + x), RGBA
    };
    const Case cases[] = {
        {"a.png", fx::png(), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FF00}}},
        {"a.bmp", fx::stb_written("bmp"), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FF00}}},
        {"a.tga", fx::stb_written("tga"), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FF00}}},
        {"a.gif", fx::gif(), 1, 1, {{0, 0xFF0000FF}}},
        {"a.webp", fx::webp(), 2, 1, {{0, 0xFF0000FF}}},
        {"b.webp", fx::animated_webp(), 2, 1, {{0, 0xFF0000FF}}},  // the first frame
        {"a.hdr", fx::stb_written("hdr"), 1, 1, {{0, 0xFFBA00FF}}},
        {"a.tif", fx::tiff(dir.path()), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FFFF}}},
        // Floats clamp to 0..1 and take a 2.2 gamma: 0.25 gives 136.
        {"b.tiff", fx::tiff(dir.path(), true), 2, 1, {{0, 0xFF8800FF}, {1, 0x0000FFFF}}},
        {"a.exr", fx::exr(dir.path()), 2, 1, {{0, 0x0088FFFF}, {1, 0x0000FFFF}}},
        {"a.qoi", fx::qoi(), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FFFF}}},
        {"a.dds", fx::dds_bc1(), 4, 4, {{0, 0xFF0000FF}, {1, 0x0000FFFF}, {15, 0xFF0000FF}}},
        {"b.dds", fx::dds_bgra(), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FF00}}},
        {"a.ico", fx::ico(), 1, 1, {{0, 0x00FF00FF}}},          // the first picture, not the larger PNG
        {"b.ico", fx::ico(false), 1, 1, {{0, 0x00FF00FF}}},     // a BMP picture without its mask
        {"c.ico", fx::ico(true, true), 2, 1, {{0, 0xFF0000FF}}},  // a PNG picture first
        {"a.ff", fx::farbfeld(), 1, 1, {{0, 0x12345600}}},
        {"a.pbm", "P1 2 1 1 0", 2, 1, {{0, 0x000000FF}, {1, 0xFFFFFFFF}}},
        {"b.pbm", std::string("P4\n2 1\n\x80", 8), 2, 1, {{0, 0x000000FF}, {1, 0xFFFFFFFF}}},
        {"a.pgm", "P2 1 1 15 15", 1, 1, {{0, 0xFFFFFFFF}}},
        {"b.pgm", std::string("P5 1 1 255\n\x40", 12), 1, 1, {{0, 0x404040FF}}},
        {"a.ppm", "P3\n# comment\n2 1\n255\n255 0 0  0 0 255\n", 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FFFF}}},
        {"a.pnm", std::string("P6 1 1 255\n\x10\x20\x30", 14), 1, 1, {{0, 0x102030FF}}},
        {"b.pnm", std::string("P6 1 1 65535\n\xFF\xFF\x80\x00\x00\x00", 19), 1, 1, {{0, 0xFF7F00FF}}},
        {"a.pam",
         std::string("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n") +
             std::string("\x10\x20\x30\x00", 4),
         1, 1, {{0, 0x10203000}}},
    };
    // A 24-bit BMP's rows are padded to 4 bytes; the last row's padding may be missing.
    std::string bmp;
    const uint8_t rgb[6] = {255, 0, 0, 0, 0, 255};
    stbi_write_bmp_to_func(fx::append, &bmp, 2, 1, 3, rgb);
    const Case more[] = {
        {"c.bmp", bmp.substr(0, bmp.size() - 2), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FFFF}}},
        {"b.tga", raw_tga(), 2, 1, {{0, 0xFF0000FF}, {1, 0x0000FF00}}},
        {"c.tga", mapped_tga(), 3, 2,
         {{0, 0x0000FFFF}, {2, 0x0000FFFF}, {3, 0xFF0000FF}, {4, 0x0000FFFF}, {5, 0xFF0000FF}}},
        {"b.hdr", runs_hdr(), 16, 2,
         {{0, 0x00FF00FF}, {1, 0xFFFF00FF}, {8, 0x000000FF}, {17, 0xFFFF00FF}, {31, 0xFF0000FF}}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(more), std::end(more));
    for (const auto& c : all) {
        auto kind = pf::kind_of(c.file);
        ASSERT_TRUE(kind) << c.file;
        auto read = pf::decode(bytes_of(c.bytes), *kind);
        ASSERT_TRUE(read) << c.file << ": " << read.error();
        EXPECT_EQ(read->width, c.w) << c.file;
        EXPECT_EQ(read->height, c.h) << c.file;
        for (auto [i, rgba] : c.probes)
            EXPECT_EQ(pixel(*read, i % c.w, i / c.w), rgba) << c.file << " pixel " << i << std::hex << " got "
                                                            << pixel(*read, i % c.w, i / c.w);
    }
    // GIFs whose codes are strings of earlier codes, in rows or interlaced: every pixel.
    for (bool interlaced : {false, true}) {
        auto read = pf::decode(bytes_of(fx::lzw_gif(40, 10, interlaced, stripes)), pf::Kind::Gif);
        ASSERT_TRUE(read) << interlaced << ": " << read.error();
        ASSERT_EQ(read->width, 40u);
        ASSERT_EQ(read->height, 10u);
        for (uint32_t y = 0; y < 10; ++y)
            for (uint32_t x = 0; x < 40; ++x)
                ASSERT_EQ(pixel(*read, x, y), STRIPE_COLOURS[stripes(int(x), int(y))])
                    << interlaced << " " << x << "," << y;
    }
    // JPEG is lossy: a red picture stays red.
    auto jpeg = pf::decode(bytes_of(fx::stb_written("jpg")), pf::Kind::Jpeg);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_GT(jpeg->rgba[0], 240);
    EXPECT_LT(jpeg->rgba[1], 16);
}

TEST(GuidePictureFiles, TheExtensionAloneNamesTheKind) {
    kivrel_test::TempDir dir;
    namespace shots = kivrel::guide::shots;
    auto write = [&](const std::string& name, const std::string& bytes) {
        kivrel_test::write_file(dir / name, bytes);
        return dir / name;
    };
    // Any letter case.
    for (const char* name : {"shot.PNG", "shot.Tiff", "shot.QOI", "shot.JFIF"})
        EXPECT_EQ(pf::kind_of(name).has_value(), true) << name;
    EXPECT_EQ(pf::kind_of("a.TIF"), pf::Kind::Tiff);
    EXPECT_EQ(pf::kind_of("a.Exr"), pf::Kind::Exr);
    auto jpeg = shots::read_picture(write("photo.JPG", fx::stb_written("jpg")));
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->width, 8);

    // The content is not sniffed: bytes of another kind than the name's are refused by the
    // name's decoder, signature or not (TGA has none, and a TGA reader takes no PNG).
    const std::pair<const char*, std::string> lying[] = {
        {"photo.jpg", fx::png()},    {"photo.DDS", fx::qoi()},      {"photo.png", fx::stb_written("tga")},
        {"photo.tga", fx::png()},    {"photo.gif", fx::stb_written("bmp")},
        {"photo.bmp", fx::gif()},    {"photo.hdr", fx::png()},      {"photo.webp", fx::png()},
        {"photo.ico", fx::png()},    {"photo.ppm", fx::farbfeld()}, {"photo.ff", "P3 1 1 255 0 0 0"},
    };
    for (const auto& [name, bytes] : lying) {
        auto r = pf::read(write(name, bytes));
        ASSERT_FALSE(r) << name;
        const auto kind = *pf::kind_of(name);
        EXPECT_EQ(r.error(), "it is not a readable " + std::string(pf::name(kind)) + " picture") << name;
        EXPECT_FALSE(shots::read_picture(dir / name)) << name;
    }
    auto text_as_png = pf::read(write("notes.png", "hello"));
    ASSERT_FALSE(text_as_png);
    EXPECT_EQ(text_as_png.error(), "it is not a readable PNG picture");

    // An unknown extension, or none, is not read at all.
    for (const char* name : {"photo.dat", "photo"}) {
        auto r = pf::read(write(name, fx::png()));
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "its extension names no picture kind") << name;
        EXPECT_FALSE(shots::read_picture(dir / name)) << name;
    }
    auto missing = pf::read(dir / "gone.png");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("it cannot be read (", 0), 0u) << missing.error();
    EXPECT_FALSE(shots::read_picture(dir / "gone.png"));

    // Large pictures shrink to 1600 on their longer side, small ones keep their size.
    auto big = shots::read_picture(write("big.png", fx::grey_png(2400, 1200)));
    ASSERT_TRUE(big);
    EXPECT_EQ(big->width, 1600);
    EXPECT_EQ(big->height, 800);
    // Transparent pixels become opaque and show the colour they store.
    auto clear = shots::read_picture(write("clear.png", fx::png()));
    ASSERT_TRUE(clear);
    EXPECT_EQ(clear->pixels[1], 0xFF0000FFu);
}

// Downloaded pictures have no name: their signature tells the kind.
TEST(GuidePictureFiles, BytesByTheirSignature) {
    kivrel_test::TempDir dir;
    const std::pair<std::string, uint32_t> known[] = {
        {fx::png(), 2}, {fx::gif(), 1}, {fx::webp(), 2}, {fx::stb_written("bmp"), 2}, {fx::stb_written("jpg"), 8},
        {fx::qoi(), 2}, {fx::tiff(dir.path()), 2}, {"P3 1 1 255 0 0 0", 1},
    };
    for (const auto& [bytes, w] : known) {
        auto r = pf::decode_by_content(bytes_of(bytes));
        ASSERT_TRUE(r) << bytes.substr(0, 4) << ": " << r.error();
        EXPECT_EQ(r->width, w) << bytes.substr(0, 4);
    }
    // TGA has no signature; text has none either.
    EXPECT_FALSE(pf::decode_by_content(bytes_of(fx::stb_written("tga"))));
    EXPECT_FALSE(pf::decode_by_content(bytes_of("hello")));
    EXPECT_FALSE(pf::decode_by_content({}));
}

// Each kind's declared size is read first: beyond 16384 a side or 64 megapixels the file is
// refused with its size, before any pixel is made (the files below hold almost no pixels).
TEST(GuidePictureFiles, OversizedHeadersAreRefusedBySize) {
    kivrel_test::TempDir dir;
    auto patch = [](std::string s, size_t at, const std::string& with) { return s.replace(at, with.size(), with); };
    const std::string big = fx::be32(20000);
    std::string png = patch(patch(fx::png(), 16, big), 20, big);  // IHDR width and height
    std::string bmp = patch(patch(fx::stb_written("bmp"), 18, fx::le32(20000)), 22, fx::le32(20000));
    std::string gif = patch(patch(fx::gif(), 6, fx::le16(20000)), 8, fx::le16(20000));
    std::string hdr = fx::stb_written("hdr");
    hdr.replace(hdr.find("-Y 1 +X 1"), 9, "-Y 20000 +X 20000");
    // WebP's lossless header: 14 bits of width - 1 and of height - 1 after the 0x2F signature.
    std::string webp = fx::webp();
    const uint32_t sides = 16382u | 16382u << 14;
    webp = patch(webp, 21, std::string{char(sides), char(sides >> 8), char(sides >> 16), char((webp[24] & 0xF0) | (sides >> 24))});
    const std::string tiff = with_sides(fx::tiff(dir.path()), 20000);
    // OpenEXR: the data window's maximum corner.
    std::string exr = fx::exr(dir.path());
    {
        const size_t at = exr.find(std::string("dataWindow\0box2i\0", 17)) + 17 + 4;
        exr.replace(at + 8, 8, fx::le32(19999) + fx::le32(19999));
    }
    std::string ico = fx::ico(false);
    ico.replace(6 + 16 + 4, 8, fx::le32(20000) + fx::le32(40000));  // the BMP's width and twice its height
    const std::pair<const char*, std::string> cases[] = {
        {"a.png", png},
        {"a.bmp", bmp},
        {"a.gif", gif},
        {"a.hdr", hdr},
        {"a.webp", webp},
        {"a.tif", tiff},
        {"a.exr", exr},
        {"a.qoi", fx::qoi(20000, 20000)},
        {"a.dds", fx::dds_header(20000, 20000, "DXT1")},
        {"a.ico", ico},
        {"a.ff", fx::farbfeld(20000, 20000)},
        {"a.ppm", "P3 20000 20000 255 0 0 0"},
        {"b.ppm", "P6 20000 20000 255\n"},
        {"a.pam", "P7\nWIDTH 20000\nHEIGHT 20000\nDEPTH 3\nMAXVAL 255\nENDHDR\n"},
    };
    for (const auto& [file, bytes] : cases) {
        auto r = pf::decode(bytes_of(bytes), *pf::kind_of(file));
        ASSERT_FALSE(r) << file;
        const std::string side = std::string(file) == "a.webp" ? "16383 × 16383" : "20000 × 20000";
        EXPECT_EQ(r.error(), "it is " + side + " pixels; Guide takes at most 16384 a side and 64 megapixels") << file;
    }
    // One side alone past 16384, within 64 megapixels, is refused too; 8000 × 8000 is within both.
    EXPECT_FALSE(pf::decode(bytes_of(fx::qoi(16385, 1)), pf::Kind::Qoi));
    EXPECT_EQ(pf::decode(bytes_of(fx::qoi(8000, 8000)), pf::Kind::Qoi).error(), "it is not a readable QOI picture");
}

// A header may declare far more pixels than the file holds. stb's readers took memory for the
// whole picture before reading its data and read what was missing as zeros (the first of these,
// 18 bytes, made 151 MB of pixels), and TIFF's pixels were made before any strip was read: such
// files are refused before any pixel is made (each runs in a child whose address space may grow
// by 32 MB only), as are files cut short. An HDR run of length 0, which stb read for ever, is
// refused too.
TEST(GuidePictureFiles, DataEndingEarlyIsRefusedBeforeThePixelsAreMade) {
    kivrel_test::TempDir dir;
    auto patch = [](std::string s, size_t at, const std::string& with) { return s.replace(at, with.size(), with); };
    auto cut = [](const std::string& s, size_t less) { return s.substr(0, s.size() - less); };
    const std::string side = fx::le16(4000);
    std::string hdr = fx::stb_written("hdr");
    hdr.replace(hdr.find("-Y 1 +X 1"), 9, "-Y 4000 +X 4000");
    const std::string gif = fx::lzw_gif(40, 10, false, stripes);
    const fs::path corpus = fs::path(KIVREL_SOURCE_DIR) / "fuzz/corpus/picture_file";
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        bool early = true;  // or unreadable
    };
    const Case cases[] = {
        {"run-length, 3051 × 12368, no pixels", "a.tga",
         kivrel_test::read_file(corpus / "tga-run-length-claiming-3051x12368").substr(1)},
        {"raw, 4000 square, no pixels", "b.tga",
         std::string("\0\0\x02", 3) + std::string(9, '\0') + side + side + "\x20\x20"},
        {"run-length, cut in its last packet", "c.tga", cut(fx::stb_written("tga"), 1)},
        {"run-length and mapped, cut", "d.tga", cut(mapped_tga(), 2)},
        {"4000 square, one row of pixels", "a.bmp",
         patch(patch(fx::stb_written("bmp"), 18, fx::le32(4000)), 22, fx::le32(4000))},
        {"cut in its row", "b.bmp", cut(fx::stb_written("bmp"), 4)},
        // The canvas's sides, then the image's.
        {"4000 square, codes that end after one pixel", "a.gif",
         patch(patch(patch(patch(fx::gif(), 6, side), 8, side), 24, side), 26, side)},
        {"cut in its codes", "b.gif", gif.substr(0, gif.size() / 2)},
        {"cut in its image's header", "c.gif", gif.substr(0, 30)},
        {"4000 square, one pixel", "a.hdr", hdr},
        {"scan lines of runs, cut", "b.hdr", cut(runs_hdr(), 10)},
        {"a run of length 0", "c.hdr", kivrel_test::read_file(corpus / "hdr-run-of-length-0").substr(1), false},
        {"4000 square, one strip", "a.tif", with_sides(fx::tiff(dir.path()), 4000)},
    };
    for (const auto& c : cases) {
        const auto kind = *pf::kind_of(c.file);
        const std::string want = "it is not a readable " + std::string(pf::name(kind)) + " picture" +
                                 (c.early ? ": its data ends early" : "");
        EXPECT_EQ(kivrel_test::within_memory(uint64_t{32} << 20,
                                             [&] {
                                                 ::alarm(60);  // a reader that never ends fails the case
                                                 auto r = pf::decode(bytes_of(c.bytes), kind);
                                                 return r ? std::string("decoded") : r.error();
                                             }),
                  want)
            << c.file << ": " << c.name;
    }
}

TEST(GuidePictureFiles, BrokenFilesAreRefused) {
    kivrel_test::TempDir dir;
    auto cut = [](const std::string& s, size_t keep) { return s.substr(0, keep); };
    auto patch = [](std::string s, size_t at, const std::string& with) { return s.replace(at, with.size(), with); };
    const std::string png = fx::png(), tiff = fx::tiff(dir.path()), exr = fx::exr(dir.path());
    // An OpenEXR whose pixels fail to load after its header read (found by the fuzzer: it was freed twice).
    const std::string failed_load =
        kivrel_test::read_file(fs::path(KIVREL_SOURCE_DIR) / "fuzz/corpus/picture_file/exr-failed-load").substr(1);
    const std::pair<const char*, std::string> cases[] = {
        {"a.png", cut(png, png.size() / 2)},
        {"a.jpg", "\xFF\xD8\xFF not really"},
        {"a.gif", cut(fx::gif(), 19)},
        {"b.gif", patch(fx::gif(), 29, "\x0D")},  // an LZW code size above 12
        {"a.webp", cut(fx::webp(), 30)},
        {"a.tif", cut(tiff, 12)},
        {"a.exr", cut(exr, exr.size() / 2)},
        {"b.exr", failed_load},
        {"a.qoi", cut(fx::qoi(), 16)},
        {"a.dds", cut(fx::dds_bc1(), 130)},
        {"b.dds", fx::dds_header(2, 2, "ATI2") + std::string(16, '\0')},
        {"a.ico", cut(fx::ico(), 40)},
        {"a.ff", cut(fx::farbfeld(), 20)},
        {"a.pbm", "P1 2 2 1 0 1"},
        {"a.ppm", "P3 1 1 255 300 0 0"},
        {"b.ppm", "P6 4444444444444 1 255\n"},  // a header number past 32 bits
        {"c.ppm", "P6 2 1 255\n\x01\x02\x03"},  // short of samples
        {"a.pam", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 9\nMAXVAL 255\nENDHDR\nxxxxxxxxx"},
        {"a.tga", "x"},
    };
    for (const auto& [file, bytes] : cases) {
        const auto kind = *pf::kind_of(file);
        auto r = pf::decode(bytes_of(bytes), kind);
        ASSERT_FALSE(r) << file;
        EXPECT_EQ(r.error().rfind("it is not a readable ", 0), 0u) << file << ": " << r.error();
    }
    auto empty = pf::read(kivrel_test::write_file(dir / "e.png", ""));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "the file is empty");
    EXPECT_FALSE(kivrel::guide::shots::read_picture(dir / "e.png"));
}

namespace {

// The most memory the process has held, in kB (VmHWM).
uint64_t peak_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

// What `body` returns, run in a child; or the megabytes of memory it came to hold when that is
// more than `limit_mb` (a library that refuses a picture when an allocation fails would hide
// from a cap on the address space what it writes while it can).
std::string within_held_memory(uint64_t limit_mb, const std::function<std::string()>& body) {
    return kivrel_test::within_memory(uint64_t{2} << 30, [&] {
        ::alarm(60);  // a reader that never ends fails the case
        const uint64_t before = peak_kb();
        std::string text = body();
        const uint64_t held = (peak_kb() - before) >> 10;
        return held > limit_mb ? "it came to " + std::to_string(held) + " MB" : text;
    });
}

// The frame header's sides of a JPEG changed in place.
std::string jpeg_claiming(std::vector<uint8_t> f, uint16_t side) {
    for (size_t i = 0; i + 9 < f.size(); ++i)
        if (f[i] == 0xFF && (f[i + 1] & 0xF0) == 0xC0 && f[i + 1] != 0xC4 && f[i + 1] != 0xCC) {
            f[i + 5] = f[i + 7] = uint8_t(side >> 8);
            f[i + 6] = f[i + 8] = uint8_t(side);
            break;
        }
    return std::string(f.begin(), f.end());
}

// An 8000 × 8000 lossy WebP holding the data of 16 × 16 pixels (the frame header's sides changed).
std::string lossy_webp_claiming_8000() {
    std::vector<uint8_t> rgb(16 * 16 * 3);
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = uint8_t(i * 37);
    uint8_t* out = nullptr;
    const size_t n = WebPEncodeRGB(rgb.data(), 16, 16, 48, 80, &out);
    std::string s(reinterpret_cast<const char*>(out), n);
    WebPFree(out);
    const size_t start = s.find("\x9D\x01\x2A");  // the key frame's start code, then the sides
    s.replace(start + 3, 4, fx::le16(8000) + fx::le16(8000));
    return s;
}

// A BMP picture of an icon, 32 bits a pixel, of one colour (BGRA), its mask after it.
std::string icon_bmp(uint32_t side, uint32_t bgra) {
    std::string s = fx::le32(40) + fx::le32(side) + fx::le32(side * 2) + fx::le16(1) + fx::le16(32) + fx::le32(0) +
                    fx::le32(0) + std::string(16, '\0');
    for (uint32_t i = 0; i < side * side; ++i) s += fx::le32(bgra);
    return s + std::string(size_t((side + 31) / 32 * 4) * side, '\0');
}

}  // namespace

// Tiny files declaring pictures within the limits but far beyond what their bytes hold, in every
// kind: each is refused having taken little memory (a 70-byte PNG whose data chunk declared 1.3 GB
// took 2 s under the fuzzer), and those whose reader tells why say so. Beside each, a sound
// picture with the same trait reads: a few bytes may hold many pixels (one colour in a lossless
// code, in runs or in one Group 4 strip, an arithmetic-coded plain band, a small image on a large
// canvas), and what it costs follows the pixels it decodes to, not its file's size.
TEST(GuidePictureFiles, TinyFilesClaimingHugePicturesAreRefusedWithoutTheirMemory) {
    kivrel_test::TempDir dir;
    auto patch = [](std::string s, size_t at, const std::string& with) { return s.replace(at, with.size(), with); };
    const fs::path corpus = fs::path(KIVREL_SOURCE_DIR) / "fuzz/corpus/picture_file";
    const std::string side = fx::be32(8000), side16 = fx::le16(8000);
    const std::string png = patch(patch(fx::png(), 16, side), 20, side);
    std::string hdr = fx::stb_written("hdr");
    hdr.replace(hdr.find("-Y 1 +X 1"), 9, "-Y 8000 +X 8000");
    std::string exr = fx::exr(dir.path());
    {
        const size_t at = exr.find(std::string("dataWindow\0box2i\0", 17)) + 17 + 4;
        exr.replace(at + 8, 8, fx::le32(7999) + fx::le32(7999));
    }
    std::vector<uint8_t> rgb(16 * 16 * 3, 200);
    const auto jpeg = [&](bool progressive, bool arithmetic) {
        return jpeg_claiming(kivrel_test::write_jpeg(rgb, {16, 16, JCS_RGB, JCS_UNKNOWN, progressive, arithmetic}), 8000);
    };
    // Arithmetic-coded data reads zeros past its end: the bytes ending before the end marker (in
    // a progressive file, in its first scan) tell that it was cut.
    const std::string cut_arithmetic = jpeg(false, true).substr(0, jpeg(false, true).size() - 2);
    const std::string cut_progressive_arithmetic = jpeg(true, true).substr(0, jpeg(true, true).find("\xFF\xDA") + 16);
    // A picture over a plain band, in Huffman and arithmetic codes.
    const auto banded = [](bool progressive, bool arithmetic) {
        const auto samples = kivrel_test::over_plain_band(64, 256, 96);
        const auto f = kivrel_test::write_jpeg(samples, {64, 256, JCS_RGB, JCS_UNKNOWN, progressive, arithmetic});
        return std::string(f.begin(), f.end());
    };
    std::string ico_png = fx::ico(true, true);
    ico_png = patch(patch(ico_png, 6 + 32 + 16, side), 6 + 32 + 20, side);
    std::string ico_bmp = fx::ico(false);
    ico_bmp.replace(6 + 16 + 4, 8, fx::le32(8000) + fx::le32(16000));
    // The canvas's sides, then the image's: codes that end after one pixel of 8000 square.
    const std::string gif = patch(patch(patch(patch(fx::gif(), 6, side16), 8, side16), 24, side16), 26, side16);
    // A 40 × 10 image at (100, 50) on a 1920 × 1080 canvas (as an editor crops a frame to its
    // opaque part and keeps the screen).
    const std::string small_on_large = patch(patch(patch(fx::lzw_gif(40, 10, false, stripes), 6, fx::le16(1920)), 8,
                                                   fx::le16(1080)),
                                             26, fx::le16(100) + fx::le16(50));
    const std::string early = ": its data ends early";
    constexpr uint32_t BLACK = 0x000000FF, WHITE = 0xFFFFFFFF, BAND = 0x5A7896FF;  // the band: 90, 120, 150
    struct Probe {
        uint32_t x, y, rgba;
        int off = 0;  // how far each channel may be (lossy kinds)
    };
    struct Sound {
        const char* name;
        std::string bytes;
        uint32_t w, h;
        std::vector<Probe> probes;
        std::string twin = "";  // a file of the same kind whose pixels these equal
    };
    struct Case {
        const char* name;
        const char* file;
        std::string bytes;
        std::string told;  // after "it is ", when the reason is more than "not a readable ..."
        Sound sound;
    };
    const std::vector<Probe> band = {{0, 255, BAND, 3}, {63, 200, BAND, 3}};
    const Case cases[] = {
        {"33554432 × 1, 70 bytes", "a.png", kivrel_test::read_file(corpus / "png-33554432x1").substr(1),
         "33554432 × 1 pixels; Guide takes at most 16384 a side and 64 megapixels",
         {"16384 × 1, the widest", fx::black_png(16384, 1, 8), 16384, 1, {{0, 0, BLACK}, {16383, 0, BLACK}}}},
        {"8000 square", "b.png", png, "not a readable PNG picture" + early,
         {"2048 square of one grey", fx::black_png(2048, 2048, 8), 2048, 2048, {{2047, 2047, BLACK}}}},
        {"a chunk of 1.3 GB", "e.png", kivrel_test::read_file(corpus / "png-chunk-claiming-1342177292-bytes").substr(1),
         "not a readable PNG picture" + early,
         {"a chunk of 1 MB within the file",
          fx::black_png(2, 2, 8, false, fx::png_chunk("tEXt", std::string("Comment\0", 8) + std::string(1 << 20, 'x'))),
          2, 2, {{1, 1, BLACK}}}},
        {"8000 square, interlaced", "c.png", patch(png, 28, "\x01"), "not a readable PNG picture" + early,
         {"2048 square, interlaced", fx::black_png(2048, 2048, 8, true), 2048, 2048, {{2047, 2047, BLACK}}}},
        {"8000 square of one bit", "d.png", patch(patch(png, 24, "\x01"), 25, std::string(1, '\0')),
         "not a readable PNG picture" + early,
         {"2048 square of one bit", fx::black_png(2048, 2048, 1), 2048, 2048, {{17, 2000, BLACK}}}},
        {"baseline, 8000 square", "a.jpg", jpeg(false, false), "",
         {"baseline, over a plain band", banded(false, false), 64, 256, band}},
        {"progressive, 8000 square", "b.jpg", jpeg(true, false), "",
         {"progressive, over a plain band", banded(true, false), 64, 256, band}},
        {"arithmetic, 8000 square, cut before its end marker", "c.jpg", cut_arithmetic, "",
         {"arithmetic, over a plain band", banded(false, true), 64, 256, band, banded(false, false)}},
        {"progressive and arithmetic, 8000 square, cut in its first scan", "d.jpg", cut_progressive_arithmetic, "",
         {"progressive and arithmetic, over a plain band", banded(true, true), 64, 256, band, banded(true, false)}},
        {"an 8000 square image whose codes end after one pixel", "a.gif", gif, "not a readable GIF picture" + early,
         {"a 40 × 10 image on a 1920 × 1080 canvas", small_on_large, 1920, 1080,
          {{100, 50, STRIPE_COLOURS[stripes(0, 0)]}, {139, 59, STRIPE_COLOURS[stripes(39, 9)]}, {0, 0, 0}, {1919, 1079, 0}}}},
        {"lossy, 8000 square", "a.webp", lossy_webp_claiming_8000(), "",
         {"lossless, 4096 square of one colour", fx::one_colour_webp(4096, 4096, 0x336699FF), 4096, 4096,
          {{0, 0, 0x336699FF}, {4095, 4095, 0x336699FF}}}},
        {"8000 square, one strip", "a.tif", with_sides(fx::tiff(dir.path()), 8000), "not a readable TIFF picture" + early,
         {"a white page of 2048 square in one Group 4 strip", fx::white_page_tiff(dir.path(), 2048, 2048), 2048, 2048,
          {{0, 0, WHITE}, {2047, 2047, WHITE}}}},
        {"raw, 8000 square", "a.tga", std::string("\0\0\x02", 3) + std::string(9, '\0') + side16 + side16 + "\x20\x20",
         "not a readable TGA picture" + early,
         {"run-length, 2048 square of one colour", fx::one_colour_tga(2048, 2048, 0xFF336699), 2048, 2048,
          {{2047, 2047, 0x336699FF}}}},
        {"BC1, 8000 square", "a.dds", fx::dds_header(8000, 8000, "DXT1") + fx::dds_bc1().substr(128), "",
         {"BC1, 256 square, every block", fx::one_colour_bc1(256, 256, 0xF800), 256, 256, {{255, 255, 0xFF0000FF}}}},
        {"8000 square", "a.bmp", patch(patch(fx::stb_written("bmp"), 18, fx::le32(8000)), 22, fx::le32(8000)),
         "not a readable BMP picture" + early,
         {"1024 square of one bit, every row", fx::one_bit_bmp(1024, 1024, 0x336699), 1024, 1024,
          {{1023, 0, 0x336699FF}}}},
        {"a PNG of 8000 square", "a.ico", ico_png, "not a readable PNG picture" + early,
         {"a PNG of 2048 square of one bit", fx::icon_of(fx::black_png(2048, 2048, 1)), 2048, 2048, {{9, 9, BLACK}}}},
        {"a BMP of 8000 square", "b.ico", ico_bmp, "",
         {"a BMP of 64 square, every row", fx::icon_of(icon_bmp(64, 0xFF336699)), 64, 64, {{63, 63, 0x336699FF}}}},
        {"8000 square", "a.hdr", hdr, "not a readable HDR picture" + early,
         // 0.5 becomes 186 after the 2.2 gamma.
         {"2048 × 512 of one colour, in runs", fx::one_colour_hdr(2048, 512, 1.0f, 0.5f, 0.0f), 2048, 512,
          {{2047, 511, 0xFFBA00FF}}}},
        {"8000 square", "a.exr", exr, "",
         // 0.25 becomes 136 after the 2.2 gamma.
         {"1024 square of one colour, deflated", fx::one_colour_exr(dir.path(), 1024, 1024, 0.25f, 0.0f, 1.0f), 1024,
          1024, {{1023, 1023, 0x8800FFFF}}}},
        {"binary, 8000 square", "a.ppm", "P6 8000 8000 255\n\x01\x02\x03", "",
         {"binary, every sample", std::string("P6 2 1 255\n\x01\x02\x03\x04\x05\x06", 17), 2, 1, {{1, 0, 0x040506FF}}}},
        {"text, 8000 square", "b.ppm", "P3 8000 8000 255 1 2 3", "",
         {"text, every sample", "P3 2 1 255 1 2 3 4 5 6", 2, 1, {{1, 0, 0x040506FF}}}},
        {"bits, 8000 square", "a.pbm", "P4 8000 8000\n\x01", "",
         {"bits, every row", std::string("P4 16 2\n\xFF\xFF\x00\x00", 12), 16, 2, {{15, 0, BLACK}, {15, 1, WHITE}}}},
        {"8000 square", "a.pam", "P7\nWIDTH 8000\nHEIGHT 8000\nDEPTH 4\nMAXVAL 255\nENDHDR\nxxxx", "",
         {"every sample", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\nxxxx", 1, 1, {{0, 0, 0x78787878}}}},
        {"8000 square", "a.qoi", fx::qoi(8000, 8000), "",
         {"2048 square of one colour, in runs", fx::one_colour_qoi(2048, 2048, 0x336699), 2048, 2048,
          {{2047, 2047, 0x336699FF}}}},
        {"8000 square", "a.ff", fx::farbfeld(8000, 8000), "",
         {"every sample", fx::farbfeld(), 1, 1, {{0, 0, 0x12345600}}}},
    };
    for (const auto& c : cases) {
        const auto kind = *pf::kind_of(c.file);
        ASSERT_LT(c.bytes.size(), 1024u) << c.file;
        const std::string want =
            "it is " + (c.told.empty() ? "not a readable " + std::string(pf::name(kind)) + " picture" : c.told);
        EXPECT_EQ(within_held_memory(16, [&] {
                      auto r = pf::decode(bytes_of(c.bytes), kind);
                      return r ? std::string("decoded") : r.error();
                  }),
                  want)
            << c.file << ": " << c.name;
        // The sound one's memory: a few times its pixels' (libraries keep a copy or two of them,
        // float kinds their samples as floats too).
        const Sound& s = c.sound;
        const uint64_t pixels_mb = (uint64_t(s.w) * s.h * 4) >> 20;
        EXPECT_EQ(within_held_memory(10 * pixels_mb + 16,
                                     [&] {
                                         auto r = pf::decode(bytes_of(s.bytes), kind);
                                         if (!r) return r.error();
                                         std::string got = std::to_string(r->width) + " × " + std::to_string(r->height);
                                         if (r->width != s.w || r->height != s.h) return got;
                                         for (const auto& p : s.probes) {
                                             const uint32_t v = pixel(*r, p.x, p.y);
                                             bool off = false;
                                             for (int k = 0; k < 4; ++k)
                                                 off |= std::abs(int(v >> (8 * k) & 0xFF) - int(p.rgba >> (8 * k) & 0xFF)) > p.off;
                                             char text[40];
                                             std::snprintf(text, sizeof text, " %u,%u: %08X", p.x, p.y, v);
                                             if (off) got += text;
                                         }
                                         if (!s.twin.empty()) {
                                             auto twin = pf::decode(bytes_of(s.twin), kind);
                                             if (!twin || twin->rgba != r->rgba) got += " unlike its twin";
                                         }
                                         return got;
                                     }),
                  std::to_string(s.w) + " × " + std::to_string(s.h))
            << c.file << ": " << s.name;
    }
}

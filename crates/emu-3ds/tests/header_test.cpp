/*
 * Tests how 3DS game files are recognised, read and unpacked. The test builds each file from the
 * shared Ncch, ncsd, cia and smdh builders and writes it into a temporary folder that belongs to
 * one process. It then compares the kind, ids, code, title, encryption flag and error texts that
 * come back. The ThreeDs fixture makes the folder in SetUp and deletes it with everything inside
 * in TearDown. Files written with the same name in one test replace each other, and several tests
 * depend on that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <zlib.h>

#include "emu_3ds/cia.hpp"
#include "emu_3ds/header.hpp"
#include "kivrel_test/three_ds_files.hpp"

namespace fs = std::filesystem;
using emu_3ds::header::Kind;

namespace {

using namespace kivrel_test::three_ds;

// Fixture for tests that need real files on disk. Each test gets a fresh, empty folder.
class ThreeDs : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the folder name keeps two test processes running at once from sharing
        // or deleting each other's files.
        dir = fs::temp_directory_path() / ("3ds-test-" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Writes the bytes as a binary file and returns its path. The temporary stream is flushed and
    // closed at the end of the statement, so the file is complete before anyone reads it. An
    // existing file with the same name is replaced.
    fs::path file(const std::string& name, const Bytes& b) {
        fs::path p = dir / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
        return p;
    }
    fs::path dir;
};

// The cases show that matching ignores letter case and folders, needs a name before the dot
// (".3ds" fails), and looks only at the last extension ("a.3ds.zip" fails).
TEST(IsGame, Names) {
    struct Case { const char* path; bool game; };
    const Case cases[] = {{"Game.3DS", true}, {"x/game.Z3DSX", true}, {"a.cia", true}, {"a.cxi", true},
                          {"a.3dsx", true},   {"a.zcci", true},       {"a.zcxi", true}, {"a.cci", true},
                          {".3ds", false},    {"game", false},        {"..", false},    {"a.nds", false},
                          {"a.3ds.zip", false}};
    for (const auto& c : cases) EXPECT_EQ(emu_3ds::is_game(c.path), c.game) << c.path;
}

// Both images wrap the same executable. With a media id of 0 the title id comes from the
// executable. A nonzero media id such as 0x1234 takes its place.
TEST_F(ThreeDs, CartridgeImageTakesProgramIdWhenMediaIdIsZero) {
    Ncch n;
    auto h = emu_3ds::header::read(file("game.3ds", ncsd(n.build(), 0)));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->kind, Kind::CartridgeImage);
    EXPECT_EQ(h->title_id, 0x0004000000055D00u);
    EXPECT_EQ(h->product_code, "CTR-P-APAE");
    EXPECT_EQ(h->title, "Pokémon X");
    EXPECT_EQ(h->extdata_id, 0x55Du);
    EXPECT_FALSE(h->encrypted);

    auto m = emu_3ds::header::read(file("media.cci", ncsd(n.build(), 0x1234)));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->title_id, 0x1234u);
}

// With the encrypted flag set, only the title id and product code still come through. The title
// and the extra-data id are expected to be absent.
TEST_F(ThreeDs, EncryptedExecutableKeepsIdAndCodeOnly) {
    Ncch n;
    n.encrypted = true;
    auto h = emu_3ds::header::read(file("enc.cxi", n.build()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, Kind::Executable);
    EXPECT_TRUE(h->encrypted);
    EXPECT_EQ(h->title_id, n.program_id);
    EXPECT_EQ(h->product_code, "CTR-P-APAE");
    EXPECT_FALSE(h->title);
    EXPECT_FALSE(h->extdata_id);
}

// Product codes are trimmed ("  AB-1  " gives "AB-1"), and they are dropped when they contain a
// space or bytes outside ASCII. Titles have their runs of spaces collapsed and their ends trimmed.
// A blank English title falls back to the Japanese one. A lone surrogate 0xD800 turns into U+FFFD,
// which is the UTF-8 bytes EF BF BD.
TEST_F(ThreeDs, ProductCodesAndTitles) {
    struct Case {
        std::string product;
        std::u16string english;
        std::optional<std::string> code, title;
    };
    const Case cases[] = {
        {"CTR-P-ABCE", u"  Two  Words ", "CTR-P-ABCE", "Two Words"},
        {"CTR P", u"   ", std::nullopt, "ポケモン"},  // blank English falls back to Japanese
        {std::string("CTR-\xC3\xA9"), u"X\xD800Y", std::nullopt, "X\xEF\xBF\xBDY"},
        {std::string("\xFF\xFE"), u"Ok", std::nullopt, "Ok"},
        {"  AB-1  ", u"Ok", "AB-1", "Ok"},
    };
    for (const auto& c : cases) {
        Ncch n;
        n.product = c.product;
        // The first argument is the Japanese title and the second is the English one. Each case
        // uses its own English text.
        n.icon = smdh(u"ポケモン", c.english);
        auto h = emu_3ds::header::read(file("t.cxi", n.build()));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->product_code, c.code) << c.product;
        EXPECT_EQ(h->title, c.title) << c.product;
    }
}

// With attributes 0x02, the id is taken from bits 20 and up of the accessible field: 0xABCDE << 20
// gives 0xABCDE. If that field is 0, the extdata field is used from bit 40 up, so 0x42 << 40 | 7
// gives 0x42 and the low 7 is ignored. With both fields cleared there is no id at all.
TEST_F(ThreeDs, ExtraDataIdWithExtendedAccess) {
    Ncch n;
    n.attributes = 0x02;
    n.accessible = uint64_t(0xABCDE) << 20;  // only the middle field
    auto h = emu_3ds::header::read(file("x.cxi", n.build()));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->extdata_id, 0xABCDEu);
    n.accessible = 0;
    n.extdata = uint64_t(0x00042) << 40 | 7;
    h = emu_3ds::header::read(file("x.cxi", n.build()));
    EXPECT_EQ(h->extdata_id, 0x42u);
    n.attributes = 0;
    n.extdata = 0;
    h = emu_3ds::header::read(file("x.cxi", n.build()));
    EXPECT_FALSE(h->extdata_id);
}

// Builds a 3DSX header by hand. It has the magic text at 0, the value 44 at offset 4, the icon's
// offset (64) at 0x20 and the icon's size at 0x24. The icon then follows at offset 64.
TEST_F(ThreeDs, Homebrew) {
    Bytes b(44);
    put_text(b, 0, "3DSX");
    put_le(b, 4, 44, 2);
    put_le(b, 0x20, 64, 4);
    Bytes icon = smdh(u"", u"Homebrew App");
    put_le(b, 0x24, icon.size(), 4);
    // Zero padding brings the icon to offset 64, which is the value stored at 0x20.
    b.resize(64);
    b.insert(b.end(), icon.begin(), icon.end());
    auto h = emu_3ds::header::read(file("hb.3dsx", b));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, Kind::Homebrew);
    EXPECT_EQ(h->title, "Homebrew App");
    // With 32 in place of 44 at offset 4, the file still reads as homebrew, but the test expects
    // no title.
    put_le(b, 4, 32, 2);
    h = emu_3ds::header::read(file("hb.3dsx", b));
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->title);
}

// A .zcci name is taken as compressed on its name alone, even though its bytes are filler. The
// same bytes named .3ds are rejected with the full message. An NCSD wrapped around 300 zero bytes
// fails because its executable partition is short. A file that does not exist reports not_found
// rather than a format error.
TEST_F(ThreeDs, CompressedAndUnknown) {
    auto z = emu_3ds::header::read(file("g.zcci", Bytes(600, 0x11)));
    ASSERT_TRUE(z);
    EXPECT_EQ(z->kind, Kind::Compressed);
    fs::path junk = file("g.3ds", Bytes(600, 0x11));
    auto u = emu_3ds::header::read(junk);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(),
              junk.string() + " is not a 3DS game: it is not a cartridge image, an executable or homebrew");
    auto cut = emu_3ds::header::read(file("cut.3ds", ncsd(Bytes(300), 1)));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "the game's executable partition is missing or cut short");
    EXPECT_TRUE(emu_3ds::header::read(dir / "missing.3ds").error().not_found());
}

// The package's fourth argument puts a 100-byte content before the executable. The executable's
// own program id is preferred, and the title metadata's id 0x99 is used when that id is 0. An
// encrypted package also falls back to 0x99 and gives no product code.
TEST_F(ThreeDs, CiaPackages) {
    Ncch own;
    auto h = emu_3ds::header::read(file("own.cia", cia(own.build(), 0x99, false, 100)));
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->kind, Kind::Cia);
    EXPECT_EQ(h->title_id, own.program_id);  // the executable's own ID wins
    EXPECT_EQ(h->title, "Pokémon X");

    Ncch none;
    none.program_id = 0;
    h = emu_3ds::header::read(file("tmd.cia", cia(none.build(), 0x99, false)));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->title_id, 0x99u);

    h = emu_3ds::header::read(file("enc.cia", cia(own.build(), 0x99, true)));
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->encrypted);
    EXPECT_EQ(h->title_id, 0x99u);
    EXPECT_FALSE(h->product_code);

    // Contents before the executable move it by their size rounded up to 64 bytes.
    Bytes pkg = cia(own.build(), 0x99, false, 100);
    auto f = emu_3ds::File::open_read(file("l.cia", pkg));
    auto l = emu_3ds::cia::layout(*f, "l.cia");
    ASSERT_TRUE(l);
    // The 100-byte content is rounded up to 128 bytes. The expected offset places the executable
    // flush against the end of the package, and its size is exactly the executable's own size.
    EXPECT_EQ(l->offset, pkg.size() - own.build().size());
    EXPECT_EQ(l->size, own.build().size());

    struct Bad { Bytes bytes; const char* why; };
    // Each refusal is tested through layout directly. Its message starts with the name passed in,
    // "bad.cia", not the file's full path.
    const Bad bad[] = {
        {cia(own.build(), 1, false, 0, 0x10004, false), "it holds no executable"},
        {cia(own.build(), 1, false, 0, 0x10006), "its title metadata's signature is of an unknown type"},
        {Bytes(0x100), "its header is cut short"},
    };
    for (const auto& b : bad) {
        auto fb = emu_3ds::File::open_read(file("bad.cia", b.bytes));
        auto e = emu_3ds::cia::layout(*fb, "bad.cia");
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().message(), std::string("bad.cia is not a 3DS title the app can open: ") + b.why);
    }
}

// Files up to 64 MiB are hashed whole with CRC-32. Above that limit, the hash covers the first 1
// MiB followed by the file size as 8 little-endian bytes. For a file of 64 MiB + 1 byte, that is
// 1,048,576 + 8 bytes.
TEST_F(ThreeDs, IdentityOfLargeFilesUsesFirstMegabyteAndSize) {
    auto make = [&](uint64_t size) {
        fs::path p = dir / "big.3ds";
        { std::ofstream(p, std::ios::binary) << "head"; }
        fs::resize_file(p, size);
        return p;
    };
    // zlib's CRC-32, started from the value crc32 gives for no data.
    auto crc = [](const Bytes& b) { return uint32_t(crc32(crc32(0, Z_NULL, 0), b.data(), uInt(b.size()))); };
    const uint64_t limit = 64ull << 20;

    Bytes whole(limit);
    std::memcpy(whole.data(), "head", 4);
    EXPECT_EQ(*emu_3ds::header::identity(make(limit)), crc(whole));

    Bytes head(1 << 20);
    std::memcpy(head.data(), "head", 4);
    // Writing at head.size() appends the 8 size bytes after the first megabyte.
    put_le(head, head.size(), limit + 1, 8);
    EXPECT_EQ(*emu_3ds::header::identity(make(limit + 1)), crc(head));

    EXPECT_TRUE(emu_3ds::header::identity(dir / "missing").error().not_found());
}

}  // namespace

// The first extract writes the executable as Games/Title.cxi. A second extract of the same package
// finds that file and leaves its write time unchanged. Packages with different executables under
// the same name get " (2)" and then " (3)".
TEST_F(ThreeDs, CiaExtractWritesReusesAndNumbers) {
    Ncch own;
    Bytes exe = own.build();
    fs::path games = dir / "Games";
    auto first = emu_3ds::cia::extract(file("Title.cia", cia(exe, 0x99, false, 100)), games);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, games / "Title.cxi");
    std::ifstream in(*first, std::ios::binary);
    Bytes written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, exe);
    auto stamp = fs::last_write_time(*first);
    // This is the same path that file() returned for the first package.
    auto again = emu_3ds::cia::extract(dir / "Title.cia", games);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, games / "Title.cxi");
    EXPECT_EQ(fs::last_write_time(*again), stamp);  // found, not written again

    Ncch other;
    other.product = "CTR-P-OTHR";
    auto second = emu_3ds::cia::extract(file("Title.cia", cia(other.build(), 0x99, false)), games);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, games / "Title (2).cxi");
    Ncch third;
    third.product = "CTR-P-THRD";
    auto numbered = emu_3ds::cia::extract(file("Title.cia", cia(third.build(), 0x99, false)), games);
    ASSERT_TRUE(numbered);
    EXPECT_EQ(*numbered, games / "Title (3).cxi");
}

// Every refusal below has to happen before anything is written, which is why the Games folder must
// never appear. Each case overwrites Bad.cia and then extracts from it.
TEST_F(ThreeDs, CiaExtractRefusesBeforeWriting) {
    Ncch plain, locked;
    locked.encrypted = true;
    Bytes whole = cia(plain.build(), 0x99, false);
    // Dropping the last 700 bytes cuts into the executable at the end of the package.
    Bytes cut(whole.begin(), whole.end() - 700);
    Bytes wrong_size = cia(plain.build(), 0x99, false);
    // Raises one byte 0x104 bytes into the executable. The expected message shows that this makes
    // its size disagree with the title metadata.
    wrong_size[wrong_size.size() - plain.build().size() + 0x104] += 1;
    struct Case {
        Bytes bytes;
        std::string message;
    };
    fs::path pkg = dir / "Bad.cia";
    const Case cases[] = {
        {cia(plain.build(), 0x99, true), pkg.string() + " is encrypted: Azahar plays only decrypted games"},
        {cia(locked.build(), 0x99, false), pkg.string() + " is encrypted: Azahar plays only decrypted games"},
        {cut, pkg.string() + " is not a 3DS title the app can open: it is cut short"},
        {wrong_size, pkg.string() + " is not a 3DS title the app can open: its executable's size differs from its "
                                    "title metadata's"},
        {cia(Bytes(1024), 0x99, false),
         pkg.string() + " is not a 3DS title the app can open: its first content is not a 3DS executable"},
    };
    for (const auto& c : cases) {
        file("Bad.cia", c.bytes);
        auto r = emu_3ds::cia::extract(pkg, dir / "Games");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_FALSE(fs::exists(dir / "Games"));
    }
}

// The two numbers add to 110, which is past the 100 bytes of the source. The read fails, and
// neither the output nor any temporary file is left behind. With 50 and 50 the read ends exactly
// at byte 100 and succeeds.
TEST_F(ThreeDs, WriteOutStopsWhenThePackageEndsFirst) {
    fs::path src = file("short.bin", Bytes(100, 7));
    auto f = emu_3ds::File::open_read(src);
    auto r = emu_3ds::cia::write_out(*f, 50, 60, dir / "out.cxi");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the title ended before its executable did");
    EXPECT_FALSE(fs::exists(dir / "out.cxi"));
    // Only the source .bin may remain, so any partial or temporary output would fail this check.
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".bin") << e.path();
    ASSERT_TRUE(emu_3ds::cia::write_out(*f, 50, 50, dir / "out.cxi"));
    EXPECT_EQ(fs::file_size(dir / "out.cxi"), 50u);
}

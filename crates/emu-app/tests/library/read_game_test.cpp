/*
 * Tests read_game, which turns a game file or a game folder into a record with platform, title,
 * serial, CRC-32 and a looked_up flag, and cached_pictures, which finds a game's box art and icon
 * in a cache folder. Each test writes its inputs under the fixture's dir with put or put_text and
 * reads them back. The second argument of read_game is the cache folder, where DS icons are
 * written; the third is the folder for patched games. stb_image is built here, static, only to
 * decode the icon PNG that read_game writes.
 */
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include "boxart/boxart.hpp"
#include "fixtures.hpp"
#include "library/files.hpp"

using namespace library_test;
using kivrel::library::read_game;
using kivrel::rom_info::Platform;

namespace {

class ReadGame : public TempDir {};

TEST_F(ReadGame, GameBoyPlatformsAndTitles) {
    struct Case {
        const char* name;
        Bytes rom;
        Platform platform;
        const char* title;
    };
    // A ROM too short to hold the header's flag byte still reads as a game: Gb, titled from its
    // file stem.
    Bytes short_rom(0x143, 0);
    // The header's flag byte decides the platform over the extension: Game.gb is Gbc and Mono.gbc
    // is Gb. A file stem that is only a region or dump tag gives way to the header title, which is
    // trimmed. An all-space header falls back to the stem. The sixteen-character case shows the
    // flag byte is read as the title's last character.
    const Case cases[] = {
        {"Game.GBC", gb_rom("COLOURGAME", 0x80), Platform::Gbc, "Game"},
        {"Game.gb", gb_rom("COLOURGAME", 0xC0), Platform::Gbc, "Game"},
        {"Mono.gbc", gb_rom("MONO", 0x7F), Platform::Gb, "Mono"},
        {" (USA).gb", gb_rom("SIXTEEN CHARS!!X", 0x41), Platform::Gb, "SIXTEEN CHARS!!A"},
        {" (Europe).cgb", gb_rom("FIFTEEN CHARS!!", 0x80), Platform::Gbc, "FIFTEEN CHARS!!"},
        {" [b].gb", gb_rom("  PADDED ", 0x00), Platform::Gb, "PADDED"},
        {" (Japan).gb", gb_rom("    ", 0x00), Platform::Gb, " (Japan)"},
        {"tiny.gb", short_rom, Platform::Gb, "tiny"},
    };
    for (const auto& c : cases) {
        fs::path p = put(c.name, c.rom);
        auto g = read_game(p, std::nullopt, std::nullopt);
        ASSERT_TRUE(g) << g.error();
        EXPECT_EQ(g->platform, c.platform) << c.name;
        EXPECT_EQ(g->title, c.title) << c.name;
        EXPECT_FALSE(g->serial);
        EXPECT_FALSE(g->looked_up);
        // Removed so that the next case's file is the only game in the folder.
        fs::remove(p);
    }
}

TEST_F(ReadGame, GbaSerialsAndChecksum) {
    auto g = read_game(put("Emerald.gba", gba_rom("POKEMON EMER", "BPEE")), std::nullopt, std::nullopt);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->platform, Platform::Gba);
    EXPECT_EQ(g->serial, "BPEE");
    Bytes rom = gba_rom("POKEMON EMER", "BPEE");
    // The CRC-32 covers the whole file, computed with zlib from its initial value.
    EXPECT_EQ(g->crc32, uint32_t(crc32(crc32(0, Z_NULL, 0), rom.data(), uInt(rom.size()))));

    // A serial whose fourth byte is NUL is not kept.
    Bytes three = gba_rom("X", std::string("BPE\0", 4));
    auto h = read_game(put("three.agb", three), std::nullopt, std::nullopt);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->serial);
}

TEST_F(ReadGame, DsBannerTitleAndIcon) {
    fs::path cache = dir / "cache";
    // Only the banner title's first line is kept, trimmed, whether lines end in \n or \r\n.
    for (const auto& title : {std::u16string(u"Game\nSubtitle\nMaker"), std::u16string(u" Game \r\nSub\r\nMaker")}) {
        fs::path p = put("Some_File.nds", nds_rom("ABCE", title));
        auto g = read_game(p, cache, std::nullopt);
        ASSERT_TRUE(g) << g.error();
        EXPECT_EQ(g->platform, Platform::Nds);
        EXPECT_EQ(g->title, "Game");
        EXPECT_EQ(g->serial, "ABCE");
    }
    // Read again for its crc32, which keys the icon's file name in the cache.
    auto g = read_game(dir / "Some_File.nds", cache, std::nullopt);
    fs::path icon = kivrel::boxart::icon_path(cache, g->crc32);
    int w, h, n;
    unsigned char* px = stbi_load(icon.c_str(), &w, &h, &n, 4);
    ASSERT_TRUE(px);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 128);
    // RGBA of the 128x128 icon at (x, y), row-major with 4 bytes per pixel.
    auto at = [&](int x, int y) {
        const unsigned char* p = px + (y * 128 + x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // Source pixel (0,0) is blue, (1,0) transparent red, (2,0) green; each a 4x4 block.
    EXPECT_EQ(at(0, 0), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(at(3, 3), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(at(4, 0), (std::array<int, 4>{255, 0, 0, 0}));
    EXPECT_EQ(at(8, 3), (std::array<int, 4>{0, 255, 0, 255}));
    // With each source pixel scaled by 4, (127,127) and (123,124) fall in source pixels (31,31)
    // and (30,31).
    EXPECT_EQ(at(127, 127), (std::array<int, 4>{255, 0, 0, 0}));
    EXPECT_EQ(at(123, 124), (std::array<int, 4>{0, 255, 0, 255}));
    stbi_image_free(px);

    // A banner offset past the end still makes a record, without banner title and icon.
    fs::path far = put("far.nds", nds_rom("ABCE", u"Game", 0x10000));
    auto f = read_game(far, cache, std::nullopt);
    ASSERT_TRUE(f);
    // With no banner title, the title comes from the file stem.
    EXPECT_EQ(f->title, "far");
    EXPECT_EQ(f->serial, "ABCE");
    EXPECT_FALSE(fs::exists(kivrel::boxart::icon_path(cache, f->crc32)));
}

TEST_F(ReadGame, Refusals) {
    fs::path notes = put_text("notes.txt", "hello");
    auto a = read_game(notes, std::nullopt, std::nullopt);
    ASSERT_FALSE(a);
    // An unknown extension is refused before the file is opened.
    EXPECT_EQ(a.error(), notes.string() + " is not a .gb, .gbc, .gba, .nds or .3ds game");

    auto b = read_game(dir / "x.txt", std::nullopt, std::nullopt);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "Cannot read " + (dir / "x.txt").string() + ": No such file or directory");

    // Sized past the game cap: refused before it is read.
    fs::path big = put_text("big.gba", "x");
    // Only the size is set, so the refusal must come from the size and not from the content.
    fs::resize_file(big, kivrel::library::kGameCap + 1);
    auto c = read_game(big, std::nullopt, std::nullopt);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), big.string() + " is too big to be a game");

    auto d = read_game(dir / "missing.3ds", std::nullopt, std::nullopt);
    ASSERT_FALSE(d);
    // rfind at position 0 is a prefix test: the system's error text after the colon is left
    // unchecked.
    EXPECT_EQ(d.error().rfind("Cannot read " + (dir / "missing.3ds").string() + ": ", 0), 0u);
}

TEST_F(ReadGame, PatchedGamesKeepTheirFileNames) {
    fs::path hacks = dir / "Hacks";
    fs::path p = put("Hacks/Emerald Hack_v2.gba", gba_rom("POKEMON EMER", "BPEE"));
    // Inside the patched-games folder the stem is kept as it is and the game counts as looked up.
    // Outside it, underscores become spaces.
    auto g = read_game(p, std::nullopt, hacks);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->title, "Emerald Hack_v2");
    EXPECT_TRUE(g->looked_up);
    auto outside = read_game(put("Emerald Hack_v2.gba", gba_rom("X", "BPEE")), std::nullopt, hacks);
    EXPECT_EQ(outside->title, "Emerald Hack v2");
    EXPECT_FALSE(outside->looked_up);
}

TEST_F(ReadGame, RpgMakerFolders) {
    for (const char* name : {"One", "Two"}) {
        put_text(fs::path(name) / "Game.ini", "[Game]\nTitle=Essentials Quest\n");
        fs::create_directories(dir / name / "mkxp-z.app");
    }
    // The .app folder inside a game folder stands for that folder. Both folders hold the same
    // Game.ini yet get different CRCs.
    auto one = read_game(dir / "One" / "mkxp-z.app", std::nullopt, std::nullopt);
    auto two = read_game(dir / "Two", std::nullopt, std::nullopt);
    ASSERT_TRUE(one);
    ASSERT_TRUE(two);
    EXPECT_EQ(one->path, dir / "One");
    EXPECT_EQ(one->platform, Platform::RpgMaker);
    EXPECT_EQ(one->title, "Essentials Quest");
    EXPECT_TRUE(one->looked_up);
    EXPECT_NE(one->crc32, two->crc32);
    // Without a Title key, the folder's name is the title.
    put_text("Two/Game.ini", "[Game]\n");
    EXPECT_EQ(read_game(dir / "Two", std::nullopt, std::nullopt)->title, "Two");
}

TEST_F(ReadGame, ThreeDsThroughItsHeader) {
    // With the code at 0x150 and no readable title, the title comes from the stem with underscores
    // made spaces. The upper-case .3DS extension is accepted.
    Bytes ncch(512);
    text_at(ncch, 0x100, "NCCH");
    text_at(ncch, 0x150, "CTR-P-EKJA");  // encrypted: no icon title, the code still counts
    fs::path p = put("Pokemon_Sun.3DS", ncch);
    auto g = read_game(p, std::nullopt, std::nullopt);
    ASSERT_TRUE(g) << g.error();
    EXPECT_EQ(g->platform, Platform::N3ds);
    EXPECT_EQ(g->serial, "CTR-P-EKJA");
    EXPECT_EQ(g->title, "Pokemon Sun");
    EXPECT_EQ(g->crc32, uint32_t(crc32(crc32(0, Z_NULL, 0), ncch.data(), uInt(ncch.size()))));

    // An unreadable header is no error.
    auto junk = read_game(put("junk.cia", Bytes(16, 1)), std::nullopt, std::nullopt);
    ASSERT_TRUE(junk);
    EXPECT_FALSE(junk->serial);
}

TEST_F(ReadGame, CachedPictures) {
    fs::path cache = dir / "cache";
    // Without a cache folder there is never box art.
    EXPECT_FALSE(kivrel::library::cached_pictures(std::nullopt, 1).boxart);
    // Box art that does not hold PNG content is ignored, while an icon file is returned even when
    // empty.
    put_text("cache/boxart/00000001.png", "not a png");
    put_text("cache/icons/00000001.png", "");
    auto p = kivrel::library::cached_pictures(cache, 1);
    EXPECT_FALSE(p.boxart);
    EXPECT_EQ(p.icon, cache / "icons" / "00000001.png");
    put("cache/boxart/00000001.png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
    EXPECT_EQ(kivrel::library::cached_pictures(cache, 1).boxart, cache / "boxart" / "00000001.png");
}

}  // namespace

/*
 * Exercises romhack::make, which applies a patch to a game and writes the result under hacks(),
 * named after the patch with the game's extension. An identical earlier result is reused
 * untouched, a different result of the same name gets " (n)", and with no game given the base is
 * found by CRC among candidates. The failure cases check exact message texts, that none reads as a
 * missing game, and that failures never create the hacks folder.
 */
#include "fixtures.hpp"
#include "romhack/romhack.hpp"

using namespace import_test;
namespace romhack = kivrel::romhack;

namespace {

class Romhack : public Sandbox {
protected:
    // Forwards to romhack::make with no candidates unless a test gives some.
    emu_core::Result<fs::path, romhack::MakeError> make(const fs::path& patch, std::optional<fs::path> game,
                                                       const romhack::Candidates& c = {}) {
        return romhack::make(patch, game, c);
    }
};

// Recognised by extension regardless of case; a bare extension, a name without one, a path ending
// in "..", or an extension outside the list is not a patch.
TEST(RomhackNames, IsPatch) {
    for (const char* yes : {"a.ips", "A.UPS", "x.bps", "x.xdelta", "x.vcdiff", "x.apred", "x.apblue", "x.apcrystal",
                            "x.apemerald", "x.apfirered", "x.apleafgreen", "dir/Game.gba.bps"})
        EXPECT_TRUE(romhack::is_patch(yes)) << yes;
    for (const char* no : {".ips", "ips", "x.ip", "x.gba", "x.ips/..", "x.apsilver"})
        EXPECT_FALSE(romhack::is_patch(no)) << no;
}

TEST_F(Romhack, NamesReuseAndNumbering) {
    fs::path game = put("in/Emerald.gba", rom(1024, 1));
    fs::path kaizo = put("in/Kaizo.ips", ips(16, {0xAA}));
    // Kaizo.ips applied to Emerald.gba gives Kaizo.gba: the patch's stem with the game's
    // extension.
    auto first = make(kaizo, game);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, hacks() / "Kaizo.gba");
    auto before = fs::last_write_time(*first);
    // The same patch and game again return the same file, and its unchanged modification time
    // shows it was not rewritten.
    auto again = make(kaizo, game);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(fs::last_write_time(*first), before);

    fs::path other = put("in/b/Kaizo.ips", ips(16, {0xBB}));
    // Different bytes under the same result name get " (2)", then " (3)".
    EXPECT_EQ(*make(other, game), hacks() / "Kaizo (2).gba");
    fs::path third = put("in/c/Kaizo.ips", ips(16, {0xCC}));
    EXPECT_EQ(*make(third, game), hacks() / "Kaizo (3).gba");
    EXPECT_EQ(read_file(game), rom(1024, 1));  // never patched in place

    fs::path upper = put("in/Emerald2.GBA", rom(512, 2));
    Bytes target = rom(512, 3);
    fs::path hack = put("in/Hack.gba.bps", bps(rom(512, 2), target));
    // "Hack.gba.bps" drops the game extension inside the patch name too and takes the game's own
    // "GBA" with its case, giving Hack.GBA.
    auto named = make(hack, upper);
    ASSERT_TRUE(named) << named.error().message();
    EXPECT_EQ(*named, hacks() / "Hack.GBA");
    EXPECT_EQ(read_file(*named), target);
}

TEST_F(Romhack, FindsTheGameByChecksum) {
    fs::path game = put("in/Base.gbc", rom(512, 5));
    fs::path decoy = put("in/Decoy.gbc", rom(512, 6));
    fs::path patch = put("in/Mod.bps", bps(rom(512, 5), rom(600, 7)));
    // Candidates pair a CRC with a path; the BPS names its source's CRC, so the decoy is passed
    // over and so is gone.gbc, which matches but does not exist, leaving game.
    romhack::Candidates c{{crc(rom(512, 6)), decoy}, {crc(rom(512, 5)), dir / "in/gone.gbc"}, {crc(rom(512, 5)), game}};
    auto made = make(patch, std::nullopt, c);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, hacks() / "Mod.gbc");

    // This IPS patch gives no checksum to look for, so without a game it ends with no_game.
    auto none = make(put("in/Kaizo.ips", ips(0, {1})), std::nullopt, c);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().no_game());
    auto unknown = make(patch, std::nullopt, {{crc(rom(512, 6)), decoy}});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().no_game());
}

TEST_F(Romhack, Failures) {
    fs::path ips_patch = put("in/P.ips", ips(0, {1}));
    fs::path big = dir / "in/Big.ips";
    put("in/Big.ips", {});
    // An empty file grown to one byte over 512 MiB, without writing its bytes, so the patch size
    // limit is hit.
    fs::resize_file(big, (512ull << 20) + 1);
    struct Case {
        fs::path patch;
        fs::path game;
        std::string text;
    };
    const Case cases[] = {
        {ips_patch, put("in/Game.cia", rom(64, 1)), "Cannot patch Game.cia with P.ips: 3DS games take no patches"},
        {ips_patch, put("in/Notes.txt", rom(64, 1)), "Cannot patch Notes.txt with P.ips: it is not a .gb, .gbc, .gba or .nds game"},
        {put("in/Bad.bps", bps(rom(64, 9), rom(64, 8))), put("in/G.gba", rom(64, 1)), ""},
        {big, put("in/H.gba", rom(64, 1)), "Cannot read " + big.string() + ": it is too big to be a patch"},
        {ips_patch, dir / "in/Missing.gba", "Cannot patch Missing.gba with P.ips: No such file or directory"},
    };
    for (const Case& c : cases) {
        auto got = make(c.patch, c.game);
        ASSERT_FALSE(got) << c.patch;
        EXPECT_FALSE(got.error().no_game());
        if (c.text.empty())
            EXPECT_EQ(got.error().message().rfind("Cannot patch G.gba with Bad.bps: ", 0), 0u) << got.error().message();
        else
            EXPECT_EQ(got.error().message(), c.text);
    }
    // None of the failures leaves a hacks folder behind.
    EXPECT_FALSE(fs::exists(hacks()));
}

}  // namespace

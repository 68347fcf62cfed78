// The debugger's graphics viewer: titles, lines and pictures of the four pages for a known
// layout of registers, palettes, OAM and VRAM banks.

#include <gtest/gtest.h>

#include "emu_nds/graphics.hpp"
#include "emu_nds/hardware.hpp"
#include "fixture.hpp"

namespace {

namespace dbg = emu_core::debug;
using emu_nds::graphics::colour;
using emu_nds::graphics::draw;

// Palette words keep red in bits 0–4, green in 5–9 and blue in 10–14, so GREY has a value of 16
// out of 31 in every channel.
constexpr uint16_t RED = 0x001F, GREEN = 0x03E0, BLUE = 0x7C00, GREY = 0x4210;

// Only the page is set and every other field keeps its default; each test then sets base, palette,
// layer, engine or eight_bpp itself before calling draw.
dbg::GraphicsRequest request(uint8_t page) {
    dbg::GraphicsRequest r;
    r.page = page;
    return r;
}

// Each 5-bit channel is widened to 8 bits and alpha is 0xFF; 0 gives opaque black and 0x7FFF
// opaque white.
TEST(NdsGraphics, ColoursWidenEachChannel) {
    EXPECT_EQ(colour(0), 0xFF000000u);
    EXPECT_EQ(colour(0x7FFF), 0xFFFFFFFFu);
    EXPECT_EQ(colour(RED), 0xFFFF0000u);
    EXPECT_EQ(colour(1 << 5), 0xFF000C00u);  // 8 + 4 + 0
    // Bit 15 of the palette word has no effect: 0x8000 | BLUE draws the same as BLUE alone.
    EXPECT_EQ(colour(0x8000 | BLUE), 0xFF0000FFu);
}

TEST(NdsGraphics, TilesPageReadsTheArm9ViewOfVram) {
    auto hw = nds_test::fresh_hardware();
    hw.vram.set_control(0, 0x80);  // bank A in LCDC
    hw.engine_a.palette[0] = GREY;
    hw.engine_a.palette[1] = RED;
    hw.engine_a.palette[2] = GREEN;
    hw.engine_a.palette[3 * 16 + 1] = BLUE;
    // Entry 0x21 of the OBJ half of the palette (from 256 on), read later when the 8bpp tiles are
    // drawn with the 256-colour OBJ palette.
    hw.engine_a.palette[256 + 0x21] = BLUE;
    // Each byte holds two 4-bit texels, low nibble first, so 0x21 draws index 1 (RED) at x 0 and
    // index 2 (GREEN) at x 1.
    hw.vram.banks[0][0] = 0x21;       // tile 0: texels 1, 2
    hw.vram.banks[0][0x12340] = 0x01;  // the first texel at the unaligned base below

    auto r = request(0);
    r.base = 0x06800000;
    auto g = draw(hw, r);
    // The first note gives the tile layout and palette; the second lists the banks mapped at that
    // address.
    ASSERT_EQ(g.notes.size(), 2u);
    EXPECT_EQ(g.notes[0],
              "Tiles at 0x06800000 (LCDC +0x00000): 1024 4bpp tiles, 32 per row, coloured with engine A's BG palette 0");
    EXPECT_EQ(g.notes[1], "VRAM there: bank A; unmapped bytes read 0");
    // 1024 tiles at 32 per row make 32 rows; at 8 pixels per tile that is 256×256.
    ASSERT_EQ(g.picture.width, 256);
    ASSERT_EQ(g.picture.height, 256);
    EXPECT_EQ(g.picture.at(0, 0), colour(RED));
    EXPECT_EQ(g.picture.at(1, 0), colour(GREEN));
    // x 2 reads a zero nibble from the second byte and draws palette entry 0 (GREY) rather than
    // leaving it transparent.
    EXPECT_EQ(g.picture.at(2, 0), colour(GREY));  // index 0 is drawn like any other

    // The base is rounded down to 0x06812340, as the note shows; palette 3 maps texel 1 to entry 3
    // * 16 + 1 = 49, which is BLUE.
    r.base = 0x06812345;
    r.palette = 3;
    g = draw(hw, r);
    EXPECT_EQ(g.notes[0],
              "Tiles at 0x06812340 (LCDC +0x12340): 1024 4bpp tiles, 32 per row, coloured with engine A's BG palette 3");
    EXPECT_EQ(g.picture.at(0, 0), colour(BLUE));

    // No bank is mapped this far, so every byte reads 0 and every pixel draws palette entry 0.
    r.base = 0x068A4000;
    r.palette = 0;
    g = draw(hw, r);
    EXPECT_NE(g.notes[0].find("(past the LCDC area)"), std::string::npos);
    EXPECT_EQ(g.notes[1], "VRAM there: no banks; unmapped bytes read 0");
    for (uint32_t p : g.picture.pixels) ASSERT_EQ(p, colour(GREY));

    // With bank B mapped after A, tiles that start near the end of A continue into B, and the note
    // then lists both banks.
    hw.vram.set_control(1, 0x80);  // bank B follows A in LCDC
    r.base = 0x0681E000;
    // Palette 16 together with eight_bpp picks the OBJ 256-colour palette, as the note shows.
    r.palette = 16;
    r.eight_bpp = true;
    // In 8bpp one byte is one texel, so 0x21 is read straight as palette index 0x21 of the OBJ
    // half, which is BLUE.
    hw.vram.banks[0][0x1E000] = 0x21;
    g = draw(hw, r);
    EXPECT_EQ(g.notes[0], "Tiles at 0x0681E000 (LCDC +0x1E000): 512 8bpp tiles, 32 per row, coloured with engine A's "
                          "OBJ 256-colour palette");
    EXPECT_EQ(g.notes[1], "VRAM there: banks A, B; unmapped bytes read 0");
    // 512 tiles at 32 per row make 16 rows of 8 pixels, so 128 high.
    EXPECT_EQ(g.picture.height, 128);
    EXPECT_EQ(g.picture.at(0, 0), colour(BLUE));
}

TEST(NdsGraphics, MapPageDrawsTextBackgroundsWhole) {
    auto hw = nds_test::fresh_hardware();
    hw.vram.set_control(0, 0x81);  // bank A: engine A backgrounds
    auto& e = hw.engine_a;
    e.palette[0] = GREY;
    e.palette[2 * 16 + 1] = RED;
    e.registers.dispcnt = 0x0100;  // mode 0, BG0 on
    e.registers.bgcnt[0] = 0x0101;  // map base 1 (0x800), tiles at 0, priority 1
    // A 4bpp tile takes 32 bytes, so tile 1 starts at byte 32.
    hw.vram.banks[0][32] = 0x01;    // tile 1, first texel index 1
    // Bit 10 of the entry mirrors the tile horizontally and bits 12–15 pick the palette, so texel
    // 1 draws entry 2 * 16 + 1, which is RED.
    uint16_t entry = 1 | 0x400 | (2 << 12);  // tile 1, h-flip, palette 2
    // The map entry is stored little-endian at map base 1, byte 0x800 of bank A.
    hw.vram.banks[0][0x800] = static_cast<uint8_t>(entry);
    hw.vram.banks[0][0x801] = static_cast<uint8_t>(entry >> 8);

    auto g = draw(hw, request(1));
    ASSERT_EQ(g.notes.size(), 1u);
    EXPECT_EQ(g.notes[0], "Engine A BG0: text, 256\u00d7256, 4bpp, map 0x06000800, tiles 0x06000000, priority 1, on; "
                          "the screen is not outlined");
    ASSERT_EQ(g.picture.width, 256);
    EXPECT_EQ(g.picture.at(7, 0), colour(RED));  // mirrored into the last column
    // Because of the mirror, x 0 shows texel 7 of tile 1, which is 0; it draws palette[0] (GREY),
    // not entry 0 of palette 2.
    EXPECT_EQ(g.picture.at(0, 0), colour(GREY));

    // Each case is a layer that is not a text background in its mode; it gives exactly one note
    // and an 8-pixel-wide placeholder filled with 0xFF202020.
    struct Case {
        uint32_t dispcnt;
        uint8_t layer;
        const char* line;
    };
    const Case cases[] = {
        {0x0008, 0, "Engine A BG0 is the 3D layer in mode 0; only text backgrounds are drawn yet"},
        {0x0002, 7, "Engine A BG3 is an affine background in mode 2; only text backgrounds are drawn yet"},
        {0x0005, 2, "Engine A BG2 is an extended background (tiles or bitmap) in mode 5; only text backgrounds are "
                    "drawn yet"},
        {0x0006, 2, "Engine A BG2 is the large bitmap in mode 6; only text backgrounds are drawn yet"},
        {0x0006, 1, "Engine A BG1 is not used in mode 6; only text backgrounds are drawn yet"},
    };
    for (const Case& c : cases) {
        e.registers.dispcnt = c.dispcnt;
        auto r = request(1);
        r.layer = c.layer;
        g = draw(hw, r);
        ASSERT_EQ(g.notes.size(), 1u);
        EXPECT_EQ(g.notes[0], c.line);
        EXPECT_EQ(g.picture.width, 8);
        EXPECT_EQ(g.picture.at(0, 0), 0xFF202020u);
    }
    // BG3 is affine in mode 1 as well; rfind(..., 0) == 0 checks only that the note starts with
    // the prefix.
    e.registers.dispcnt = 0x0001;
    auto r = request(1);
    r.layer = 7;
    g = draw(hw, r);
    EXPECT_EQ(g.notes[0].rfind("Engine A BG3 is an affine", 0), 0u);
    // With engine 1 the layer is judged from engine B's DISPCNT, not engine A's.
    r.engine = 1;
    r.layer = 2;
    hw.engine_b.registers.dispcnt = 0x0006;
    EXPECT_EQ(draw(hw, r).notes[0], "Engine B BG2 is not used in mode 6; only text backgrounds are drawn yet");
}

TEST(NdsGraphics, SpritesPageDrawsEveryDisplayedEntry) {
    auto hw = nds_test::fresh_hardware();
    hw.vram.set_control(1, 0x82);  // bank B: engine A objects
    auto& e = hw.engine_a;
    e.palette[256 + 16 + 1] = RED;  // OBJ palette 1, index 1
    // OAM is read as 16-bit words, four per entry; entries 3 to 127 get 0x0200 in their first
    // word, which the comment marks as not displayed, so only entries 0 to 2 are listed.
    for (int k = 3; k < 128; ++k) e.oam[k * 4] = 0x0200;  // not displayed
    // 0: 8x8, 4 bpp, palette 1, h-flip; 1: a bitmap with alpha 0; 2: affine with the flip bits set.
    e.oam[0] = 0x0000;
    // x 5, and bit 12 flips entry 0 horizontally, as its note shows.
    e.oam[1] = 0x1000 | 5;
    // Bits 12–15 choose palette 1 for entry 0, which reads OBJ palette 1, entry 1 (RED).
    e.oam[2] = 0x1000;
    // Entry 1: y 16 and the bitmap mode; its third word is 0, which gives alpha 0 and hides it.
    e.oam[4] = 0x0C10;
    e.oam[5] = 0;
    e.oam[6] = 0;
    // Entry 2 is affine, with bits in its second word that would mean flips for an ordinary
    // sprite; the drawing ignores them.
    e.oam[8] = 0x0100;
    e.oam[9] = 0x3000;
    e.oam[10] = 0x1000;
    hw.vram.banks[1][0] = 0x01;  // tile 0, first texel index 1

    auto g = draw(hw, request(2));
    // One summary note, then one note for each displayed entry, in OAM order.
    ASSERT_EQ(g.notes.size(), 4u);
    EXPECT_EQ(g.notes[0], "Engine A: 128 sprites; tiles 2D (DISPCNT bits 4, 20\u201321), bitmaps 2D 128 wide "
                          "(bits 5\u20136, 22), extended palettes off (bit 31), objects off (bit 12); affine sprites are "
                          "drawn unrotated");
    EXPECT_EQ(g.notes[1], "  0: x 5, y 0, 8\u00d78 square, tile 0x000, palette 1, priority 0, normal, h-flip");
    EXPECT_EQ(g.notes[2],
              "  1: x 0, y 16, 8\u00d78 square, tile 0x000, alpha 0, priority 0, bitmap, hidden (alpha 0)");
    EXPECT_EQ(g.notes[3], "  2: x 0, y 0, 8\u00d78 square, tile 0x000, palette 1, priority 0, normal, affine 24");
    // Each entry takes a 64-pixel cell; at 16 cells per row 1024 pixels are wide and 128 entries
    // make 8 rows, so 512 high. The cells of entries 1, 2 and 3 start at x 64, 128 and 192.
    ASSERT_EQ(g.picture.width, 1024);
    ASSERT_EQ(g.picture.height, 512);
    EXPECT_EQ(g.picture.at(7, 0), colour(RED));     // flipped
    // Transparent texels show a checkerboard, so x 0 and x 4 differ in shade.
    EXPECT_EQ(g.picture.at(0, 0), 0xFF404040u);     // the checkerboard under transparent texels
    EXPECT_EQ(g.picture.at(4, 0), 0xFF585858u);
    // Parts of a cell with nothing drawn keep the sheet's own shade, 0xFF2C2C2C.
    EXPECT_EQ(g.picture.at(64, 0), 0xFF2C2C2Cu);    // hidden bitmap: the sheet's shade only
    EXPECT_EQ(g.picture.at(128, 0), colour(RED));   // affine: drawn unflipped
    EXPECT_EQ(g.picture.at(64 * 3, 0), 0xFF2C2C2Cu); // not displayed
}

TEST(NdsGraphics, PalettesPageShowsBothPalettesOfAnEngine) {
    auto hw = nds_test::fresh_hardware();
    hw.engine_b.palette[0] = GREY;
    // Entry 17 is row 1, column 1 of the BG palette; entries 256 and 511 are the first and last
    // OBJ colours.
    hw.engine_b.palette[17] = RED;
    hw.engine_b.palette[256] = GREEN;
    hw.engine_b.palette[511] = BLUE;
    auto r = request(9);
    r.engine = 1;
    auto g = draw(hw, r);
    ASSERT_EQ(g.notes.size(), 2u);
    EXPECT_EQ(g.notes[0], "Engine B: BG 0x05000400, OBJ 0x05000600");
    EXPECT_EQ(g.notes[1], "Each row is one 16-colour palette, 0\u201315 from the top; BG colour 0 is the backdrop. "
                          "Extended palettes (in VRAM) are not shown");
    // Each colour is an 8×8 square, so 16 per row make 128 pixels. The BG grid sits at x 0–127,
    // then an 8-pixel gap, then OBJ from 136: 128 + 8 + 128 = 264 wide, and 16 rows × 8 = 128
    // high.
    ASSERT_EQ(g.picture.width, 264);
    ASSERT_EQ(g.picture.height, 128);
    EXPECT_EQ(g.picture.at(7, 7), colour(GREY));
    // (8, 8) is row 1, column 1, which is palette[17].
    EXPECT_EQ(g.picture.at(8, 8), colour(RED));
    EXPECT_EQ(g.picture.at(130, 4), 0xFF202020u);  // the gap
    EXPECT_EQ(g.picture.at(136, 0), colour(GREEN));
    // The bottom-right pixel is OBJ colour 255, which is palette[511].
    EXPECT_EQ(g.picture.at(263, 127), colour(BLUE));
    // With the default engine the page reports engine A's addresses; for either engine the OBJ
    // palette sits 0x200 bytes after the BG palette.
    EXPECT_EQ(draw(hw, request(3)).notes[0], "Engine A: BG 0x05000000, OBJ 0x05000200");
}

}  // namespace

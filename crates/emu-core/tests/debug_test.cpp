/*
 * Tests debugger helpers: watchpoint matching by CPU, kind and byte range; outlines that wrap
 * around a frame's edges; the GBA sprite sheet's checkerboard; and the text note built from a
 * sprite's three attribute words.
 */
#include "emu_core/debug.hpp"

#include <gtest/gtest.h>

using namespace emu_core;
using namespace emu_core::debug;

TEST(Debug, WatchTest) {
    Stops stops;
    // Each watchpoint gives a CPU, a first and last address (both inclusive) and the kind of
    // access it stops on; Access catches both reads and writes.
    stops.watchpoints = {{0, 0x02000000, 0x02000003, WatchKind::Write}, {1, 0x100, 0x100, WatchKind::Read},
                         {1, 0x200, 0x2FF, WatchKind::Access}};
    struct Case { size_t cpu; MemoryAccess access; bool hit; };
    // Each access gives an address, a size in bytes, a third field left 0, and whether it is a
    // store. A hit needs the same CPU, a matching kind and any shared byte.
    const Case cases[] = {
        {0, {0x01FFFFFE, 4, 0, true}, true},    // a store overlapping the range's start
        {0, {0x01FFFFFE, 4, 0, false}, false},  // a load is not a write
        {0, {0x01FFFFFC, 4, 0, true}, false},   // ends just before
        {0, {0x02000003, 1, 0, true}, true},
        {0, {0x02000004, 4, 0, true}, false},
        {1, {0x02000000, 4, 0, true}, false},   // another CPU's watchpoint
        {1, {0x100, 0, 0, false}, true},        // a 0-byte access counts as one byte
        {1, {0x100, 1, 0, true}, false},
        {1, {0x2FF, 2, 0, true}, true},
        {1, {0x1FF, 1, 0, false}, false},
        {0, {0xFFFFFFFF, 4, 0, true}, false},   // no wrap at the top of the address space
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        auto r = stops.watch(cases[i].cpu, cases[i].access);
        EXPECT_EQ(r.has_value(), cases[i].hit) << "case " << i;
        if (r) {
            // A hit hands back the access that triggered it, unchanged.
            EXPECT_EQ(*r, cases[i].access);
        }
    }
}

TEST(Debug, OutlineWrapsAroundEdges) {
    video::Frame f(256, 192);
    // A 10 × 4 box at (250, 190) in a 256 × 192 frame spans columns 250–255 and 0–3, and rows 190,
    // 191, 0 and 1.
    draw::outline_wrapping(f, 250, 190, 10, 4);
    auto magenta = [&](uint32_t x, uint32_t y) { return f.at(x, y) == 0xFFFF00FFu; };
    for (uint32_t x : {250u, 255u, 0u, 3u}) {
        EXPECT_TRUE(magenta(x, 190)) << x;
        EXPECT_TRUE(magenta(x, 1)) << x;  // bottom row: 190 + 4 - 1 wraps to 1
    }
    EXPECT_FALSE(magenta(4, 190));
    EXPECT_FALSE(magenta(249, 190));
    for (uint32_t y : {190u, 191u, 0u, 1u}) {
        EXPECT_TRUE(magenta(250, y)) << y;
        EXPECT_TRUE(magenta(3, y)) << y;
    }
    EXPECT_FALSE(magenta(251, 191));  // inside stays
    EXPECT_FALSE(magenta(250, 2));
    size_t count = 0;
    for (auto p : f.pixels) count += p == 0xFFFF00FFu;
    // Two full rows of 10, plus the two inner rows of each side column, give 24, so no pixel is
    // counted twice.
    EXPECT_EQ(count, 2u * 10 + 2u * 2);

    video::Frame one(4, 4);
    draw::outline_wrapping(one, 1, 1, 1, 1);
    EXPECT_TRUE(one.at(1, 1) == 0xFFFF00FFu);
    // An x of -1 wraps to column 3 of the 4-wide frame.
    draw::outline_wrapping(one, -1, 0, 1, 1);
    EXPECT_TRUE(one.at(3, 0) == 0xFFFF00FFu);
}

TEST(Debug, SpriteSheetCheckerboard) {
    auto f = gba_video::sprite_sheet();
    // The sheet is 64-pixel squares, 16 across and 8 down, in two greys alternating by the parity
    // of column plus row; (1023, 511) is square 15 + 7, which is even, so it is the dark grey.
    ASSERT_EQ(f.width, 1024);
    ASSERT_EQ(f.height, 512);
    EXPECT_EQ(f.at(0, 0), 0xFF202020u);
    EXPECT_EQ(f.at(63, 63), 0xFF202020u);
    EXPECT_EQ(f.at(64, 0), 0xFF2C2C2Cu);
    EXPECT_EQ(f.at(0, 64), 0xFF2C2C2Cu);
    EXPECT_EQ(f.at(64, 64), 0xFF202020u);
    EXPECT_EQ(f.at(1023, 511), 0xFF202020u);  // column 15, row 7
}

TEST(Debug, SpriteNotes) {
    auto attrs = [](uint16_t w0, uint16_t w1, uint16_t w2) {
        // Packs the three 16-bit attribute words into one value, word 0 lowest.
        return uint64_t(w0) | (uint64_t(w1) << 16) | (uint64_t(w2) << 32);
    };
    struct Case { uint64_t attributes; uint32_t index; int32_t y; std::string palette; std::string note; };
    // Notes right-align the index to three places; 1000 simply widens.
    const Case cases[] = {
        {attrs(0, 0x01FF, 0x0005), 3, 10, "palette 2",
         "  3: x -1, y 10, 8\u00d78 square, tile 0x005, palette 2, priority 0, normal"},
        {attrs(0xC000, 0, 0), 127, 0, "8bpp", "127: prohibited shape 3, not drawn"},
        {attrs(0x4000 | 0x0400, 0xC000 | 0x3000 | 0x0010, 0x0BFF), 12, -5, "8bpp",
         " 12: x 16, y -5, 64\u00d732 wide, tile 0x3FF, 8bpp, priority 2, semi-transparent, h-flip, v-flip"},
        {attrs(0x8000 | 0x0100 | 0x0200 | 0x1000 | 0x0C00, 0x4000 | (7 << 9), 0x1000), 1000, 0, "palette 15",
         "1000: x 0, y 0, 8\u00d732 tall, tile 0x000, palette 15, priority 0, bitmap, affine 7, double size, mosaic"},
        {attrs(0x0800, 0x8000, 0x2ABC), 0, 1, "8bpp",
         "  0: x 0, y 1, 32\u00d732 square, tile 0x2BC, 8bpp, priority 2, window"},
    };
    for (const auto& c : cases) {
        // The fifth field is the text used for object mode 3, as the fourth case (mode bits
        // 0x0C00) shows; the last field holds flagged extras.
        gba_video::Sprite s{c.attributes, c.index, c.y, c.palette, "bitmap", {}};
        EXPECT_EQ(s.note(), c.note);
    }
    // Only extras flagged true are appended, in their given order.
    gba_video::Sprite extra{attrs(0, 0, 0), 1, 0, "palette 0", "prohibited mode 3", {{true, "one"}, {false, "two"}, {true, "three"}}};
    EXPECT_EQ(extra.note(), "  1: x 0, y 0, 8\u00d78 square, tile 0x000, palette 0, priority 0, normal, one, three");
}

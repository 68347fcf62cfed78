// Both 2D engines draw a scene: a text layer blended over an affine layer and a direct-colour
// bitmap, three kinds of sprite, a window, brightening and master brightness on engine B; then a
// frame of engine A is captured into bank D.
#include "ds.h"

#define REG(o) R16(0x04000000 + (o))
#define REG32(o) R32(0x04000000 + (o))
#define BGPAL ((volatile uint16_t*)0x05000000)
#define OBJPAL ((volatile uint16_t*)0x05000200)
#define BGPALB ((volatile uint16_t*)0x05000400)
#define OAM ((volatile uint16_t*)0x07000000)
#define VA ((volatile uint16_t*)0x06000000)
#define VOBJ ((volatile uint16_t*)0x06400000)
#define VB ((volatile uint16_t*)0x06200000)

static void wait_vblank(void) {
    while (VCOUNT != 192) {
    }
    while (VCOUNT == 192) {
    }
}

int main(void) {
    R16(0x04000304) = 0x820F;
    R8(0x04000240) = 0x81;  // A: engine A backgrounds at 0
    R8(0x04000241) = 0x89;  // B: engine A backgrounds at 0x20000
    R8(0x04000242) = 0x84;  // C: engine B backgrounds
    R8(0x04000243) = 0x80;  // D: LCDC, capture target
    R8(0x04000244) = 0x82;  // E: engine A sprites

    BGPAL[0] = 0x0C63;
    for (int i = 1; i < 16; ++i) BGPAL[i] = (uint16_t)(i * 2 | (31 - i * 2) << 10);
    for (int i = 16; i < 256; ++i) BGPAL[i] = (uint16_t)((i & 31) << 5 | ((i >> 3) & 31) << 10);
    OBJPAL[1] = 0x7FFF;
    OBJPAL[2] = 0x03FF;

    // BG0: 16-colour text, characters at 0x4000, map at 0x800; a checkerboard of tiles 1-15.
    for (int n = 1; n < 16; ++n)
        for (int k = 0; k < 16; ++k) VA[(0x4000 + n * 32) / 2 + k] = (uint16_t)(n * 0x1111);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) VA[0x400 + r * 32 + c] = ((r ^ c) & 1) ? (uint16_t)((r + c) % 15 + 1) : 0;
    REG(0x08) = 0x0105;
    REG(0x10) = 4;
    REG(0x12) = 2;

    // BG2: affine 256x256 without wrap, characters at 0x8000, byte map at 0x1000, rotated.
    for (int t = 0; t < 8; ++t)
        for (int p = 0; p < 64; p += 2) {
            int a = 16 + t * 16 + (((p & 7) + (p >> 3)) & 15), b = 16 + t * 16 + (((p & 7) + 1 + (p >> 3)) & 15);
            VA[(0x8000 + t * 64 + p) / 2] = (uint16_t)(a | b << 8);
        }
    for (int i = 0; i < 32 * 32; i += 2)
        VA[(0x1000 + i) / 2] = (uint16_t)((((i >> 5) * 3 + (i & 31)) & 7) | ((((i >> 5) * 3 + (i & 31) + 1) & 7) << 8));
    REG(0x0C) = 0x420A;
    REG(0x20) = 222;
    REG(0x22) = (uint16_t)-128;
    REG(0x24) = 128;
    REG(0x26) = 222;
    REG32(0x28) = 0x1000;
    REG32(0x2C) = 0xFFFFF000;

    // BG3: 256x256 direct-colour bitmap at 0x10000, a gradient with a transparent stripe.
    for (int y = 0; y < 192; ++y)
        for (int x = 0; x < 256; ++x)
            VA[0x8000 + y * 256 + x] = (x >= 120 && x < 136) ? 0x001F : (uint16_t)(0x8000 | x >> 3 | (y >> 3) << 5);
    REG(0x0E) = 0x4487;
    REG(0x30) = 256;
    REG(0x32) = 0;
    REG(0x34) = 0;
    REG(0x36) = 256;
    REG32(0x38) = 0;
    REG32(0x3C) = 0;

    // Sprites, 1D mapping: four tiles of a 16x16 square (colour 1 with a border of colour 2).
    for (int t = 0; t < 4; ++t)
        for (int row = 0; row < 8; ++row) {
            int y = (t >> 1) * 8 + row;
            uint32_t bits = 0;
            for (int col = 0; col < 8; ++col) {
                int x = (t & 1) * 8 + col;
                uint32_t n = (x == 0 || y == 0 || x == 15 || y == 15) ? 2 : 1;
                bits |= n << (col * 4);
            }
            VOBJ[(t * 32 + row * 4) / 2] = (uint16_t)bits;
            VOBJ[(t * 32 + row * 4) / 2 + 1] = (uint16_t)(bits >> 16);
        }
    for (int i = 0; i < 128; ++i) OAM[i * 4] = 0x0200;
    OAM[0] = 40;
    OAM[1] = 0x4000 | 40;
    OAM[2] = 0;
    OAM[4] = 0x0300 | 80;  // affine, double size
    OAM[5] = 0x4000 | 100;
    OAM[6] = 0;
    OAM[8] = 0x0400 | 120;  // semi-transparent
    OAM[9] = 0x4000 | 60;
    OAM[10] = 0;
    OAM[3] = 181;
    OAM[7] = (uint16_t)-181;
    OAM[11] = 181;
    OAM[15] = 181;

    REG(0x40) = 16 << 8 | 200;
    REG(0x44) = 20 << 8 | 150;
    REG(0x48) = 0x3F;
    REG(0x4A) = 0x1D;
    REG(0x50) = 0x0C41;
    REG(0x52) = 0x0A06;
    REG32(0x00) = 0x00013D14;

    // Engine B: a text layer in bank C, the backdrop brightened, the whole screen darkened.
    BGPALB[0] = 0x0010;
    for (int i = 1; i < 16; ++i) BGPALB[i] = (uint16_t)(i * 2 << 5 | 31);
    for (int n = 1; n < 16; ++n)
        for (int k = 0; k < 16; ++k) VB[(0x4000 + n * 32) / 2 + k] = (uint16_t)(n * 0x1011);
    for (int r = 0; r < 32; ++r)
        for (int c = 0; c < 32; ++c) VB[0x400 + r * 32 + c] = (c < r) ? (uint16_t)(c % 15 + 1 | (c & 8) << 7) : 0;
    REG(0x1008) = 0x0105;
    REG(0x1050) = 0x00A0;
    REG(0x1054) = 8;
    REG(0x106C) = 0x8006;
    REG32(0x1000) = 0x00010100;

    wait_vblank();
    REG32(0x64) = 0x80330000;  // bank D, 256x192, source A
    wait_vblank();
    wait_vblank();
    RESULT9[0] = DONE;
    hang();
    return 0;
}

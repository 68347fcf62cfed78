// The 3D engine fed by the ARM9 through its command ports and packed GXFIFO words: a Gouraud
// triangle, a 16-colour textured quad (texture and palette uploaded through LCDC) and a
// translucent quad, shown on engine A's background 0; then the 3D lines are captured into bank D.
#include "ds.h"

#define REG(o) R16(0x04000000 + (o))
#define REG32(o) R32(0x04000000 + (o))
#define PORT(c) R32(0x04000400 + 4 * (c))
#define GXFIFO R32(0x04000400)
#define GXSTAT R32(0x04000600)
#define RAM_COUNT R32(0x04000604)
#define LCDC_A ((volatile uint16_t*)0x06800000)
#define LCDC_E ((volatile uint16_t*)0x06880000)

static uint32_t v16(int x, int y) { return (uint32_t)(x & 0xFFFF) | (uint32_t)(y & 0xFFFF) << 16; }

int main(void) {
    R16(0x04000304) = 0x820F;  // both 2D engines, 3D rendering and geometry
    R8(0x04000240) = 0x80;     // bank A to LCDC for the upload
    R8(0x04000244) = 0x80;     // bank E likewise
    R8(0x04000243) = 0x80;     // bank D: LCDC, the capture target

    // An 8x8 16-colour texture: a 4x4 checker of colours 1 and 2 with a diagonal of colour 3.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; u += 4) {
            uint16_t h = 0;
            for (int k = 0; k < 4; ++k) {
                int c = (u + k == v) ? 3 : (((u + k) ^ v) & 4) ? 1 : 2;
                h |= (uint16_t)(c << (4 * k));
            }
            LCDC_A[(v * 8 + u) / 4] = h;
        }
    LCDC_E[1] = 0x7FFF;
    LCDC_E[2] = 0x0210;
    LCDC_E[3] = 0x001F;
    R8(0x04000240) = 0x83;  // texture slot 0
    R8(0x04000244) = 0x83;  // texture palette

    REG32(0x00) = 0x00010108;  // engine A: graphics, background 0 shows 3D
    R16(0x05000000) = 0x2108;  // backdrop
    REG(0x60) = 0x0009;        // texture mapping, alpha blending
    REG32(0x350) = 0x0C63 | 31u << 16 | 63u << 24;
    REG(0x354) = 0x7FFF;

    // Packed: MTX_MODE, MTX_IDENTITY, MTX_MODE, MTX_IDENTITY; then the position matrix scaled.
    GXFIFO = 0x15101510;
    GXFIFO = 0;  // projection
    GXFIFO = 2;  // position and vector
    PORT(0x1B) = 0xE00;  // scale x 0.875
    PORT(0x1B) = 0xE00;
    PORT(0x1B) = 0x1000;

    // The triangle: packed POLYGON_ATTR, BEGIN_VTXS, COLOR, VTX_16 (low byte first) with their
    // parameters in order, then two vertices through the ports.
    GXFIFO = 0x23204029;
    GXFIFO = 0xC0 | 31u << 16 | 1u << 24;
    GXFIFO = 0;
    GXFIFO = 0x001F;
    GXFIFO = v16(-3400, -2800);
    GXFIFO = 0x400;
    PORT(0x20) = 0x03E0;
    PORT(0x23) = v16(2600, -3300);
    PORT(0x23) = 0x400;
    PORT(0x20) = 0x7C00;
    PORT(0x23) = v16(0, 3300);
    PORT(0x23) = 0x400;

    // The textured quad behind it: texture 8x8, 16 colours, repeating, palette base 0.
    PORT(0x2A) = 3u << 26 | 3u << 16;
    PORT(0x2B) = 0;
    PORT(0x29) = 0xC0 | 31u << 16 | 2u << 24;
    PORT(0x40) = 1;
    PORT(0x20) = 0x7FFF;
    const int quad[4][2] = {{-3900, 3900}, {-3900, -800}, {800, -800}, {800, 3900}};
    const int st[4][2] = {{0, 0}, {0, 24}, {24, 24}, {24, 0}};
    for (int i = 0; i < 4; ++i) {
        PORT(0x22) = (uint32_t)(st[i][0] * 16) | (uint32_t)(st[i][1] * 16) << 16;
        PORT(0x23) = v16(quad[i][0], quad[i][1]);
        PORT(0x23) = 0x800;
    }
    // A translucent quad in front, untextured.
    PORT(0x2A) = 0;
    PORT(0x29) = 0xC0 | 14u << 16 | 3u << 24;
    PORT(0x40) = 1;
    PORT(0x20) = 0x7FE0;
    PORT(0x26) = v16(0, (uint16_t)-2000);  // VTX_XZ: x 0, z -2000 (y from the last vertex)
    PORT(0x25) = v16(0, -3800);            // VTX_XY
    PORT(0x25) = v16(3800, -3800);
    PORT(0x25) = v16(3800, 1200);
    RESULT9[2] = RAM_COUNT;

    PORT(0x50) = 0;  // SWAP_BUFFERS
    RESULT9[1] = GXSTAT;
    next_frame();
    RESULT9[3] = RAM_COUNT;
    next_frame();
    next_frame();
    REG32(0x64) = 0x81330000;  // capture the 3D lines (source A = 3D) into bank D, 256 x 192
    next_frame();
    next_frame();
    RESULT9[0] = DONE;
    hang();
    return 0;
}

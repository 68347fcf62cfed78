// A program that keeps most of the ARM9's devices busy frame after frame: scrolling 2D layers on
// both engines, a spinning triangle strip sent to the 3D engine, the divider, a running timer,
// DMA copies and words sent to the ARM7.
#include "ds.h"

#define REG(o) R16(0x04000000 + (o))
#define REG32(o) R32(0x04000000 + (o))
#define GX(o) R32(0x04000400 + (o))
#define VA ((volatile uint16_t*)0x06000000)
#define VB ((volatile uint16_t*)0x06200000)
#define BGPAL ((volatile uint16_t*)0x05000000)
#define BGPALB ((volatile uint16_t*)0x05000400)

static const int16_t SINE[16] = {0, 1567, 2896, 3784, 4096, 3784, 2896, 1567, 0, -1567, -2896, -3784, -4096, -3784, -2896, -1567};

int main(void) {
    R16(0x04000304) = 0x820F;
    R8(0x04000240) = 0x81;  // A: engine A backgrounds
    R8(0x04000242) = 0x84;  // C: engine B backgrounds
    for (int i = 0; i < 256; ++i) {
        BGPAL[i] = (uint16_t)(i * 0x0421);
        BGPALB[i] = (uint16_t)((i * 7) & 0x7FFF);
    }
    for (int n = 1; n < 16; ++n)
        for (int k = 0; k < 16; ++k) {
            VA[(0x4000 + n * 32) / 2 + k] = (uint16_t)(n * 0x1111 + k);
            VB[(0x4000 + n * 32) / 2 + k] = (uint16_t)(n * 0x1011);
        }
    for (int i = 0; i < 32 * 32; ++i) {
        VA[0x400 + i] = (uint16_t)(i % 15 + 1);
        VB[0x400 + i] = (uint16_t)((i * 3) % 15 + 1);
    }
    REG(0x0A) = 0x0105;                  // engine A BG1: text, characters at 0x4000, map at 0x800
    REG32(0x00) = 0x00010000 | 0x0308;   // engine A: mode 0, BG0 (3D) and BG1
    REG(0x1008) = 0x0105;
    REG32(0x1000) = 0x00010100;

    REG(0x60) = 0x0001;                  // DISP3DCNT: textures off, plain colour
    GX(0x180) = 0;                       // viewport
    GX(0x180) = 191u << 24 | 255u << 16;
    IPCFIFOCNT = 0x8008;                 // FIFO on, send queue cleared
    TMCNT_L(0) = 0;
    TMCNT_H(0) = 0x0081;                 // prescaler 64, running

    uint32_t frame = 0;
    for (;;) {
        next_frame();
        ++frame;
        RESULT9[0] = frame;
        REG(0x14) = (uint16_t)(frame & 511);       // engine A BG1 scrolls
        REG(0x1012) = (uint16_t)((frame * 3) & 511);

        R32(0x04000290) = frame * 12345u;          // divider
        R32(0x04000294) = 0;
        R32(0x04000298) = (frame & 15) + 1;
        R32(0x0400029C) = 0;
        RESULT9[1] = R32(0x040002A0);
        RESULT9[2] = TMCNT_L(0);

        if (!(IPCFIFOCNT & 2)) IPCFIFOSEND = frame;

        DMASAD(3) = 0x02300000;
        DMADAD(3) = 0x06200000 + (frame & 63) * 4;
        DMACNT(3) = 0x84000000u | 4;

        int s = SINE[frame & 15], c = SINE[(frame + 4) & 15];
        GX(0x040) = 1;                             // position matrix
        GX(0x054) = 0;                             // identity
        GX(0x0A4) = 0x001F00C0;                    // both sides, opaque
        GX(0x100) = 2;                             // triangle strip
        for (int k = 0; k < 4; ++k) {
            int x = (k & 1) ? c : -c, y = (k & 2) ? s / 2 + 1024 : -2048;
            GX(0x080) = (uint32_t)((frame + k * 9) & 0x7FFF);
            GX(0x08C) = (uint32_t)(uint16_t)x | (uint32_t)(uint16_t)y << 16;
            GX(0x08C) = (uint32_t)(uint16_t)(-1024 - k * 64);
        }
        GX(0x104) = 0;
        GX(0x140) = 0;                             // swap buffers
    }
}

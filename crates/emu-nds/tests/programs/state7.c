// The ARM7 half of the state program: a looping PCM channel whose pitch follows the words the
// ARM9 sends, an ADPCM loop, a square wave, noise and a capture unit.
#include "ds.h"

static const int8_t PCM[16] __attribute__((aligned(4))) = {0x40, -0x40, 0x20, 0x10, 0, 0x7F, -0x80, 0x01,
                                                           0x33, -0x12, 0x05, 0x66, -0x70, 0x21, 0x00, -0x01};
static const uint8_t ADPCM[36] __attribute__((aligned(4))) = {
    0x00, 0x00, 0x10, 0x00, 0x17, 0x9A, 0x34, 0xF1, 0x88, 0x07, 0x70, 0x3C, 0xA5, 0x5A, 0x12, 0x21,
    0x99, 0xEE, 0x01, 0x10, 0x7F, 0xF7, 0x42, 0x24, 0x80, 0x08, 0x31, 0x13, 0xC4, 0x4C, 0x65, 0x56,
    0x0F, 0xF0, 0x3B, 0xB3};

#define SND(n, o) (0x04000400 + 16 * (n) + (o))

int main(void) {
    R16(0x04000500) = 0x807F;
    IPCFIFOCNT = 0x8000;

    R32(SND(0, 4)) = (uint32_t)PCM;
    R16(SND(0, 8)) = 0xFC00;
    R16(SND(0, 10)) = 0;
    R32(SND(0, 12)) = 4;
    R32(SND(0, 0)) = 0x80000000u | (1u << 27) | (0x20u << 16) | 100;

    R32(SND(2, 4)) = (uint32_t)ADPCM;
    R16(SND(2, 8)) = 0xF800;
    R16(SND(2, 10)) = 3;
    R32(SND(2, 12)) = 6;
    R32(SND(2, 0)) = 0x80000000u | (1u << 27) | (2u << 29) | (0x60u << 16) | 90;

    R16(SND(8, 8)) = 0xFE00;
    R32(SND(8, 0)) = 0x80000000u | (3u << 29) | (3u << 24) | (0x40u << 16) | 40;
    R16(SND(14, 8)) = 0xF000;
    R32(SND(14, 0)) = 0x80000000u | (3u << 29) | (0x50u << 16) | 30;

    R32(0x04000510) = 0x03800000 + 0x8000;     // capture 0 into ARM7 work RAM
    R16(0x04000514) = 64;
    R8(0x04000508) = 0x80;

    for (;;) {
        if (!(IPCFIFOCNT & 0x100)) {
            uint32_t w = IPCFIFORECV;
            RESULT7[0] = w;
            R16(SND(0, 8)) = (uint16_t)(0xFC00 - (w & 0x1FF));
            if ((w & 31) == 0) R32(SND(8, 0)) ^= 7u << 24;
        }
    }
}

// A looping PCM8 channel at one sample per output sample, panned hard left.
#include "ds.h"

static const int8_t DATA[8] __attribute__((aligned(4))) = {0x40, -0x40, 0x20, 0x10, 0, 0x7F, -0x80, 0x01};

int main(void) {
    R16(0x04000500) = 0x807F;
    R32(0x04000404) = (uint32_t)DATA;
    R16(0x04000408) = 0xFE00;
    R16(0x0400040A) = 0;
    R32(0x0400040C) = 2;
    R32(0x04000400) = 0x80000000u | (1u << 27) | 127;
    RESULT7[15] = DONE;
    hang();
}

// An immediate copy, then VBlank, HBlank and display-start channels recording VCOUNT.
#include "ds.h"

#define SRC ((volatile uint32_t*)0x02200000)
#define DST ((volatile uint32_t*)0x02201000)

int main(void) {
    for (int i = 0; i < 16; ++i) SRC[i] = 0xA5000000u + (uint32_t)i;
    DMASAD(3) = 0x02200000;
    DMADAD(3) = 0x02201000;
    // Bit 31 enables, bit 26 picks 32-bit units and zero timing bits start the copy at once, so
    // all 16 words are copied before the compare below.
    DMACNT(3) = 0x84000000u | 16;
    int same = 1;
    for (int i = 0; i < 16; ++i) same &= DST[i] == SRC[i];
    RESULT9[0] = (uint32_t)same;
    RESULT9[1] = DMACNT(3);

    wait_line(200);
    // VBlank: fixed source, incrementing destination, repeat.
    DMASAD(0) = 0x04000006;
    DMADAD(0) = 0x02203000;
    // Timing 1 in bits 27-29 means VBlank, bit 25 repeats, and 2<<23 fixes the source at VCOUNT,
    // so each trigger appends one halfword line number.
    DMACNT(0) = 0x80000000u | (1u << 27) | (1u << 25) | (2u << 23) | 1;
    // HBlank.
    DMASAD(1) = 0x04000006;
    DMADAD(1) = 0x02204000;
    DMACNT(1) = 0x80000000u | (2u << 27) | (1u << 25) | (2u << 23) | 1;
    // Display start.
    DMASAD(2) = 0x04000006;
    DMADAD(2) = 0x02205000;
    DMACNT(2) = 0x80000000u | (3u << 27) | (1u << 25) | (2u << 23) | 1;
    next_frame();
    next_frame();
    wait_line(200);
    // Channels 0 and 1 are stopped by clearing their control words; channel 2's control is read
    // back instead.
    DMACNT(0) = 0;
    DMACNT(1) = 0;
    RESULT9[2] = DMACNT(2);
    RESULT9[15] = DONE;
    hang();
}

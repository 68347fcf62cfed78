// Table calls of the ARM7's BIOS.
#include "ds.h"

// Each BIOS call's r0 goes into the next result word: 5 sine, 4 pitch and 8 volume results, then
// the bias register, filling RESULT7[0..17].
int main(void) {
    uint32_t r[4];
    static const uint32_t SINE[] = {0, 16, 32, 63, 64 + 16};
    volatile uint32_t* out = RESULT7;
    for (unsigned i = 0; i < 5; ++i) {
        SWI4(0x1A, SINE[i], 0, 0, 0, r);
        *out++ = r[0];
    }
    static const uint32_t PITCH[] = {0, 384, 767, 2000};
    for (unsigned i = 0; i < 4; ++i) {
        SWI4(0x1B, PITCH[i], 0, 0, 0, r);
        *out++ = r[0];
    }
    static const uint32_t VOLUME[] = {0, 482, 483, 602, 603, 700, 723, 800};
    for (unsigned i = 0; i < 8; ++i) {
        SWI4(0x1C, VOLUME[i], 0, 0, 0, r);
        *out++ = r[0];
    }
    // Sound bias off through the BIOS.
    SWI4(0x08, 0, 0, 0, 0, r);
    *out++ = R16(0x04000504);
    // DONE is stored last, so a reader sees it only after all 18 results are in place.
    RESULT7[63] = DONE;
    hang();
}

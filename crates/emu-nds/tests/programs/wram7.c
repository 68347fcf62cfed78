/*
 * Follows the ARM9 through four WRAMCNT settings in lockstep: each step waits for its sync number,
 * reads shared work RAM and mirrors, runs the function left there, then answers so the ARM9 may
 * remap.
 */
#include "ds.h"

static void step(unsigned n) {
    while ((IPCSYNC & 0xF) != n) {
    }
}
// The ARM9's step spins until this number appears.
static void answer(unsigned n) { IPCSYNC = (uint16_t)(n << 8); }
// The function the ARM9 left at 0x3F00 in each half of the shared work RAM.
static uint32_t run_shared(void) { return ((uint32_t(*)(void))0x03003F00)(); }

int main(void) {
    step(1);
    RESULT7[0] = R32(0x03000000);
    RESULT7[1] = R32(0x03008000);
    RESULT7[2] = R32(0x03004000);
    RESULT7[9] = run_shared();
    answer(1);
    step(2);
    RESULT7[3] = R32(0x03000000);
    RESULT7[4] = R32(0x03004000);
    RESULT7[5] = R8(0x04000241);
    RESULT7[10] = run_shared();
    answer(2);
    step(3);
    RESULT7[6] = R32(0x03000000);
    RESULT7[11] = run_shared();
    answer(3);
    step(4);
    RESULT7[7] = R32(0x03000000) == R32(0x03800000);
    RESULT7[8] = R32(0x03010000) == R32(0x03800000);
    answer(4);
    RESULT7[15] = DONE;
    hang();
}

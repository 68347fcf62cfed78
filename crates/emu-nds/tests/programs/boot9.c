/*
 * Records the ARM9's state at entry: POSTFLG, sp, cpsr, the CP15 control register and several
 * memory-mapped reads, then DONE.
 */
#include "ds.h"

int main(uint32_t sp, uint32_t cpsr) {
    uint32_t control;
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
    RESULT9[0] = POSTFLG;
    RESULT9[1] = sp;
    RESULT9[2] = cpsr;
    RESULT9[3] = control;
    RESULT9[4] = R16(0x04000304);
    RESULT9[5] = WRAMCNT;
    RESULT9[6] = R32(0x03000000);
    RESULT9[7] = R32(0x068A4000);
    RESULT9[15] = DONE;
    hang();
}

/*
 * Stores the ARM7's entry sp and cpsr plus several register and memory reads, then DONE.
 */
#include "ds.h"

int main(uint32_t sp, uint32_t cpsr) {
    RESULT7[0] = R8(0x04000241);
    RESULT7[1] = sp;
    RESULT7[2] = cpsr;
    RESULT7[3] = R16(0x04000504);
    RESULT7[4] = R16(0x04000206);
    RESULT7[5] = POSTFLG;
    RESULT7[6] = R32(0x08000000);
    RESULT7[15] = DONE;
    hang();
}

// Long stretches of work while the ARM7 sleeps, crossing everything that ends such a stretch:
// timer interrupts, an HBlank DMA that records a running timer, an immediate DMA, IPCSYNC
// interrupts that wake the ARM7 in the middle of the work, and a main-RAM word the ARM7 sets.
#include "ticks9.h"

#define ANSWER R32(0x02320000)
#define READY R32(0x02320004)
#define LINES 0x02340000u

// Plain work in main RAM and on the stack: thousands of instructions, no I/O.
static uint32_t work(uint32_t x, unsigned rounds) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < rounds; ++i) x = work_round(x, i, &sum);
    return sum ^ x;
}

int main(void) {
    start_ticks();
    // Each HBlank stores the running timer.
    DMASAD(1) = 0x04000104;
    DMADAD(1) = LINES;
    DMACNT(1) = 0x80000000u | (2u << 27) | (1u << 25) | (2u << 23) | 1;
    while (READY == 0) {
    }

    uint32_t acc = 0;
    for (unsigned n = 0; n < 8; ++n) {
        acc += work(acc + n, 1500 + 400 * n);
        if (n == 3) {
            DMASAD(2) = (uint32_t)WORDS;
            DMADAD(2) = (uint32_t)(WORDS + 64);
            DMACNT(2) = 0x80000000u | (1u << 26) | 64;  // immediate, words
        }
        IPCSYNC = (1u << 13) | (n << 8);  // wakes the ARM7 while the work goes on
        acc += work(acc, 300 + 100 * n);
        while (ANSWER != n + 1) {
        }
        RESULT9[n] = acc ^ ticks;
    }
    DMACNT(1) = 0;
    IME = 0;
    TMCNT_H(0) = 0;
    RESULT9[8] = ticks;
    RESULT9[15] = DONE;
    hang();
}

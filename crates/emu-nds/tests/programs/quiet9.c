// Work in main RAM crossed by everything that ends a run of instructions: timer interrupts
// arriving during the work, an HBlank DMA storing a running timer into a word the work reads,
// an immediate DMA started in the middle of a loop, and waits for interrupt begun by a CP15
// write with IME 0 (woken by IE & IF with no interrupt taken).
#include "ticks9.h"

static uint32_t work(uint32_t x, unsigned rounds) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        x = work_round(x, i, &sum);
        if (i == rounds / 2) {
            DMASAD(2) = (uint32_t)WORDS;
            DMADAD(2) = (uint32_t)(WORDS + 64);
            DMACNT(2) = 0x80000000u | (1u << 26) | 64;  // immediate, words
        }
    }
    return sum ^ x;
}

static void wait_for_interrupt(void) {
    __asm__ volatile("mcr p15, 0, %0, c7, c0, 4" : : "r"(0) : "memory");
}

int main(void) {
    start_ticks();
    // Each HBlank stores the running timer into a word the work reads.
    DMASAD(1) = 0x04000104;
    DMADAD(1) = (uint32_t)(WORDS + 5);
    DMACNT(1) = 0x80000000u | (2u << 27) | (1u << 25) | (2u << 23) | (2u << 21) | 1;

    uint32_t acc = 0;
    for (unsigned n = 0; n < 6; ++n) {
        acc += work(acc + n, 1500 + 400 * n);
        IME = 0;
        WORDS[2] += acc;  // plain work: the wait begins within a run, not after an I/O write
        WORDS[3] ^= WORDS[2];
        wait_for_interrupt();
        RESULT9[n] = acc ^ TMCNT_L(1);  // when the wait ended
        IF = 1u << 3;
        IME = 1;
    }
    DMACNT(1) = 0;
    IME = 0;
    TMCNT_H(0) = 0;
    RESULT9[8] = ticks;
    RESULT9[15] = DONE;
    hang();
}

// Long stretches of work while the ARM7 sleeps, crossing everything that ends such a stretch:
// timer interrupts, an HBlank DMA that records a running timer, an immediate DMA, IPCSYNC
// interrupts that wake the ARM7 in the middle of the work, and a main-RAM word the ARM7 sets.
#include "ds.h"

#define HANDLER R32(0x00803FFC)
#define ANSWER R32(0x02320000)
#define READY R32(0x02320004)
#define WORDS ((volatile uint32_t*)0x02330000)
#define LINES 0x02340000u

static volatile uint32_t ticks;

static void irq_handler(void) {
    uint32_t pending = IF & IE;
    if (pending & (1u << 3)) ++ticks;
    IF = pending;
}

// Plain work in main RAM and on the stack: thousands of instructions, no I/O.
static uint32_t work(uint32_t x, unsigned rounds) {
    uint32_t sum = 0;
    for (unsigned i = 0; i < rounds; ++i) {
        x = x * 1103515245u + 12345u;
        x ^= x >> 7;
        WORDS[i & 63] += x;
        sum += WORDS[(i * 7) & 63];
    }
    return sum ^ x;
}

int main(void) {
    HANDLER = (uint32_t)irq_handler;
    IME = 0;
    IE = 0;
    IF = ~0u;
    TMCNT_L(1) = 0;
    TMCNT_H(1) = 0x80;  // free running at the bus clock
    TMCNT_L(0) = (uint16_t)(0x10000 - 7000);
    TMCNT_H(0) = 0xC0;  // interrupt every 7,000 bus cycles
    IE = 1u << 3;
    IME = 1;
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

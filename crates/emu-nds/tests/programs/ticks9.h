// Timer 0 interrupts every 7,000 bus cycles, counted in `ticks`, and timer 1 running free at
// the bus clock: the background of the ARM9 programs that check runs of plain work.
#pragma once
#include "ds.h"

#define TICKS_HANDLER R32(0x00803FFC)
#define WORDS ((volatile uint32_t*)0x02330000)

static volatile uint32_t ticks;

static void ticks_irq_handler(void) {
    uint32_t pending = IF & IE;
    if (pending & (1u << 3)) ++ticks;
    IF = pending;
}

static void start_ticks(void) {
    TICKS_HANDLER = (uint32_t)ticks_irq_handler;
    IME = 0;
    IE = 0;
    IF = ~0u;
    TMCNT_L(1) = 0;
    TMCNT_H(1) = 0x80;  // free running at the bus clock
    TMCNT_L(0) = (uint16_t)(0x10000 - 7000);
    TMCNT_H(0) = 0xC0;  // interrupt every 7,000 bus cycles
    IE = 1u << 3;
    IME = 1;
}

// One round of plain work in main RAM: no I/O.
static inline uint32_t work_round(uint32_t x, unsigned i, uint32_t* sum) {
    x = x * 1103515245u + 12345u;
    x ^= x >> 7;
    WORDS[i & 63] += x;
    *sum += WORDS[(i * 7) & 63];
    return x;
}

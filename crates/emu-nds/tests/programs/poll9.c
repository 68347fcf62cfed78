// Polling loops of every kind under timer interrupts and an HBlank DMA: VCOUNT from main RAM,
// from ITCM in ARM and Thumb code, a main-RAM word the ARM7 sets, and a running timer.
#include "ds.h"

#define HANDLER R32(0x00803FFC)
#define FLAG R32(0x02320000)
#define LOG ((volatile uint32_t*)0x02321000)
#define LINES 0x02322000u
#define ITCM ((volatile uint32_t*)0x01FF8000)

static volatile uint32_t ticks;

static void irq_handler(void) {
    uint32_t pending = IF & IE;
    if (pending & (1u << 3)) {
        LOG[ticks & 255] = VCOUNT | (uint32_t)TMCNT_L(1) << 16;
        ++ticks;
    }
    IF = pending;
}

// poll(line, io): LDRH R2, [R1, #6]; CMP R2, R0; BNE back; BX LR; then the same in Thumb.
static const uint32_t POLL_CODE[8] = {0xE1D120B6, 0xE1520000, 0x1AFFFFFC, 0xE12FFF1E,
                                      0x428288CA, 0x4770D1FC, 0, 0};
typedef void (*poll_fn)(uint32_t line, uint32_t io);

int main(void) {
    HANDLER = (uint32_t)irq_handler;
    IME = 0;
    IE = 0;
    IF = ~0u;
    TMCNT_L(1) = 0;
    TMCNT_H(1) = 0x81;  // free running, bus clock / 64
    TMCNT_L(0) = (uint16_t)(0x10000 - 3000);
    TMCNT_H(0) = 0xC0;  // interrupt every 3,000 bus cycles
    IE = 1u << 3;
    IME = 1;

    // VCOUNT polled from main RAM while the timer interrupts.
    wait_line(100);
    wait_line(150);
    RESULT9[0] = ticks;

    // An HBlank DMA records each line while the ARM9 polls a word the ARM7 sets.
    DMASAD(1) = 0x04000006;
    DMADAD(1) = LINES;
    DMACNT(1) = 0x80000000u | (2u << 27) | (1u << 25) | (2u << 23) | 1;
    IPCSYNC = 3 << 8;
    while (FLAG == 0) {
    }
    DMACNT(1) = 0;
    RESULT9[1] = ticks;

    // The same polls from ITCM, in ARM and in Thumb.
    for (int i = 0; i < 8; ++i) ITCM[i] = POLL_CODE[i];
    ((poll_fn)0x01FF8000)(50, 0x04000000);
    ((poll_fn)0x01FF8011)(120, 0x04000000);
    RESULT9[2] = ticks;

    // A running timer is never stepped over: each wait ends on the tick it waits for.
    for (unsigned k = 0; k < 24; ++k) {
        uint16_t t0 = TMCNT_L(1);
        while ((uint16_t)(TMCNT_L(1) - t0) < 20 + k) {
        }
    }
    RESULT9[3] = ticks;

    // The ARM7 answers 4 over and over while the ARM9 waits twenty lines.
    IPCSYNC = 4 << 8;
    while ((IPCSYNC & 0xF) != 4) {
    }
    wait_line((VCOUNT + 20) % 263);
    IPCSYNC = 5 << 8;
    IME = 0;
    TMCNT_H(0) = 0;
    RESULT9[15] = DONE;
    hang();
}

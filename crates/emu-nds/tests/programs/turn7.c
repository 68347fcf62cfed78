// The ARM7 side of the long-turn program: it sleeps in Halt and wakes on the ARM9's IPCSYNC
// interrupts; each wake records its timer and the line and answers in main RAM.
#include "ds.h"

#define HANDLER R32(0x0380FFFC)
#define ANSWER R32(0x02320000)
#define READY R32(0x02320004)

static volatile uint32_t wakes;

static void irq_handler(void) {
    uint32_t pending = IF & IE;
    if (pending & (1u << 16)) ++wakes;
    IF = pending;
}

int main(void) {
    HANDLER = (uint32_t)irq_handler;
    IME = 0;
    IE = 0;
    IF = ~0u;
    TMCNT_L(0) = 0;
    TMCNT_H(0) = 0x80;
    IPCSYNC = 1u << 14;  // the ARM9's sync requests interrupt
    IE = 1u << 16;
    IME = 1;
    READY = 1;
    for (unsigned n = 0; n < 8; ++n) {
        uint32_t seen = wakes;
        while (wakes == seen) __asm__ volatile("swi 0x060000");
        RESULT7[n] = TMCNT_L(0) | (uint32_t)VCOUNT << 16;
        ANSWER = n + 1;
    }
    RESULT7[15] = DONE;
    for (;;) __asm__ volatile("swi 0x060000");
}

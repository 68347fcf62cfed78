// The ARM7 side of the polling program: IPCSYNC and VCOUNT polled under a timer interrupt,
// the word the ARM9 waits for, then a loop that keeps answering through IPCSYNC.
#include "ds.h"

#define HANDLER R32(0x0380FFFC)
#define FLAG R32(0x02320000)

static volatile uint32_t ticks;

static void irq_handler(void) {
    uint32_t pending = IF & IE;
    if (pending & (1u << 4)) ++ticks;
    IF = pending;
}

int main(void) {
    HANDLER = (uint32_t)irq_handler;
    IME = 0;
    IE = 0;
    IF = ~0u;
    TMCNT_L(1) = (uint16_t)(0x10000 - 5000);
    TMCNT_H(1) = 0xC0;
    IE = 1u << 4;
    IME = 1;
    while ((IPCSYNC & 0xF) != 3) {
    }
    RESULT7[0] = VCOUNT;
    wait_line(180);
    FLAG = 1;
    RESULT7[1] = ticks;
    // Answer the ARM9's 4 until it says 5, writing the same IPCSYNC value each time round.
    for (;;) {
        unsigned v = IPCSYNC & 0xF;
        if (v == 5) break;
        if (v == 4) IPCSYNC = 4 << 8;
    }
    RESULT7[2] = VCOUNT;
    IME = 0;
    TMCNT_H(1) = 0;
    RESULT7[15] = DONE;
    hang();
}

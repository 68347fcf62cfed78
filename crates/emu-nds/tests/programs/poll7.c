// The ARM7 side of the polling program: IPCSYNC and VCOUNT polled under a timer interrupt,
// then the word the ARM9 waits for.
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
    IME = 0;
    TMCNT_H(1) = 0;
    RESULT7[15] = DONE;
    hang();
}

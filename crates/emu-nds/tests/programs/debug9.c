// The debugger's subject: every frame a call, a store and a load, with their addresses published.
#include "ds.h"

volatile uint32_t stored;
volatile uint32_t loaded = 3;

__attribute__((noinline)) void tick(uint32_t n) { stored = n; }

int main(void) {
    RESULT9[0] = (uint32_t)&tick;
    RESULT9[1] = (uint32_t)&stored;
    RESULT9[2] = (uint32_t)&loaded;
    RESULT9[15] = DONE;
    uint32_t n = 0;
    for (;;) {
        tick(n);
        n += loaded;
        next_frame();
    }
}

// Shared work RAM as WRAMCNT splits it; the ARM7 side checks its view at each step, reading it
// and running code from it.
#include "ds.h"

static void step(unsigned n) {
    IPCSYNC = (uint16_t)(n << 8);
    while ((IPCSYNC & 0xF) != n) {
    }
}

int main(void) {
    WRAMCNT = 0;
    R32(0x03000000) = 0x11223344;
    R32(0x03004000) = 0x55667788;
    // A function in each half for the ARM7 to run: "mov r0, #0x11 / #0x55; bx lr".
    R32(0x03003F00) = 0xE3A00011;
    R32(0x03003F04) = 0xE12FFF1E;
    R32(0x03007F00) = 0xE3A00055;
    R32(0x03007F04) = 0xE12FFF1E;
    WRAMCNT = 3;
    RESULT9[0] = R32(0x03000000);
    step(1);
    WRAMCNT = 1;
    RESULT9[1] = R32(0x03000000);
    RESULT9[2] = R32(0x03004000);
    step(2);
    WRAMCNT = 2;
    RESULT9[3] = R32(0x03000000);
    step(3);
    WRAMCNT = 0;
    step(4);
    RESULT9[15] = DONE;
    hang();
}

// FIFO overflow and underflow error bits, and the words the ARM7 sends.
#include "ds.h"

int main(void) {
    IME = 0;
    IF = ~0u;
    IPCFIFOCNT = 0x8008;
    for (uint32_t i = 0; i < 17; ++i) IPCFIFOSEND = 0x100 + i;
    RESULT9[0] = IPCFIFOCNT;
    IPCFIFOCNT = 0xC008;
    RESULT9[1] = IPCFIFOCNT;
    RESULT9[2] = IPCFIFORECV;
    RESULT9[3] = IPCFIFOCNT;
    IPCFIFOCNT = 0xC000;
    IPCSYNC = 1 << 8;
    while ((IPCSYNC & 0xF) != 1) {
    }
    RESULT9[4] = IF & (1u << 18);
    IPCFIFOCNT = 0x8400;
    RESULT9[5] = IF & (1u << 18);
    RESULT9[6] = IPCFIFORECV;
    RESULT9[7] = IPCFIFORECV;
    RESULT9[8] = IPCFIFOCNT;
    RESULT9[15] = DONE;
    hang();
}

/*
 * Waits for the ARM9's sync 1, sends two FIFO words, then answers 1.
 */
#include "ds.h"

int main(void) {
    while ((IPCSYNC & 0xF) != 1) {
    }
    IPCFIFOCNT = 0x8008;
    IPCFIFOSEND = 0xCAFE0001;
    IPCFIFOSEND = 0xCAFE0002;
    IPCSYNC = 1 << 8;
    RESULT7[15] = DONE;
    hang();
}

// An ARM7 that sleeps for good.
#include "ds.h"

int main(void) {
    for (;;) __asm__ volatile("swi 0x060000");
}

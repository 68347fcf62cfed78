// Registers and result slots shared by the test programs.
#pragma once
#include <stdint.h>

// Each macro turns an address into a volatile lvalue of that width, so every read and write
// reaches the bus in program order and none is merged or dropped.
#define R8(a) (*(volatile uint8_t*)(a))
#define R16(a) (*(volatile uint16_t*)(a))
#define R32(a) (*(volatile uint32_t*)(a))

#define DISPSTAT R16(0x04000004)
#define VCOUNT R16(0x04000006)
// Channels are indexed by spacing: timers are 4 bytes apart and DMA channels 12, e.g. DMACNT(3) is
// 0x040000B8 + 36 = 0x040000DC.
#define TMCNT_L(n) R16(0x04000100 + 4 * (n))
#define TMCNT_H(n) R16(0x04000102 + 4 * (n))
#define DMASAD(n) R32(0x040000B0 + 12 * (n))
#define DMADAD(n) R32(0x040000B4 + 12 * (n))
#define DMACNT(n) R32(0x040000B8 + 12 * (n))
#define IPCSYNC R16(0x04000180)
#define IPCFIFOCNT R16(0x04000184)
#define IPCFIFOSEND R32(0x04000188)
#define IPCFIFORECV R32(0x04100000)
#define IME R32(0x04000208)
#define IE R32(0x04000210)
#define IF R32(0x04000214)
#define WRAMCNT R8(0x04000247)
#define POSTFLG R8(0x04000300)

// Results: the ARM9 writes from 0x02300000, the ARM7 from 0x02310000; a slot's last word is
// the done marker.
#define RESULT9 ((volatile uint32_t*)0x02300000)
#define RESULT7 ((volatile uint32_t*)0x02310000)
// Each program writes this last, so a reader polling the slot knows every earlier result word is
// final.
#define DONE 0xD0E5D0E5u

// Spins forever, so a finished program leaves its results alone and does nothing more.
static inline void hang(void) {
    for (;;) {
    }
}

static inline int swi_call(void) { return 0; }

// A BIOS call with four argument registers; the results come back in out[0..3].
#define SWI4(num, a0, a1, a2, a3, out)                                                              \
    do {                                                                                            \
        register uint32_t r0_ __asm__("r0") = (uint32_t)(a0);                                       \
        register uint32_t r1_ __asm__("r1") = (uint32_t)(a1);                                       \
        register uint32_t r2_ __asm__("r2") = (uint32_t)(a2);                                       \
        register uint32_t r3_ __asm__("r3") = (uint32_t)(a3);                                       \
        __asm__ volatile("swi %4" : "+r"(r0_), "+r"(r1_), "+r"(r2_), "+r"(r3_) : "i"((num) << 16) \
                         : "r12", "lr", "memory", "cc");                                            \
        (out)[0] = r0_;                                                                             \
        (out)[1] = r1_;                                                                             \
        (out)[2] = r2_;                                                                             \
        (out)[3] = r3_;                                                                             \
    } while (0)

// Busy-waits on VCOUNT; it returns at once if the line is already current, and otherwise waits
// until that line comes round.
static inline void wait_line(unsigned line) {
    while (VCOUNT != line) {
    }
}
static inline void next_frame(void) {
    wait_line(192);
    while (VCOUNT == 192) {
    }
}

// BIOS calls of the ARM9: arithmetic, copies, decompression (direct and through callbacks),
// bit unpacking and interrupt waits.
#include "ds.h"

#define CHECK_FLAGS R32(0x00803FF8)
#define HANDLER R32(0x00803FFC)
#define OUT ((volatile uint8_t*)0x02280000)

static volatile uint32_t vblanks;

static void irq_handler(void) {
    uint32_t pending = IF & IE;
    if (pending & 1) ++vblanks;
    CHECK_FLAGS |= pending;
    IF = pending;
}

static const uint8_t LZ[] __attribute__((aligned(4))) = {0x10, 12, 0, 0, 0x10, 'A', 'B', 'C', 0x60, 0x02};
static const uint8_t RL[] __attribute__((aligned(4))) = {0x30, 8, 0, 0, 0x82, 'A', 0x02, 'A', 'B', 'C'};
static const uint8_t CRC_DATA[] __attribute__((aligned(4))) = {'1', '2', '3', '4', '5', '6', '7', '8'};
static const uint8_t PACKED[] __attribute__((aligned(4))) = {0x21, 0x43};
static const uint32_t UNPACK_INFO[2] = {2 | (4u << 16) | (8u << 24), 0};

static uint32_t cb_open(const uint8_t* src, uint32_t dst, uint32_t param) {
    return src[0] | src[1] << 8 | src[2] << 16 | (uint32_t)src[3] << 24;
}
static uint32_t cb_byte(const uint8_t* src) { return *src; }
static uint32_t cb_close(void) { return 0; }
static const uint32_t CALLBACKS[5] = {(uint32_t)cb_open, (uint32_t)cb_close, (uint32_t)cb_byte, 0, 0};
static const uint32_t CALLBACKS_NO_CLOSE[5] = {(uint32_t)cb_open, 0, (uint32_t)cb_byte, 0, 0};
static uint32_t cb_fail(void) { return 0x80000001u; }
static const uint32_t CALLBACKS_FAIL[5] = {(uint32_t)cb_fail, 0, (uint32_t)cb_byte, 0, 0};

// A divide called from Thumb code: the function number comes from the halfword.
__attribute__((target("thumb"), noinline)) static uint32_t thumb_divide(uint32_t n, uint32_t d) {
    register uint32_t r0 __asm__("r0") = n;
    register uint32_t r1 __asm__("r1") = d;
    __asm__ volatile("swi 0x09" : "+r"(r0), "+r"(r1) : : "r2", "r3", "r12", "lr", "memory", "cc");
    return r0;
}

int main(void) {
    uint32_t r[4];
    volatile uint32_t* out = RESULT9;
    // Divide (0x09).
    SWI4(0x09, 7, -2, 0, 0, r);
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[3];
    SWI4(0x09, -5, 0, 0, 0, r);
    out[3] = r[0];
    out[4] = r[1];
    out[5] = r[3];
    // Square root (0x0D).
    SWI4(0x0D, 1000000, 0, 0, 0, r);
    out[6] = r[0];
    SWI4(0x0D, 0xFFFFFFFF, 0, 0, 0, r);
    out[7] = r[0];
    // CRC-16 (0x0E), and over zero bytes.
    SWI4(0x0E, 0xFFFF, (uint32_t)CRC_DATA, 8, 0, r);
    out[8] = r[0];
    out[9] = r[3];
    SWI4(0x0E, 0x12345, (uint32_t)CRC_DATA, 0, 0, r);
    out[10] = r[0];
    out[11] = r[3];
    // Copy and fill (0x0B, 0x0C).
    volatile uint32_t* buf = (volatile uint32_t*)0x02290000;
    for (int i = 0; i < 16; ++i) buf[i] = 0xEEEEEEEE;
    static const uint32_t WORDS[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    SWI4(0x0B, (uint32_t)WORDS, (uint32_t)buf, (1u << 26) | 3, 0, r);       // 3 words
    SWI4(0x0B, (uint32_t)WORDS, (uint32_t)(buf + 4), (1u << 26) | (1u << 24) | 2, 0, r);  // fill 2
    SWI4(0x0B, (uint32_t)WORDS, (uint32_t)(buf + 6), (1u << 26), 0, r);    // count 0
    SWI4(0x0C, (uint32_t)(WORDS + 1), (uint32_t)(buf + 7), 1, 0, r);       // fast copy of 8
    for (int i = 0; i < 16; ++i) out[12 + i] = buf[i];
    // Decompression straight from memory (0x11, 0x14).
    SWI4(0x11, (uint32_t)LZ, (uint32_t)OUT, 0, 0, r);
    SWI4(0x14, (uint32_t)RL, (uint32_t)(OUT + 16), 0, 0, r);
    // Through callbacks (0x12): with a close function, without one, and a failing open.
    SWI4(0x12, (uint32_t)LZ, (uint32_t)(OUT + 32), 0x77, (uint32_t)CALLBACKS, r);
    out[28] = r[0];
    out[29] = r[2];
    SWI4(0x12, (uint32_t)LZ, (uint32_t)(OUT + 48), 0x78, (uint32_t)CALLBACKS_NO_CLOSE, r);
    out[30] = r[0];
    SWI4(0x15, (uint32_t)RL, (uint32_t)(OUT + 64), 0, (uint32_t)CALLBACKS, r);
    out[31] = r[0];
    SWI4(0x12, (uint32_t)LZ, (uint32_t)(OUT + 80), 0x79, (uint32_t)CALLBACKS_FAIL, r);
    out[32] = r[0];
    out[33] = r[2];
    // Bit unpack (0x10).
    SWI4(0x10, (uint32_t)PACKED, (uint32_t)(OUT + 96), (uint32_t)UNPACK_INFO, 0, r);
    // A call the ARM9 does not serve leaves registers alone.
    SWI4(0x1A, 16, 0, 0, 0, r);
    out[34] = r[0];
    // VBlankIntrWait (0x05) three times, with the VBlank bit already set in the check word.
    HANDLER = (uint32_t)irq_handler;
    DISPSTAT = 1 << 3;
    IE = 1;
    IF = ~0u;
    IME = 1;
    CHECK_FLAGS = 1;
    for (int i = 0; i < 3; ++i) {
        SWI4(0x05, 0, 0, 0, 0, r);
        out[35 + i] = VCOUNT;
    }
    out[38] = vblanks;
    // IntrWait (0x04) with r0 = 0 and the flag already set returns at once.
    uint32_t before = vblanks;
    CHECK_FLAGS = 1;
    SWI4(0x04, 0, 1, 0, 0, r);
    out[39] = vblanks - before;
    out[40] = CHECK_FLAGS;
    out[41] = thumb_divide(100, 7);
    RESULT9[63] = DONE;
    hang();
}

// The divider and square root over a table of cases; each case leaves six words.
#include "ds.h"

#define DIVCNT R16(0x04000280)
#define NUMER R32(0x04000290)
#define NUMER_H R32(0x04000294)
#define DENOM R32(0x04000298)
#define DENOM_H R32(0x0400029C)
#define RESULT_L R32(0x040002A0)
#define RESULT_H R32(0x040002A4)
#define REM_L R32(0x040002A8)
#define REM_H R32(0x040002AC)
#define SQRTCNT R16(0x040002B0)
#define SQRT_RESULT R32(0x040002B4)
#define SQRT_L R32(0x040002B8)
#define SQRT_H R32(0x040002BC)

// mode goes to DIVCNT; nl, nh and dl, dh are the low and high words written to the numerator and
// denominator.
struct Case {
    uint32_t mode, nl, nh, dl, dh;
};
static const struct Case CASES[] = {
    {0, 7, 0, 0, 0},
    {0, (uint32_t)-7, 0xFFFFFFFF, 0, 0},
    {0, 0x80000000, 0, 0xFFFFFFFF, 0},
    {0, 100, 0, 7, 0},
    {1, 0, 1, 0, 1},
    {1, 0x00000000, 0x80000000, 0xFFFFFFFF, 0},
    {2, 0x12345678, 0x9ABCDEF0, 0x1000, 0},
    {2, 10, 0, 0, 1},
};

int main(void) {
    volatile uint32_t* out = RESULT9;
    for (unsigned i = 0; i < sizeof CASES / sizeof CASES[0]; ++i) {
        const struct Case* c = &CASES[i];
        DIVCNT = (uint16_t)c->mode;
        NUMER = c->nl;
        NUMER_H = c->nh;
        DENOM = c->dl;
        DENOM_H = c->dh;
        // Read straight after the last operand write, with no poll of DIVCNT's busy bit.
        out[0] = RESULT_L;
        out[1] = RESULT_H;
        out[2] = REM_L;
        out[3] = REM_H;
        out[4] = DIVCNT;
        // Five words per case, so case i starts at RESULT9[5 * i] and the words after the table
        // start at 40.
        out += 5;
    }
    // A halfword write to the numerator's low half recomputes with the old high half.
    DIVCNT = 0;
    NUMER = 0x00010000;
    DENOM = 2;
    // 0x00010000 with its low halfword replaced by 8 is 0x00010008, so the quotient is 0x8004.
    R16(0x04000290) = 0x0008;
    out[0] = RESULT_L;
    // Mode 1 takes both words, so all ones gives 0xFFFFFFFF.
    SQRTCNT = 1;
    SQRT_L = 0xFFFFFFFF;
    SQRT_H = 0xFFFFFFFF;
    out[1] = SQRT_RESULT;
    // Mode 0 uses only SQRT_L: low 0 with high 1 gives 0.
    SQRTCNT = 0;
    SQRT_L = 0;
    SQRT_H = 1;
    out[2] = SQRT_RESULT;
    // Still mode 0: the root of 1000000 is 1000.
    SQRT_L = 1000000;
    out[3] = SQRT_RESULT;
    // Slot 63 lies past the 44 result words.
    RESULT9[63] = DONE;
    hang();
}

// Timer 0 overflows into count-up timer 1; timer 3 count-up behind a stopped timer 2.
#include "ds.h"

int main(void) {
    IME = 0;
    IE = 0;
    IF = ~0u;
    TMCNT_L(0) = 0xFF00;
    TMCNT_L(1) = 0xFFFE;
    TMCNT_L(3) = 0x1234;
    TMCNT_H(3) = 0x84;
    TMCNT_H(1) = 0xC4;
    TMCNT_H(0) = 0x80;
    while (!(IF & (1u << 4))) {
    }
    RESULT9[0] = IF & 0x78;
    RESULT9[1] = TMCNT_L(1);
    RESULT9[2] = TMCNT_L(3);
    TMCNT_H(0) = 0;
    // A running timer with prescaler 1024: two reads 3,000 ARM9 loop cycles apart differ.
    TMCNT_L(2) = 0;
    TMCNT_H(2) = 0x83;
    uint16_t a = TMCNT_L(2);
    uint16_t b;
    do {
        b = TMCNT_L(2);
    } while (b == a);
    RESULT9[3] = (uint16_t)(b - a);
    RESULT9[15] = DONE;
    hang();
}

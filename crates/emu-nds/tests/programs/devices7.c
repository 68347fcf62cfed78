// The ARM7's serial devices: firmware flash, power manager and touch controller on the SPI bus,
// and the clock chip's three-wire port.
#include "ds.h"

#define SPICNT R16(0x040001C0)
#define SPIDATA R16(0x040001C2)
#define RTCIO R16(0x04000138)

static uint8_t spi_byte(unsigned device, uint8_t value, int hold) {
    SPICNT = 0x8000 | (device << 8) | (hold ? 0x0800 : 0);
    SPIDATA = value;
    while (SPICNT & 0x80) {
    }
    return (uint8_t)SPIDATA;
}

static void rtc_send(uint8_t byte) {
    for (int i = 0; i < 8; ++i) {
        unsigned bit = (byte >> i) & 1;
        RTCIO = 0x14 | bit;
        RTCIO = 0x16 | bit;
    }
}

static uint8_t rtc_receive(void) {
    uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
        RTCIO = 0x04;
        v |= (uint8_t)((RTCIO & 1) << i);
        RTCIO = 0x06;
    }
    return v;
}

int main(void) {
    // Firmware: identification, then 4 bytes at 0x000008 and the nickname's first unit.
    spi_byte(1, 0x9F, 1);
    uint32_t id = spi_byte(1, 0, 1) << 16;
    id |= spi_byte(1, 0, 1) << 8;
    id |= spi_byte(1, 0, 0);
    RESULT7[0] = id;
    spi_byte(1, 0x03, 1);
    spi_byte(1, 0x00, 1);
    spi_byte(1, 0x00, 1);
    spi_byte(1, 0x08, 1);
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w |= (uint32_t)spi_byte(1, 0, i < 3) << (8 * i);
    RESULT7[1] = w;
    spi_byte(1, 0x03, 1);
    spi_byte(1, 0x03, 1);
    spi_byte(1, 0xFF, 1);
    spi_byte(1, 0x06, 1);
    RESULT7[2] = spi_byte(1, 0, 0);
    // Power manager register 4, then the touch controller's X channel (12-bit).
    spi_byte(0, 0x84, 1);
    RESULT7[3] = spi_byte(0, 0, 0);
    spi_byte(2, 0xD0, 1);
    uint32_t hi = spi_byte(2, 0, 1);
    uint32_t lo = spi_byte(2, 0, 0);
    RESULT7[4] = (hi << 5) | (lo >> 3);
    // Clock: the date and time.
    RTCIO = 0x10;
    RTCIO = 0x14;
    rtc_send(0xA6);
    for (int i = 0; i < 7; ++i) RESULT7[5 + i] = rtc_receive();
    RTCIO = 0x10;
    RESULT7[15] = DONE;
    hang();
}

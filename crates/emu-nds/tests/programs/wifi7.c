// Local wireless between two consoles: each sends a broadcast data frame carrying its firmware
// MAC address once a frame and keeps the first frame it hears.
#include "ds.h"

#define SPICNT R16(0x040001C0)
#define SPIDATA R16(0x040001C2)
#define POWCNT2 R16(0x04000304)
#define W(o) R16(0x04800000 + (o))
#define WRAM(o) R16(0x04804000 + (o))

static uint8_t spi_byte(unsigned device, uint8_t value, int hold) {
    SPICNT = 0x8000 | (device << 8) | (hold ? 0x0800 : 0);
    SPIDATA = value;
    while (SPICNT & 0x80) {
    }
    return (uint8_t)SPIDATA;
}

static const uint16_t BSSID[3] = {0x0900, 0x12BF, 0x5634};

int main(void) {
    uint8_t mac[6];
    spi_byte(1, 0x03, 1);
    spi_byte(1, 0x00, 1);
    spi_byte(1, 0x00, 1);
    spi_byte(1, 0x36, 1);
    for (int i = 0; i < 6; ++i) mac[i] = spi_byte(1, 0, i < 5);
    uint16_t m[3];
    for (int k = 0; k < 3; ++k) m[k] = (uint16_t)(mac[2 * k] | mac[2 * k + 1] << 8);
    RESULT7[0] = m[0] | (uint32_t)m[1] << 16;
    RESULT7[1] = m[2];

    POWCNT2 |= 2;
    W(0x036) = 0;
    W(0x040) = 0x8000;
    for (int frames = 0; (W(0x03C) & 0x0300) && frames < 10; ++frames) next_frame();
    for (int k = 0; k < 3; ++k) {
        W(0x018 + 2 * k) = m[k];
        W(0x020 + 2 * k) = BSSID[k];
    }
    W(0x030) = 0x8000;

    // Transmit header (rate 2 Mbit/s, 36 bytes with the check bytes), then the frame: data,
    // broadcast, from us, in our network, with our MAC and a marker as its body.
    static const uint16_t head[8] = {0, 0, 0, 0, 0x0014, 36, 0x0008, 0};
    for (int i = 0; i < 8; ++i) WRAM(0x1000 + 2 * i) = head[i];
    for (int k = 0; k < 3; ++k) {
        WRAM(0x1010 + 2 * k) = 0xFFFF;
        WRAM(0x1016 + 2 * k) = m[k];
        WRAM(0x101C + 2 * k) = BSSID[k];
        WRAM(0x1024 + 2 * k) = m[k];
    }
    WRAM(0x1022) = 0;
    WRAM(0x102A) = 0x5AA5;
    WRAM(0x102C) = 0;
    WRAM(0x102E) = 0;

    uint32_t sent = 0, heard = 0;
    for (;;) {
        if (!(W(0x0A0) & 0x8000)) {
            W(0x0A0) = 0x8000 | (0x1000 >> 1);
            W(0x0AE) = 1;
            ++sent;
        }
        if (!heard && W(0x054) != 0) {
            // The first frame heard: receive header at 0, the frame after it.
            RESULT7[2] = WRAM(12 + 10) | (uint32_t)WRAM(12 + 12) << 16;
            RESULT7[3] = WRAM(12 + 14);
            RESULT7[4] = WRAM(12 + 24) | (uint32_t)WRAM(12 + 26) << 16;
            RESULT7[5] = WRAM(12 + 28) | (uint32_t)WRAM(12 + 30) << 16;
            RESULT7[6] = WRAM(0);
            heard = sent;
        }
        if (heard && sent >= heard + 3) {
            RESULT7[7] = sent;
            RESULT7[15] = DONE;
        }
        next_frame();
    }
}

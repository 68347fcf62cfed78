// The serial port: normal and multiplayer transfers and their registers.

#include "bus.hpp"
#include "io_registers.hpp"

namespace emu_gba::bus {

// Drops any pending completion first, so at most one SerialDone is queued.
void Bus::schedule_serial_done(uint64_t delay) {
    drop_events(EventKind::SerialDone, 0);
    schedule({EventKind::SerialDone, 0}, cycles + delay);
}

void Bus::serial_write_siocnt(uint16_t value) {
    Serial& s = serial;
    bool busy = s.siocnt & 0x80;
    // Bit 7 of the written value is not stored directly: it stays as it was unless a transfer
    // starts below.
    uint16_t kept = static_cast<uint16_t>((value & ~0x80) | (s.siocnt & 0x80));
    uint32_t mode = (value >> 12) & 3;
    if (!(s.rcnt & 0x8000) && mode != 3) {
        s.siocnt = kept;
        if ((value & 0x80) && !busy) {
            if (value & 0x2000) {
                if (mode == 2 && s.link_index == 0) {
                    s.siocnt = value;
                    static constexpr uint64_t BAUD[4] = {9600, 38400, 57600, 115200};
                    // Only the link parent (index 0) starts a transfer. The time is consoles ×
                    // (16777216 / baud) × 18; for example, two consoles at 115200 take 145 × 18 ×
                    // 2 = 5220 cycles.
                    uint64_t c = s.link_consoles * (16777216 / BAUD[value & 3]) * 18;
                    s.sio_pending = Transfer{true, s.send, 0, 0, c};
                    s.sio_incoming = {s.send, 0xFFFF, 0xFFFF, 0xFFFF};
                    schedule_serial_done(c);
                }
            } else {
                s.siocnt = value;
                s.sio_incoming = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
                // Bit 0 set means internal clock: 8 bits (32 in mode 1) at 8 cycles each, or 64
                // with bit 1 clear, so 8 bits take 64 or 512. With bit 0 clear the busy bit is set
                // but no completion is scheduled.
                if (value & 1) {
                    uint32_t bits = mode == 1 ? 32 : 8;
                    uint32_t data = mode == 1 ? (s.multi[0] | (uint32_t{s.multi[1]} << 16)) : (s.send & 0xFF);
                    uint64_t c = (value & 2) ? uint64_t{bits} << 3 : uint64_t{bits} << 6;
                    s.sio_pending = Transfer{false, 0, data, bits, c};
                    schedule_serial_done(c);
                }
            }
        } else if (!(value & 0x80) && busy && mode != 2) {
            // Clearing bit 7 while busy cancels the transfer, except in multiplayer mode, where it
            // runs on.
            s.siocnt &= static_cast<uint16_t>(~0x80);
            s.sio_pending.reset();
            drop_events(EventKind::SerialDone, 0);
        }
    } else {
        // In general-purpose mode or mode 3 the value is stored whole and a pending transfer is
        // cancelled.
        s.siocnt = value;
        if (busy && s.sio_pending) {
            s.sio_pending.reset();
            drop_events(EventKind::SerialDone, 0);
        }
    }
}

void Bus::serial_done(uint64_t t) {
    Serial& s = serial;
    // A transfer cancelled after it was scheduled has already cleared bit 7.
    if (!(s.siocnt & 0x80)) return;
    if (!(s.rcnt & 0x8000)) {
        uint32_t mode = (s.siocnt >> 12) & 3;
        if (mode == 2) s.multi = s.sio_incoming;
        else if (mode == 1) {
            s.multi[0] = s.sio_incoming[0];
            s.multi[1] = s.sio_incoming[1];
        } else if (mode == 0) {
            s.send = static_cast<uint16_t>((s.send & 0xFF00) | (s.sio_incoming[0] & 0xFF));
        }
    }
    s.siocnt &= static_cast<uint16_t>(~0x80);
    s.sio_pending.reset();
    // Raises the serial interrupt (IF bit 7) one cycle after completion when SIOCNT bit 14 is set.
    if (s.siocnt & 0x4000) request_interrupt(0x80, t + 1);
}

uint16_t Bus::serial_read(uint32_t off) const {
    const Serial& s = serial;
    uint32_t mode = (s.siocnt >> 12) & 3;
    bool multi = !(s.rcnt & 0x8000) && mode == 2;
    switch (off) {
        case io::SIOMULTI0:
        case io::SIOMULTI1:
            if (s.rcnt & 0x8000) return 0;
            if (mode == 1 || mode == 2) return s.multi[(off - io::SIOMULTI0) / 2];
            return 0;
        case io::SIOMULTI2:
        case io::SIOMULTI3:
            if (multi) return s.multi[(off - io::SIOMULTI0) / 2];
            return 0;
        case io::SIOCNT:
            if (multi) {
                uint16_t v = static_cast<uint16_t>(s.siocnt & 0x6F83);
                if (s.all_ready) v |= 8;
                // link_index is optional, so this bit is set when there is no link index as well
                // as for a nonzero index.
                if (s.link_index != 0) v |= 4;
                if (s.link_index) v |= static_cast<uint16_t>(*s.link_index << 4);
                return v;
            }
            return static_cast<uint16_t>((s.siocnt & 0x7F8F) | (mode == 3 ? 0x20 : 0));
        case io::SIOMLT_SEND: return mode == 3 ? 0 : s.send;
        case io::RCNT:
            if (s.rcnt & 0x8000) return (s.rcnt & 0x4000) ? (s.rcnt & 0xC1FC) : (s.rcnt & ~0x3E00);
            if (s.siocnt & 0x2000) return s.rcnt & ~0x3E00;
            return s.rcnt & 0x41F5;
    }
    return 0;
}

}  // namespace emu_gba::bus

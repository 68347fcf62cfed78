/*
 * Models a serial real-time clock chip that software drives one bit at a time through the register
 * in `write`. Incoming bits are gathered LSB-first into bytes; the first byte of a transfer picks
 * a register, and the later bytes either write it or are read from a reply prepared when the
 * command arrives. Time is kept as signed seconds counted in days from 1970-01-01, plus leftover
 * cycles. `advance` adds elapsed cycles, and `date_time` and `set_time_of_day` convert to and from
 * BCD fields. `save` and `load` serialize every field in one fixed order.
 */
#include "emu_nds/rtc.hpp"

#include <algorithm>
#include <limits>

namespace emu_nds::rtc {

namespace {

// Rounds toward negative infinity: floor_div(-1, 86400) is -1, where plain division gives 0.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Packs the last two decimal digits of v into BCD, so 59 becomes 0x59.
uint8_t bcd(int64_t v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10)); }

// Returns days from 1970-01-01, using a year that starts in March so the leap day falls at its
// end. For example, 2000-01-01 maps to 10957.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
    int64_t y = year - (month <= 2 ? 1 : 0);
    int64_t era = floor_div(y, 400);
    int64_t yoe = y - era * 400;
    int64_t mp = (month + 9) % 12;
    int64_t doy = (153 * mp + 2) / 5 + day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Saturates at the int64 maximum, including when b alone exceeds it.
int64_t sat_add(int64_t a, uint64_t b) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    if (b > static_cast<uint64_t>(MAX) || a > MAX - static_cast<int64_t>(b)) return MAX;
    return a + static_cast<int64_t>(b);
}

}  // namespace

// Whole seconds move from `cycles` into `seconds`, and the remainder carries over to the next
// call.
void Rtc::advance(uint64_t elapsed) {
    cycles = elapsed > UINT64_MAX - cycles ? UINT64_MAX : cycles + elapsed;
    seconds = sat_add(seconds, cycles / CYCLES_PER_SECOND);
    cycles %= CYCLES_PER_SECOND;
}

// Returns year, month, day, weekday, hour, minute and second, all in BCD except the weekday, which
// counts 0..6 with 0 as Sunday. When status1 bit 1 is clear, afternoon hours drop by 12. Bit 0x40
// marks any hour from noon in both modes. For example, secs 0 gives {0x70, 0x01, 0x01, 4, 0x00,
// 0x00, 0x00}.
std::array<uint8_t, 7> Rtc::date_time(int64_t secs, uint8_t status1) {
    int64_t days = floor_div(secs, 86400);
    int64_t s = secs - days * 86400;
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    int64_t weekday = ((days + 4) % 7 + 7) % 7;
    int64_t hour24 = s / 3600;
    bool pm = s >= 43200;
    int64_t hour = (!(status1 & 2) && pm) ? hour24 - 12 : hour24;
    return {bcd(((year % 100) + 100) % 100), bcd(month), bcd(day), static_cast<uint8_t>(weekday),
            static_cast<uint8_t>(bcd(hour) | (pm ? 0x40 : 0)), bcd((s / 60) % 60), bcd(s % 60)};
}

void Rtc::reset_exchange() {
    command.reset();
    read_bytes.clear();
    written.clear();
    shift = 0;
    bits = 0;
    index = 0;
}

// Time is brought up to `now` first, so replies reflect the current second; a `now` earlier than
// `last` adds nothing. Bit 2 must be set both before and after the write, or the transfer is
// dropped. On a falling edge of bit 1 in a read, the next bit goes out LSB-first, and bytes past
// the reply read 0. A rising edge moves a read on one bit, or else samples bit 0 into the byte
// being built.
void Rtc::write(uint16_t value, uint16_t mask, uint64_t now) {
    advance(now >= last ? now - last : 0);
    last = now;
    uint16_t old = reg;
    uint16_t neu = static_cast<uint16_t>((old & ~mask) | (value & mask));
    reg = neu;
    if (!(old & neu & 4)) {
        reset_exchange();
        return;
    }
    bool was = old & 2, is = neu & 2;
    if (was && !is) {
        if (command && (*command & 0x80))
            output = index < read_bytes.size() ? (read_bytes[index] >> bits) & 1 : 0;
        return;
    }
    if (was == is) return;
    if (command && (*command & 0x80)) {
        if (++bits == 8) {
            bits = 0;
            shift = 0;
            ++index;
        }
        return;
    }
    shift = static_cast<uint8_t>(shift | ((neu & 1) << bits));
    if (++bits == 8) {
        uint8_t d = shift;
        shift = 0;
        bits = 0;
        byte(d);
    }
}

namespace {
// Decodes BCD with the tens digit masked by `high_mask`, so decode(0x59, 7) is 59.
int64_t decode(uint8_t v, uint8_t high_mask) { return ((v >> 4) & high_mask) * 10 + (v & 0xF); }
}  // namespace

// The hour byte holds BCD in bits 0-5; in 12-hour mode bit 0x40 adds 12. Fields are clamped rather
// than rejected, and `cycles` is zeroed so the new second starts whole.
void Rtc::set_time_of_day(int64_t days, const uint8_t* hms) {
    int64_t hour = decode(hms[0] & 0x3F, 3);
    if (!(status1 & 2) && (hms[0] & 0x40)) hour += 12;
    hour = std::min<int64_t>(hour, 23);
    int64_t minute = std::min<int64_t>(decode(hms[1], 7), 59);
    int64_t second = std::min<int64_t>(decode(hms[2], 7), 59);
    seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    cycles = 0;
}

// A first byte whose low nibble is not 6 is ignored, and the next byte is tried as the command
// again. Bit 7 marks a read and bits 4-6 pick the register; replies are prepared at once. Reading
// status1 clears its upper four bits after the snapshot is taken.
void Rtc::byte(uint8_t d) {
    if (!command) {
        if ((d & 0x0F) != 6) return;
        command = d;
        if (!(d & 0x80)) return;
        switch ((d >> 4) & 7) {
        case 0: read_bytes = {status1}; status1 &= 0x0F; break;
        case 1:
            if (status2 & 4) read_bytes.assign(alarm1.begin(), alarm1.end());
            else read_bytes = {alarm1[2]};
            break;
        case 2: {
            auto dt = date_time(seconds, status1);
            read_bytes.assign(dt.begin(), dt.end());
            break;
        }
        case 3: read_bytes = {adjust}; break;
        case 4: read_bytes = {status2}; break;
        case 5: read_bytes.assign(alarm2.begin(), alarm2.end()); break;
        case 6: {
            auto dt = date_time(seconds, status1);
            read_bytes.assign(dt.begin() + 4, dt.end());
            break;
        }
        default: read_bytes = {free}; break;
        }
        return;
    }
    // `index` counts data bytes after the command, so extra bytes past each register's length are
    // ignored.
    uint64_t n = index++;
    switch ((*command >> 4) & 7) {
    case 0:
        if (n != 0) break;
        // Status1 bit 0 clears every register and sets the time to YEAR_2000. Without it, only
        // bits 1-3 are writable.
        if (d & 1) {
            status1 = status2 = adjust = free = 0;
            alarm1 = {};
            alarm2 = {};
            seconds = YEAR_2000;
            cycles = 0;
        } else {
            status1 = static_cast<uint8_t>((status1 & 0xF1) | (d & 0x0E));
        }
        break;
    case 1:
        if (status2 & 4) {
            if (n <= 2) alarm1[n] = d;
        } else if (n == 0) {
            alarm1[2] = d;
        }
        break;
    case 2:
        if (n > 6) break;
        written.push_back(d);
        // The date-time write waits for all seven bytes. The year is 2000 plus two BCD digits,
        // month and day are clamped, the weekday byte is ignored, and bytes 4-6 set the time.
        if (n == 6 && written.size() == 7) {
            int64_t year = 2000 + decode(written[0], 0xF);
            int64_t month = std::clamp<int64_t>(decode(written[1] & 0x1F, 1), 1, 12);
            int64_t day = std::clamp<int64_t>(decode(written[2], 3), 1, 31);
            set_time_of_day(days_from_civil(year, month, day), written.data() + 4);
        }
        break;
    case 3:
        if (n == 0) adjust = d;
        break;
    case 4:
        if (n == 0) status2 = d;
        break;
    case 5:
        if (n <= 2) alarm2[n] = d;
        break;
    case 6:
        if (n > 2) break;
        written.push_back(d);
        // The time-only write keeps the current day and replaces the time of day.
        if (n == 2 && written.size() == 3) set_time_of_day(floor_div(seconds, 86400), written.data());
        break;
    default:
        if (n == 0) free = d;
        break;
    }
}

void Rtc::save(emu_core::payload::Append& out) const {
    out.u16(reg);
    out.u8(output);
    out.u8(shift);
    out.u8(bits);
    out.tag(command.has_value());
    if (command) out.u8(*command);
    out.u64(index);
    out.bytes(read_bytes);
    out.bytes(written);
    out.u8(status1);
    out.u8(status2);
    for (uint8_t v : alarm1) out.u8(v);
    for (uint8_t v : alarm2) out.u8(v);
    out.u8(adjust);
    out.u8(free);
    out.i64(seconds);
    out.u64(cycles);
    out.u64(last);
}

Rtc Rtc::load(emu_core::payload::Reader& in) {
    Rtc r;
    r.reg = in.u16();
    r.output = in.u8();
    r.shift = in.u8();
    r.bits = in.u8();
    if (in.tag()) r.command = in.u8();
    r.index = in.u64();
    r.read_bytes = in.bytes();
    r.written = in.bytes();
    r.status1 = in.u8();
    r.status2 = in.u8();
    for (uint8_t& v : r.alarm1) v = in.u8();
    for (uint8_t& v : r.alarm2) v = in.u8();
    r.adjust = in.u8();
    r.free = in.u8();
    r.seconds = in.i64();
    r.cycles = in.u64();
    r.last = in.u64();
    // Rejects states whose bit counter or output bit is out of range.
    in.check(r.bits <= 7 && r.output <= 1);
    return r;
}

}  // namespace emu_nds::rtc

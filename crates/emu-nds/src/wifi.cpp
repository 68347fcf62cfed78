/*
 * This is the ARM7's wireless register window and its 8 KiB packet RAM. Reads and writes through
 * it have side effects on a 16-bit register file. Three microsecond clocks are anchored at cycle
 * counts and read lazily. Events are not ticked: next_timer derives the earliest due event from
 * the current state, and advance handles them in time order up to the requested cycle. Register
 * writes that change timing call update_clocks or plan_timers so that the next event is rederived.
 */
#include "emu_nds/wifi.hpp"

#include <algorithm>

namespace emu_nds::wifi {

// The 128-bit product avoids overflow, and the division rounds down.
uint64_t us_of_cycles(uint64_t cycles) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(cycles) * 1'000'000 / CLOCK_HZ);
}

uint64_t cycles_of_us(uint64_t us) {
    // The conversion rounds up, so the returned cycle is the first one at or after `us`. Results
    // past 64 bits saturate.
    unsigned __int128 c = (static_cast<unsigned __int128>(us) * CLOCK_HZ + 999'999) / 1'000'000;
    return c > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(c);
}

namespace {
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
}  // namespace

uint64_t UsClock::reading(uint64_t now) const {
    if (!running) return value;
    // A `now` before the anchor counts as no time. A countdown stops at 0 rather than wrapping.
    uint64_t e = now > anchor ? us_of_cycles(now - anchor) : 0;
    if (counts_down) return e >= value ? 0 : value - e;
    return value + e;
}

// ---------------------------------------------------------------- creation

Wifi Wifi::create(std::span<const uint8_t> firmware) {
    // Only the first FIRMWARE_BYTES of the image are used.
    std::span<const uint8_t> image = firmware.first(std::min(firmware.size(), FIRMWARE_BYTES));
    Wifi w;
    static constexpr std::pair<uint16_t, uint16_t> INITIAL[] = {
        {0x02C, 0x0707}, {0x036, 0x0001}, {0x038, 0x0003}, {0x03C, 0x0200}, {0x050, 0x4000}, {0x052, 0x4800},
        {0x08C, 0x0064}, {0x09C, 0x0050}, {0x0B0, 0x0010}, {0x0BC, 0x0001}, {0x0D0, 0x0401}, {0x0D4, 0x0001},
        {0x0D8, 0x0004}, {0x0DA, 0x0602}, {0x0E0, 0x0008}, {0x0EC, 0x3F03}, {0x0EE, 0x0001}, {0x120, 0x0048},
        {0x122, 0x4840}, {0x130, 0x0142}, {0x132, 0x8064}, {0x134, 0xFFFF}, {0x142, 0x2443}, {0x144, 0x0042},
        {0x146, 0x0016}, {0x148, 0x0016}, {0x14A, 0x0016}, {0x14C, 0x162C}, {0x150, 0x0204}, {0x154, 0x0058},
        {0x160, 0x0100}, {0x168, 0x800D}, {0x17C, 0x0800}, {0x17E, 0xC008}, {0x184, 0x0018}, {0x19C, 0x0004},
        {0x1A2, 0x0001},
    };
    for (auto [offset, value] : INITIAL) w.reg(offset) = value;
    w.reg(0x000) = image.size() > 0x1D && image[0x1D] == 0xFF ? 0x1440 : 0xC340;
    w.baseband = baseband::Baseband::from_firmware(image);
    // This runs after the table loop, so the RF part sees the 0x184 value it set.
    w.rf = rf::Rf::from_firmware(image, w.reg(0x184));
    return w;
}

uint16_t Wifi::ram16(uint64_t address) const {
    // The address is masked to an even offset below 0x2000, so the second byte stays in RAM. The
    // value is little-endian.
    size_t a = address & 0x1FFE;
    return static_cast<uint16_t>(ram[a] | ram[a + 1] << 8);
}

void Wifi::set_ram16(uint64_t address, uint16_t value) {
    size_t a = address & 0x1FFE;
    ram[a] = static_cast<uint8_t>(value);
    ram[a + 1] = static_cast<uint8_t>(value >> 8);
}

uint64_t Wifi::mac() const {
    // The three halfwords form 48 bits, low halfword first.
    return uint64_t{reg(0x018)} | uint64_t{reg(0x01A)} << 16 | uint64_t{reg(0x01C)} << 32;
}

uint64_t Wifi::bssid() const {
    return uint64_t{reg(0x020)} | uint64_t{reg(0x022)} << 16 | uint64_t{reg(0x024)} << 32;
}

// ---------------------------------------------------------------- interrupts

void Wifi::check_irq(uint16_t active_before) {
    // The pending flag is raised only on an edge: nothing was active (flags AND enables) before,
    // and something is now. Setting further bits while another is active does not raise it again.
    if (active_before == 0 && (reg(0x010) & reg(0x012)) != 0) irq_pending = true;
}

void Wifi::set_irq(uint16_t bits) {
    uint16_t before = reg(0x010) & reg(0x012);
    reg(0x010) |= bits;
    check_irq(before);
}

// ---------------------------------------------------------------- registers

uint64_t Wifi::register_value(uint32_t offset, uint64_t now) const {
    offset &= 0xFFE;
    switch (offset) {
    case 0x044: return random_value;
    case 0x0B6: return reg(0x0B6) & 0x1F;
    case 0x0BC: return reg(0x0BC) & 3;
    case 0x0F0:
    case 0x0F2:
    case 0x0F4:
    // A 64-bit value is exposed as four 16-bit lanes. For example, 0x0F4 shifts by 32, and the
    // caller truncates the result to 16 bits.
    case 0x0F6: return us_compare >> ((offset - 0x0F0) * 8);
    case 0x0F8:
    case 0x0FA:
    case 0x0FC:
    case 0x0FE: return tsf.reading(now) >> ((offset - 0x0F8) * 8);
    case 0x10C: return content_free.reading(now);
    // The count is stored ×10, so a stored 25 reads back as 3.
    case 0x118: return (command_count.reading(now) + 9) / 10;
    case 0x15C: return baseband.read_latch;
    case 0x15E:
    case 0x180: return 0;
    default: return reg(offset);
    }
}

void Wifi::write_mode_reset(uint16_t value, uint64_t now) {
    uint16_t old = reg(0x004);
    // A falling bit 0 powers down. A rising bit 0 is ignored while a forced wake is scheduled.
    // Bits 13 and 14 reset their register groups.
    if ((old & 1) && !(value & 1)) {
        reg(0x27C) = 10;
        power_down();
    } else if (!(old & 1) && (value & 1) && (!wake_at || !forced_wake)) {
        reg(0x034) = 2;
        reg(0x27C) = 5;
        if (reg(0x048) & 2) {
            reg(0x03C) |= 0x100;
            wake_at = now + WAKE_DELAY;
            forced_wake = false;
        }
    }
    if (value & 0x2000) {
        for (uint32_t r : {0x056, 0x0C0, 0x0C4, 0x1A4}) reg(r) = 0;
        reg(0x278) = 0x000F;
    }
    if (value & 0x4000) {
        for (uint32_t r : {0x006, 0x008, 0x00A, 0x018, 0x01A, 0x01C, 0x020, 0x022, 0x024, 0x028, 0x02A, 0x02E, 0x084,
                           0x194, 0x198})
            reg(r) = 0;
        static constexpr std::pair<uint16_t, uint16_t> RESET[] = {
            {0x02C, 0x0707}, {0x050, 0x4000}, {0x052, 0x4800}, {0x0BC, 0x0001}, {0x0D0, 0x0401}, {0x0D4, 0x0001},
            {0x0E0, 0x0008}, {0x0EC, 0x3F03}, {0x1A2, 0x0001}, {0x224, 0x0003}, {0x230, 0x0047},
        };
        for (auto [r, v] : RESET) reg(r) = v;
    }
}

void Wifi::power_down() {
    reg(0x0B0) &= 0xFFF0;
    reg(0x03C) |= 0x200;
    // The state registers 0x214 and 0x19C are forced only when no transmit or receive is in
    // progress.
    if (!tx && !rx) {
        reg(0x214) = 9;
        reg(0x19C) = 4;
    }
}

void Wifi::write_tx_data(uint16_t value) {
    // The halfword goes at the write pointer, which then advances by 2. On reaching 0x074, it
    // skips 2 * reg(0x076) bytes further. The pointer is masked to stay in RAM. The 0x06C
    // countdown raises bit 8 on its step to 0.
    set_ram16(reg(0x068), value);
    uint32_t n = uint32_t{reg(0x068)} + 2;
    if (n == reg(0x074)) n += 2u * reg(0x076);
    reg(0x068) = static_cast<uint16_t>(n & 0x1FFE);
    if (reg(0x06C) != 0 && --reg(0x06C) == 0) set_irq(1u << 8);
}

void Wifi::count_down() {
    if (reg(0x05C) != 0 && --reg(0x05C) == 0) set_irq(1u << 9);
}

void Wifi::set_powered(bool on, uint64_t now) {
    // Events due before the change run under the old power state.
    advance(now);
    powered = on;
    update_clocks(now);
    check_wake_request(now);
}

// ---------------------------------------------------------------- clocks, beacons, wake-up

void Wifi::check_wake_request(uint64_t now) {
    // A wake is requested only when none is scheduled, bit 1 of 0x03C is set, the unit is powered
    // and bit 0 of 0x036 is clear.
    if (!wake_at && (reg(0x03C) & 2) && powered && !(reg(0x036) & 1)) {
        wake_at = now;
        forced_wake = false;
    }
}

void Wifi::update_clocks(uint64_t now) {
    // When unpowered, or when bit 0 of 0x036 is set, all three clocks freeze. Otherwise TSF
    // follows bit 0 of 0x0E8, the command count follows bit 0 of 0x0EE, and the content-free clock
    // always runs.
    if (!powered || (reg(0x036) & 1)) {
        for (UsClock* c : {&tsf, &command_count, &content_free})
            if (c->running) c->freeze(now);
    } else {
        auto follow = [&](UsClock& c, bool on) {
            if (on == c.running) return;
            if (on) c.start(now);
            else c.freeze(now);
        };
        follow(tsf, reg(0x0E8) & 1);
        follow(command_count, reg(0x0EE) & 1);
        if (!content_free.running) content_free.start(now);
    }
    plan_timers(now);
}

void Wifi::plan_timers(uint64_t now) {
    uint64_t r = tsf.reading(now);
    // This is the next 1024-µs boundary strictly after r: 5000 gives (5000 | 1023) + 1 = 5120. The
    // pre-beacon time lies `lead` µs before the boundary `count` units ahead, and is kept only if
    // it is still in the future.
    next_tu = (r | 0x3FF) + 1;
    pre_beacon_at.reset();
    uint64_t count = reg(0x11C);
    if (count == 0 || !tsf.running) return;
    uint64_t e = (r & ~uint64_t{0x3FF}) + 1024 * count;
    uint64_t lead = reg(0x110);
    if (e >= lead && e - lead > r) pre_beacon_at = e - lead;
}

void Wifi::beacon(uint8_t cause, uint64_t now) {
    // Cause 0 is a compare match, 1 is the beacon count reaching zero, and 2 is a write to 0x0EA.
    // Causes 0 and 1 reload the count from 0x08C. Cause 1 is dropped while the compare is armed.
    if (cause == 0 || cause == 1) {
        reg(0x11C) = reg(0x08C);
        plan_timers(now);
        if (cause == 1 && compare_armed) return;
    }
    if (!(reg(0x0EA) & 1)) return;
    set_irq(1u << 14);
    reg(0x134) = 0xFFFF;
    reg(0x0B0) &= 0xFFF2;
    if (reg(0x080) & 0x8000) {
        reg(0x0B6) |= 0x10;
        start_next_tx(now);
    }
    uint16_t listen = reg(0x088);
    // The listen counter steps down and, from 0, reloads as reg(0x08E) - 1. So 0x08E = 3 reads 2,
    // 1, 0, 2.
    reg(0x088) = static_cast<uint16_t>((listen != 0 ? listen - 1 : reg(0x08E) - 1) & 0xFF);
}

void Wifi::wake_event(uint64_t t) {
    wake_at.reset();
    // The wake takes effect when 0x048 bit 0 is set, when the wake was forced, or when bit 1 of
    // 0x03C requests it.
    if ((reg(0x048) & 1) || forced_wake || (reg(0x03C) & 2)) {
        reg(0x03C) = 0;
        reg(0x19C) = 0x84;
        set_irq(1u << 11);
        start_next_tx(t);
    }
}

void Wifi::pre_beacon_event(uint64_t) {
    pre_beacon_at.reset();
    if (!(reg(0x0EA) & 1)) return;
    set_irq(1u << 15);
    if (reg(0x038) & 1) {
        reg(0x19C) |= 0x80;
        reg(0x214) = 1;
    }
}

void Wifi::time_unit_event(uint64_t t) {
    // The event runs at each 1024-µs boundary. Its three parts are the 0x134 countdown, a compare
    // match against the boundary, and the beacon count.
    next_tu += 1024;
    if (reg(0x134) != 0 && --reg(0x134) == 0) {
        set_irq(1u << 13);
        if (!(reg(0x038) & 2)) {
            reg(0x034) = 2;
            reg(0x19C) = 0x46;
            reg(0x214) = 9;
        }
    }
    if ((reg(0x0EA) & 1) && (tsf.reading(t) & ~uint64_t{0x3FF}) == us_compare) {
        compare_armed = false;
        beacon(0, t);
    }
    if (reg(0x11C) != 0 && --reg(0x11C) == 0) beacon(1, t);
}

// ---------------------------------------------------------------- events

std::optional<std::pair<uint64_t, WifiTimer>> Wifi::next_timer() const {
    // Strict < keeps the first offered kind on equal times.
    std::optional<std::pair<uint64_t, WifiTimer>> best;
    auto offer = [&](uint64_t time, WifiTimer kind) {
        if (!best || time < best->first) best = {time, kind};
    };
    // Offered in tie order: an equal later time never displaces an earlier kind.
    if (rx) offer(rx->end, WifiTimer::RxEnd);
    if (wake_at) offer(*wake_at, WifiTimer::Wake);
    if (tx) offer(tx->time, WifiTimer::TxStep);
    // Reception starts only when no transmit is running, or when a transmit is waiting for
    // replies. The start is clamped to advanced_to so that it never lands in the past.
    if (!incoming.empty() && (!tx || tx->phase == TxPhase::AwaitReplies))
        offer(std::max(incoming.front().time, advanced_to), WifiTimer::RxStart);
    bool counting = tsf.running && !tsf.counts_down;
    // Microsecond targets become cycles from the TSF anchor. This is done only while TSF counts up
    // and the target is not behind its stored value.
    if (counting && pre_beacon_at && *pre_beacon_at >= tsf.value)
        offer(saturating_add(tsf.anchor, cycles_of_us(*pre_beacon_at - tsf.value)), WifiTimer::PreBeacon);
    if (counting && next_tu >= tsf.value)
        offer(saturating_add(tsf.anchor, cycles_of_us(next_tu - tsf.value)), WifiTimer::TimeUnit);
    return best;
}

void Wifi::handle(WifiTimer kind, uint64_t t) {
    switch (kind) {
    case WifiTimer::RxEnd: rx_end(t); break;
    case WifiTimer::Wake: wake_event(t); break;
    case WifiTimer::TxStep: tx_step(t); break;
    case WifiTimer::RxStart: rx_start(t); break;
    case WifiTimer::PreBeacon: pre_beacon_event(t); break;
    case WifiTimer::TimeUnit: time_unit_event(t); break;
    }
}

void Wifi::advance(uint64_t now) {
    // The end time never moves backwards. Each event runs at its own time after reception catches
    // up to it. A handler may schedule further events, and those run too when they fall within n.
    uint64_t n = std::max(now, advanced_to);
    while (auto next = next_timer()) {
        auto [t, kind] = *next;
        if (t > n) break;
        catch_up_rx(t);
        advanced_to = t;
        handle(kind, t);
    }
    catch_up_rx(n);
    advanced_to = n;
}

// ---------------------------------------------------------------- the ARM7's window

uint16_t Wifi::random_read(uint64_t now) {
    // The LFSR steps once per elapsed cycle modulo 1533. A read returns the value computed by the
    // previous read and stores the new one.
    uint64_t steps = now > random_time ? (now - random_time) % 1533 : 0;
    uint16_t s = random_state;
    for (uint64_t i = 0; i < steps; ++i) s = static_cast<uint16_t>((((s & 0x3FF) << 1) | ((s & 0xFC00) >> 10)) ^ (s & 1));
    random_state = s;
    random_time = now;
    uint16_t previous = random_value;
    random_value = s;
    return previous;
}

uint16_t Wifi::rx_data_read() {
    // The read pointer 0x058 wraps from the 0x052 end back to 0x050. At the skip address 0x062, it
    // jumps 2 * reg(0x064) bytes, wrapped into the buffer. The halfword is latched in 0x060, and
    // the 0x05C countdown steps.
    uint32_t begin = reg(0x050) & 0x1FFE, end = reg(0x052) & 0x1FFE;
    uint32_t a = reg(0x058) & 0x1FFE;
    uint16_t h = ram16(a);
    a += 2;
    if (a == end) a = begin;
    if (a == reg(0x062)) {
        a += 2u * reg(0x064);
        if (a >= end && end > begin) a -= end - begin;
        if (reg(0x000) == 0xC340) reg(0x064) = 0;
    }
    reg(0x058) = static_cast<uint16_t>(a & 0x1FFE);
    reg(0x060) = h;
    count_down();
    return h;
}

uint16_t Wifi::read_window(uint32_t address, uint64_t now) {
    // Address bits 13-14 select the area: value 1 reads 0xFFFF, value 2 reads packet RAM, and
    // other values reach the registers.
    switch ((address >> 13) & 3) {
    case 1: return 0xFFFF;
    case 2: return ram16(address);
    default: break;
    }
    uint32_t offset = address & 0xFFE;
    if (offset == 0x044) return random_read(now);
    if (offset == 0x060 && (address & 0x7000) == 0) return rx_data_read();
    // 0x1D0 to 0x1DE clear on read.
    if (offset >= 0x1D0 && offset <= 0x1DE) {
        uint16_t v = reg(offset);
        reg(offset) = 0;
        return v;
    }
    return static_cast<uint16_t>(register_value(offset, now));
}

void Wifi::write_window(uint32_t address, uint16_t value, uint64_t now) {
    switch ((address >> 13) & 3) {
    case 1: return;
    case 2: set_ram16(address, value); return;
    default: break;
    }
    uint32_t offset = address & 0xFFE;
    uint16_t& r = reg(offset);
    // The listed offsets ignore writes. Other registers mask, latch or trigger as their cases
    // show.
    switch (offset) {
    case 0x000: case 0x044: case 0x054: case 0x0B0: case 0x0B6: case 0x0B8: case 0x15C: case 0x15E:
    case 0x180: case 0x19C: case 0x1A8: case 0x1AC: case 0x1C4: case 0x210: case 0x214: case 0x268:
        return;
    case 0x004:
        write_mode_reset(value, now);
        r = value;
        return;
    case 0x006:
        if ((value & 7) == 1) reg(0x048) |= 2;
        if ((value & 7) == 2) reg(0x048) = 3;
        r = value & 0x7F;
        return;
    // Writing 1 clears the flag bit.
    case 0x010: r &= static_cast<uint16_t>(~value); return;
    case 0x012: {
        // Activity is sampled before the enable changes, so that enabling an already-set flag
        // raises the interrupt.
        uint16_t active = reg(0x010) & r;
        r = value;
        check_irq(active);
        return;
    }
    case 0x028: r = value & 0xF; return;
    case 0x02A: r = value & 0x7FF; return;
    case 0x030:
        if (value & 1) reg(0x054) = reg(0x056);
        if (value & 0x80) {
            reg(0x098) = reg(0x094);
            reg(0x094) = 0;
        }
        r = value & 0xFF0E;
        if (value & 0x8000) fire_tx(now);
        return;
    case 0x036:
        r = value & 3;
        update_clocks(now);
        check_wake_request(now);
        return;
    case 0x03C:
        r |= value & 2;
        if ((value & 2) && (reg(0x004) & 1) && reg(0x040) == 1) {
            r |= 0x100;
            wake_at = now + WAKE_DELAY;
            forced_wake = false;
        }
        check_wake_request(now);
        return;
    case 0x040: {
        r = value & 0x8001;
        if (value & 0x8000) {
            if ((value & 0x8001) == 0x8000) {
                reg(0x03C) |= 0x100;
                wake_at = now + WAKE_DELAY;
                forced_wake = true;
            } else {
                reg(0x034) = 2;
                reg(0x03C) = 0x200;
                reg(0x0B0) = 0;
                power_down();
            }
        } else if ((value & 1) && (reg(0x03C) & 2)) {
            reg(0x03C) |= 0x100;
            wake_at = now + WAKE_DELAY;
            forced_wake = false;
        }
        return;
    }
    case 0x048:
        switch (reg(0x006) & 7) {
        case 1: r = (value & 1) | 2; break;
        case 2: r = 3; break;
        default: r = value & 3; break;
        }
        return;
    case 0x056: case 0x05A: case 0x05C: case 0x064: case 0x06C: case 0x076: r = value & 0xFFF; return;
    case 0x058: case 0x062: case 0x068: case 0x074: r = value & 0x1FFE; return;
    case 0x060: count_down(); return;
    case 0x070: write_tx_data(value); return;
    case 0x08C: r = value & 0x3FF; return;
    case 0x090: case 0x0A0: case 0x0A4: case 0x0A8:
        r = value;
        fire_tx(now);
        return;
    case 0x0AC: reg(0x0B0) &= static_cast<uint16_t>(~value | 0xFFF0); return;
    case 0x0AE:
        reg(0x0B0) |= value & 0xF;
        fire_tx(now);
        return;
    case 0x0B4: {
        static constexpr std::pair<uint16_t, uint16_t> SLOTS[] = {{0x01, 0x0A0}, {0x02, 0x090}, {0x04, 0x0A4},
                                                                   {0x08, 0x0A8}, {0x40, 0x098}, {0x80, 0x094}};
        for (auto [bit, loc] : SLOTS)
            if (value & bit) reg(loc) &= 0x7FFF;
        return;
    }
    case 0x0E8: case 0x0EE:
        r = value & 1;
        update_clocks(now);
        return;
    case 0x0EA:
        r = value & 1;
        if (value & 2) beacon(2, now);
        plan_timers(now);
        return;
    case 0x0F0: case 0x0F2: case 0x0F4: case 0x0F6: {
        // 0x0F0 shifts by 0 and 0x0F2 by 16. The low 10 bits of the first lane are dropped so the
        // compare aligns with 1024-µs boundaries, and its bit 0 arms the compare.
        unsigned shift = (offset & 6) * 8;
        uint64_t lane = offset == 0x0F0 ? value & 0xFC00 : value;
        us_compare = (us_compare & ~(uint64_t{0xFFFF} << shift)) | lane << shift;
        if (offset == 0x0F0 && (value & 1)) compare_armed = true;
        return;
    }
    case 0x0F8: case 0x0FA: case 0x0FC: case 0x0FE: {
        unsigned shift = (offset & 6) * 8;
        // The current reading is taken and one lane replaced, and the clock is re-anchored at now,
        // so the other lanes keep the time already elapsed.
        uint64_t c = tsf.reading(now);
        tsf.value = (c & ~(uint64_t{0xFFFF} << shift)) | uint64_t{value} << shift;
        tsf.anchor = now;
        plan_timers(now);
        return;
    }
    case 0x10C:
        content_free.value = value;
        content_free.anchor = now;
        return;
    case 0x110: case 0x11C:
        r = value;
        plan_timers(now);
        return;
    case 0x118:
        // The count is stored in tenths to match the rounded-up read of 0x118.
        command_count.value = uint64_t{value} * 10;
        command_count.anchor = now;
        return;
    case 0x158:
        baseband.transfer(value, reg(0x15A));
        r = value;
        return;
    case 0x17C: {
        auto [d1, d2] = rf.transfer(reg(0x17E), value);
        reg(0x17E) = static_cast<uint16_t>(d1);
        r = static_cast<uint16_t>(d2);
        return;
    }
    case 0x184: r = value & 0x413F; return;
    case 0x21C: {
        uint16_t active = reg(0x010) & reg(0x012);
        // This sets interrupt flags directly, except bit 10, with the same edge check as set_irq.
        reg(0x010) |= value & 0xFBFF;
        check_irq(active);
        return;
    }
    default: r = value; return;
    }
}

}  // namespace emu_nds::wifi

// Frames arriving from the other console: timing, the receive buffer, filtering and headers.

#include <algorithm>

#include "emu_nds/wifi.hpp"

namespace emu_nds::wifi {

namespace {

// Frame bytes after the transmit header; bytes past the end read as 0.
struct FrameView {
    // Orders frames from the other console by arrival time and then models their reception.
    // rx_start checks power, register state and ring-buffer space before it opens a Reception.
    // catch_up_rx copies body halfwords into the receive ring in RAM as air time passes, and
    // rx_end writes the 12-byte header, moves the ring write pointer on and acts on the frame's
    // class. classify decides from the frame control field, the addresses and filter register
    // 0x0D0 whether a frame is kept and with which status word. FrameView reads offsets relative
    // to byte 12 and returns 0 for anything out of range.
    const std::vector<uint8_t>& bytes;
    // The number of bytes after the 12-byte transmit header, or 0 for a shorter buffer.
    uint64_t n() const { return bytes.size() >= 12 ? bytes.size() - 12 : 0; }
    uint8_t at(uint64_t k) const { return 12 + k < bytes.size() ? bytes[12 + k] : 0; }
    uint16_t half(uint64_t k) const { return k + 2 <= n() ? static_cast<uint16_t>(at(k) | at(k + 1) << 8) : 0; }
    uint64_t address(uint64_t k) const {
        if (k + 6 > n()) return 0;
        uint64_t v = 0;
        for (uint64_t i = 0; i < 6; ++i) v |= uint64_t{at(k + i)} << (8 * i);
        return v;
    }
    uint8_t rate() const { return bytes.size() > 8 ? bytes[8] : 0; }
    // Byte 10 plus the low 6 bits of byte 11 times 256, so bytes 0x20 and 0x41 give 288.
    uint64_t length() const {
        return bytes.size() > 11 ? bytes[10] + uint64_t{static_cast<uint8_t>(bytes[11] & 0x3F)} * 256 : 0;
    }
};

// Microseconds per byte: 4 at rate 0x14 and 8 at any other rate.
uint64_t byte_us(uint8_t rate) { return rate == 0x14 ? 4 : 8; }

}  // namespace

void Wifi::receive(frame::Transmission f) {
    // upper_bound keeps incoming sorted by time and places a new frame after any with an equal
    // time, so equal-time frames keep their arrival order.
    auto at = std::upper_bound(incoming.begin(), incoming.end(), f.time,
                               [](uint64_t t, const frame::Transmission& g) { return t < g.time; });
    incoming.insert(at, std::move(f));
}

void Wifi::rx_start(uint64_t t) {
    // The front frame is used up even when the checks below drop it; incoming must not be empty.
    frame::Transmission f = std::move(incoming.front());
    incoming.pop_front();
    // The frame is dropped when powered is false, when 0x036 bit 0 or 0x03C bits 8-9 are set, when
    // 0x030 bit 15 is clear, or when the ring bounds 0x050 and 0x052 are equal.
    if (!powered || (reg(0x036) & 1) || (reg(0x03C) & 0x300) || !(reg(0x030) & 0x8000) || reg(0x050) == reg(0x052))
        return;
    FrameView v{f.bytes};
    uint64_t n = v.n(), l = v.length();
    bool protected_frame = n >= 2 && (v.at(1) & 0x40);
    // The crop count is the high byte of 0x0DA for protected frames and the low byte otherwise.
    // The body loses twice that many bytes and is capped at the bytes present, so l = 100 with
    // crop 4 gives 92.
    uint64_t crop = protected_frame ? reg(0x0DA) >> 8 : reg(0x0DA) & 0xFF;
    uint64_t body = std::min(n, 2 * crop > l ? 0 : l - 2 * crop);

    uint64_t begin = reg(0x050) & 0x1FFE, end = reg(0x052) & 0x1FFE;
    // Space is reserved in whole 4-byte units.
    uint64_t need = (body + 3) & ~uint64_t{3};
    // 0x054 and 0x05A hold halfword indices, and doubling them gives byte addresses.
    uint64_t w = (2u * reg(0x054)) & 0x1FFE, r = (2u * reg(0x05A)) & 0x1FFE;
    uint64_t size = (end - begin) & 0x1FFE;
    // Equal pointers count as an empty ring. For example, size 0x1000 with w = 0x800 and r = 0x200
    // leaves 0x1000 - 0x600 = 0xA00.
    uint64_t free = w == r ? size : r > w ? r - w : (size > w - r ? size - (w - r) : 0);
    // The extra 12 bytes are for the header. On a drop, the low byte of 0x1B4 counts it and wraps
    // at 255 while the high byte is kept.
    if (need + 12 >= free) {
        reg(0x1B4) = static_cast<uint16_t>((reg(0x1B4) & 0xFF00) | ((reg(0x1B4) + 1) & 0xFF));
        return;
    }
    // Moves a byte address on by one halfword and wraps from end back to begin.
    auto next = [&](uint64_t x) {
        x = (x + 2) & 0x1FFE;
        return x == end ? begin : x;
    };
    uint64_t a = w;
    // The body starts after six header halfwords, which rx_end fills in later.
    for (int i = 0; i < 6; ++i) a = next(a);
    reg(0x268) = static_cast<uint16_t>(a / 2);
    // Reception can't start before the frame was sent, and it lasts l bytes of air time at the
    // frame's rate.
    uint64_t start = std::max(t, f.time);
    uint64_t stop = start + cycles_of_us(l * byte_us(v.rate()));
    rx = Reception{std::move(f), start, stop, body, 0, a};
    set_irq(1u << 6);
    reg(0x214) = 6;
    reg(0x19C) = 0x87;
}

void Wifi::catch_up_rx(uint64_t now) {
    if (!rx) return;
    Reception& x = *rx;
    FrameView v{x.frame.bytes};
    uint64_t total = (x.body_length + 1) / 2;
    if (now < x.end) {
        uint64_t us = now > x.start ? us_of_cycles(now - x.start) : 0;
        // Before the end, only halfwords whose air time has passed are written: 8 us each at rate
        // 0x14 and 16 us otherwise, so 40 us at 0x14 allows 5.
        total = std::min(total, us >> (v.rate() == 0x14 ? 3 : 4));
    }
    if (x.halfwords_written >= total) return;
    uint64_t begin = reg(0x050) & 0x1FFE, end = reg(0x052) & 0x1FFE;
    while (x.halfwords_written < total) {
        uint64_t i = 2 * x.halfwords_written;
        // For an odd body length, the last halfword gets a high byte of 0.
        uint16_t h = static_cast<uint16_t>(v.at(i) | (i + 1 < x.body_length ? v.at(i + 1) << 8 : 0));
        set_ram16(x.write_address, h);
        uint64_t a = (x.write_address + 2) & 0x1FFE;
        x.write_address = a == end ? begin : a;
        ++x.halfwords_written;
    }
    // 0x268 follows the current write position as a halfword index.
    reg(0x268) = static_cast<uint16_t>(x.write_address / 2);
}

void Wifi::rx_end(uint64_t t) {
    // With t at or past the end, every remaining halfword is written first. rx must be set.
    catch_up_rx(t);
    Reception done = std::move(*rx);
    rx.reset();
    const frame::Transmission& f = done.frame;
    FrameView v{f.bytes};
    // With no transmission pending, 0x214 and 0x19C take one pair of values when 0x03C bits 8-9
    // are set and another pair otherwise.
    if (!tx) {
        bool asleep = reg(0x03C) & 0x300;
        reg(0x214) = asleep ? 9 : 1;
        reg(0x19C) = asleep ? 4 : 0x84;
    }
    // During AwaitReplies, a frame with frame-control bits 2-3 equal to 2, sent to REPLY_ADDRESS
    // by a nonzero sender, sets bit sender & 0xF, whether or not classify keeps it.
    if (tx && tx->phase == TxPhase::AwaitReplies && v.n() >= 22 && (v.half(0) & 0x0C) == 8 &&
        v.address(16) == frame::REPLY_ADDRESS && f.sender != 0)
        received_replies |= static_cast<uint16_t>(1u << (f.sender & 0xF));

    if (auto status = classify(f)) {
        uint64_t begin = reg(0x050) & 0x1FFE, end = reg(0x052) & 0x1FFE;
        auto next = [&](uint64_t x) {
            x = (x + 2) & 0x1FFE;
            return x == end ? begin : x;
        };
        uint64_t a = (2u * reg(0x054)) & 0x1FFE;
        // The header starts at the old write pointer. Word 2 is left as it was in RAM.
        const uint16_t header[6] = {*status, 0x0040, 0, v.rate(), static_cast<uint16_t>(done.body_length), 0x4080};
        for (int i = 0; i < 6; ++i, a = next(a))
            if (i != 2) set_ram16(a, header[i]);
        uint64_t cursor = done.write_address;
        // The pointer moves to the next 4-byte boundary past the body, so 0x106 becomes 0x108, and
        // it wraps at end.
        if (cursor % 4 != 0) {
            cursor = (cursor + 2) & 0x1FFC;
            if (cursor == end) cursor = begin;
        }
        reg(0x054) = static_cast<uint16_t>(cursor / 2);
        set_irq(1u << 0);
        ++frames_received;
        // 0x8001 comes from an own-network type-0 subtype-8 frame. It sets tsf to the 64-bit value
        // at body offset 24 plus the time elapsed since sending, then timers are replanned. 0x800C
        // is an own-network frame to COMMAND_ADDRESS and starts a reply.
        if ((*status & 0x800F) == 0x8001) {
            tsf.value = (v.n() >= 32 ? uint64_t{v.half(24)} | uint64_t{v.half(26)} << 16 |
                                            uint64_t{v.half(28)} << 32 | uint64_t{v.half(30)} << 48
                                     : 0) +
                        (t > f.time ? us_of_cycles(t - f.time) : 0);
            tsf.anchor = t;
            plan_timers(t);
        } else if ((*status & 0x800F) == 0x800C) {
            reply_start(f, t);
        }
    }
    // A transmission can only start once rx has been cleared above.
    start_next_tx(t);
}

std::optional<uint16_t> Wifi::classify(const frame::Transmission& f) const {
    FrameView v{f.bytes};
    uint64_t n = v.n();
    uint16_t fc = n >= 2 ? v.half(0) : 0;
    uint64_t a1 = n >= 10 ? v.address(4) : 0;
    unsigned type = (fc >> 2) & 3, subtype = (fc >> 4) & 0xF;
    uint64_t own_bssid = bssid();
    uint16_t filter = reg(0x0D0);
    // A unicast a1 (bit 0 clear) must equal mac(), while group addresses pass.
    if (!(a1 & 1) && a1 != mac()) return std::nullopt;
    // Frame-control bit 14 requires 0x032 bit 15.
    if ((fc & 0x4000) && !(reg(0x032) & 0x8000)) return std::nullopt;
    switch (type) {
    case 0: {
        uint64_t a3 = n >= 22 ? v.address(16) : 0;
        // Type 0 from the own network is always kept. Certain subtypes are kept regardless of the
        // filter, and the rest depend on filter bits 0 or 9-10.
        if (a3 == own_bssid) return subtype == 8 ? 0x8011 : 0x8010;
        if (subtype >= 13 || subtype == 6 || subtype == 7 || subtype == 9) return 0x0010;
        if (subtype == 8) return (filter & 1) ? std::optional<uint16_t>(0x0011) : std::nullopt;
        return (filter & 0x0600) ? std::optional<uint16_t>(0x0010) : std::nullopt;
    }
    case 1:
        // Type 1 keeps only subtype 10. Type 3 is dropped, and type 2 falls through to the checks
        // below.
        if (subtype != 10) return std::nullopt;
        if (a1 == own_bssid) return 0x8015;
        return (filter & 0x0800) ? std::optional<uint16_t>(0x0015) : std::nullopt;
    case 3: return std::nullopt;
    default: break;
    }
    unsigned ds = (fc >> 8) & 3;
    // Bit ds of 0x0E0 drops frames that have that ds value.
    if ((reg(0x0E0) >> ds) & 1) return std::nullopt;
    uint16_t w;
    // The network address sits at offset 16, 4 or 10 for ds 0, 1 or 2. ds 3 never counts as the
    // own network.
    static constexpr uint64_t NETWORK_AT[3] = {16, 4, 10};
    if (ds != 3 && v.address(NETWORK_AT[ds]) == own_bssid) w = 0x8010;
    else if (filter & 0x0800) w = 0x0010;
    else return std::nullopt;
    if ((fc & 0x0800) && !(filter & 1)) return std::nullopt;
    if (subtype >= 8) return std::nullopt;
    // Per subtype: the filter bit that must be set, KEEP for none, NO for a rejection.
    constexpr int KEEP = -1, NO = -2;
    static constexpr int REPLY5[8] = {NO, NO, NO, NO, NO, 8, NO, NO};
    static constexpr int REPLY[8] = {KEEP, KEEP, 2, 3, KEEP, NO, 5, 6};
    static constexpr int COMMAND[8] = {KEEP, 1, KEEP, 3, KEEP, 4, 5, 6};
    static constexpr int ACK[8] = {KEEP, 7, 2, 3, KEEP, 4, 5, 6};
    static constexpr int OTHER[8] = {KEEP, 1, 2, 3, KEEP, 4, 5, 6};
    const int* row;
    uint16_t cls;
    bool to_reply = n >= 22 && v.address(16) == frame::REPLY_ADDRESS;
    if (to_reply && subtype == 5) row = REPLY5, cls = 0xF;
    else if (to_reply) row = REPLY, cls = 0xE;
    else if (a1 == frame::COMMAND_ADDRESS) row = COMMAND, cls = 0xC;
    else if (a1 == frame::ACK_ADDRESS) row = ACK, cls = 0xD;
    else row = OTHER, cls = 0x8;
    // For example, a COMMAND_ADDRESS frame of subtype 1 needs filter bit 1, and subtype 0 needs
    // none.
    int need = row[subtype];
    if (need == NO || (need >= 0 && !((filter >> need) & 1))) return std::nullopt;
    // An own-network frame to COMMAND_ADDRESS gives 0x8010 | 0xC = 0x801C.
    return static_cast<uint16_t>(w | cls);
}

}  // namespace emu_nds::wifi

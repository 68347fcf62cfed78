// Transmit slots, the phases of a transmission, the multiplayer exchange and the automatic reply.

#include <algorithm>
#include <bit>

#include "emu_nds/wifi.hpp"

namespace emu_nds::wifi {

namespace {

// Drives the transmit side. fire_tx and start_next_tx pick a pending slot from the request bits in
// 0x0B6, tx_step moves the chosen TxState through its phases, and end_tx sets the status registers
// and tries the next slot. A frame goes from Preamble to OnAir. The Command slot adds
// AwaitReplies, which uses the received_replies that the receive path fills in, and then
// Acknowledge after an ack listing missing replies is sent. reply_start answers a received command
// with the queued reply, or with an empty one when the queued reply does not fit the time window.
// start_next_tx and reply_start both return early while tx is set, so they never replace a pending
// transmission.
struct SlotInfo {
    uint32_t location;
    unsigned busy_bit;
};

// Maps a slot to its location register and to its bit in 0x0B6. The final return is reached only
// for a value outside the enum.
SlotInfo slot_info(TxSlot slot) {
    switch (slot) {
    case TxSlot::Loc1: return {0x0A0, 0};
    case TxSlot::Command: return {0x090, 1};
    case TxSlot::Loc2: return {0x0A4, 2};
    case TxSlot::Loc3: return {0x0A8, 3};
    case TxSlot::Beacon: return {0x080, 4};
    case TxSlot::Reply: return {0x098, 7};
    }
    return {0x0A0, 0};
}

// Slots of request and busy bits 0-3.
constexpr TxSlot QUEUED[4] = {TxSlot::Loc1, TxSlot::Command, TxSlot::Loc2, TxSlot::Loc3};

uint64_t byte_us(uint8_t rate) { return rate == 0x14 ? 4 : 8; }

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put48(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    for (size_t i = 0; i < 6; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

namespace {
// Preamble air time is 96 us at rate 0x14 when 0x0BC bit 2 is set and 192 us otherwise.
uint64_t preamble_us(const Wifi& w, uint8_t rate) { return rate == 0x14 && (w.reg(0x0BC) & 4) ? 96 : 192; }

// The rate and frame length of the transmit header at byte address a.
std::pair<uint8_t, uint64_t> header_rate_length(const Wifi& w, uint64_t a) {
    // Addresses are masked with 0x1FFE, so header reads wrap inside RAM.
    uint8_t rate = w.ram[(a + 8) & 0x1FFE];
    size_t l = (a + 10) & 0x1FFE;
    return {rate, w.ram[l] + uint64_t{static_cast<uint8_t>(w.ram[l + 1] & 0x3F)} * 256};
}

// The byte at header offset 4 is incremented up to 255, and the byte after it is cleared.
void bump_attempts(Wifi& w, uint64_t a) {
    uint8_t& n = w.ram[(a + 4) & 0x1FFE];
    if (n < 255) ++n;
    w.ram[((a + 4) & 0x1FFE) + 1] = 0;
}
}  // namespace

void Wifi::fire_tx(uint64_t now) {
    if (!(reg(0x030) & 0x8000)) return;
    for (unsigned i = 0; i < 4; ++i)
        if (((reg(0x0B0) >> i) & 1) && (reg(slot_info(QUEUED[i]).location) & 0x8000)) reg(0x0B6) |= 1u << i;
    start_next_tx(now);
}

void Wifi::start_next_tx(uint64_t now) {
    // Nothing starts while a frame is sent or received, while powered is false, or while 0x036 bit
    // 0 or 0x03C bits 8-9 are set.
    if (tx || rx || !powered || (reg(0x036) & 1) || (reg(0x03C) & 0x300)) return;
    std::optional<TxSlot> slot;
    if (reg(0x0B6) & 0x10) {
        slot = TxSlot::Beacon;
    } else {
        // The beacon takes precedence. The queued bits are tried from 3 down to 0, and a request
        // whose location has lost bit 15 is cleared.
        for (int i = 3; i >= 0 && !slot; --i) {
            if (!((reg(0x0B6) >> i) & 1)) continue;
            if (reg(slot_info(QUEUED[i]).location) & 0x8000) slot = QUEUED[i];
            else reg(0x0B6) &= static_cast<uint16_t>(~(1u << i));
        }
    }
    if (!slot) return;
    uint64_t a = (2u * reg(slot_info(*slot).location)) & 0x1FFE;
    auto [rate, length] = header_rate_length(*this, a);
    // The third field, read back as s.time, marks the end of the preamble.
    tx = TxState{a, length, now + cycles_of_us(preamble_us(*this, rate)), rate, *slot, TxPhase::Preamble, false};
}

void Wifi::end_tx(uint64_t now) {
    if (reg(0x03C) & 0x300) {
        // With 0x03C bits 8-9 set, every request bit is cleared.
        reg(0x0B6) = 0;
        reg(0x214) = 9;
        reg(0x19C) = 4;
    } else {
        reg(0x214) = 1;
        reg(0x19C) = 0x84;
    }
    start_next_tx(now);
}

void Wifi::reply_start(const frame::Transmission& command, uint64_t t) {
    auto frame16 = [&](size_t k) -> uint16_t {
        if (command.bytes.size() < 12 + k + 2) return 0;
        return static_cast<uint16_t>(command.bytes[12 + k] | command.bytes[13 + k] << 8);
    };
    // m is the time budget per reply in us, taken from body offset 24, and polled is the console
    // mask at offset 26.
    uint64_t m = frame16(24);
    uint16_t polled = frame16(26);
    unsigned n = reg(0x028) & 0xF;
    // This console's number is the low nibble of 0x028. There is no reply when the number is 0,
    // when tx is set, or when its bit in polled is clear.
    if (n == 0 || tx || !((polled >> n) & 1)) return;
    // An old reply pointer still flagged in 0x098 gets 1 in its first header word before 0x094
    // replaces it.
    if (reg(0x098) & 0x8000) set_ram16(2u * (reg(0x098) & 0xFFF), 1);
    reg(0x098) = reg(0x094);
    reg(0x094) = 0;
    uint16_t p = reg(0x098);
    uint64_t a = (2u * p) & 0x1FFE;
    auto [rate, length] = header_rate_length(*this, a);
    // The queued reply needs bit 15 and must fit: length 20 at rate 0x14 takes 80 us plus its
    // preamble, and that total must not exceed m.
    bool fits = (p & 0x8000) && length * byte_us(rate) + preamble_us(*this, rate) <= m;
    bool empty = !fits;
    if (fits) {
        bump_attempts(*this, a);
    } else {
        // An empty reply is sent as 28 bytes at rate 0x14.
        length = 28;
        rate = 0x14;
    }
    // k counts the polled consoles numbered below this one, ignoring bit 0: polled 0x001E with n =
    // 3 gives 2.
    uint64_t k = std::popcount(static_cast<unsigned>(polled & ((1u << n) - 1) & 0xFFFE));
    // Each earlier reply takes m + 10 us, so m = 100, k = 2 and a 96 us preamble give 220 + 16 +
    // 96 = 332 us.
    uint64_t wait = (m + 10) * k + 16 + preamble_us(*this, rate);
    tx = TxState{a, length, t + cycles_of_us(wait), rate, TxSlot::Reply, TxPhase::Preamble, empty};
    reg(0x0B6) |= 0x80;
}

void Wifi::tx_step(uint64_t t) {
    // tx must be set.
    TxState& s = *tx;
    uint64_t a = s.address;
    SlotInfo info = slot_info(s.slot);
    switch (s.phase) {
    case TxPhase::Preamble: {
        set_irq(1u << 7);
        reg(0x214) = s.slot == TxSlot::Reply ? 8 : 3;
        reg(0x19C) = 0x46;
        std::vector<uint8_t> bytes;
        if (s.empty_reply) {
            // An empty reply is built directly: a 12-byte header plus a 28-byte frame, with no RAM
            // source.
            bytes.assign(40, 0);
            bytes[8] = 0x14;
            put16(bytes, 10, 28);
            put16(bytes, 12, 0x0158);
            put16(bytes, 14, 0x00F0);
            put48(bytes, 16, bssid());
            put48(bytes, 22, mac());
            put48(bytes, 28, frame::REPLY_ADDRESS);
            put16(bytes, 34, static_cast<uint16_t>(reg(0x210) * 16));
        } else {
            // Byte 34 gets 0x210 times 16, and 0x210 moves on modulo 0x1000, except for Command
            // frames while 0x090 bit 14 is set.
            if (!(s.slot == TxSlot::Command && (reg(0x090) & 0x4000))) {
                set_ram16(a + 34, static_cast<uint16_t>(reg(0x210) * 16));
                reg(0x210) = (reg(0x210) + 1) & 0xFFF;
            }
            bytes.resize(s.length + 12);
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = ram[(a + i) & 0x1FFF];
            // A beacon of at least 44 bytes gets the current tsf reading in bytes 36-43.
            if (s.slot == TxSlot::Beacon && bytes.size() >= 44) {
                uint64_t stamp = tsf.reading(t);
                for (size_t i = 0; i < 8; ++i) bytes[36 + i] = static_cast<uint8_t>(stamp >> (8 * i));
            }
            reg(0x268) = static_cast<uint16_t>(a / 2);
        }
        // Only replies carry a sender number.
        uint8_t sender = s.slot == TxSlot::Reply ? reg(0x028) & 0xF : 0;
        outgoing.push_back({std::move(bytes), t, sender});
        ++frames_sent;
        s.phase = TxPhase::OnAir;
        s.time = t + cycles_of_us(s.length * byte_us(s.rate));
        return;
    }
    case TxPhase::OnAir: {
        if (s.slot == TxSlot::Command) {
            ram[(a + 5) & 0x1FFF] = 0;
            if (reg(0x008) & 0x4000) {
                reg(0x0B8) = 0x0800;
                set_irq(1u << 1);
            }
            reg(0x214) = 5;
            reg(0x19C) = 0x84;
            // The expected replies come from the halfword at slot byte 38, with bit 0 dropped.
            expected_replies = ram16(a + 38) & 0xFFFE;
            received_replies = 0;
            s.phase = TxPhase::AwaitReplies;
            uint64_t k = std::popcount(static_cast<unsigned>(expected_replies));
            // The wait allows 0x0C4 + 10 us for each expected reply, plus 16 us and a preamble.
            s.time = t + cycles_of_us((uint64_t{reg(0x0C4)} + 10) * k + 16 + preamble_us(*this, s.rate));
            return;
        }
        // s refers to *tx, so it is copied before the reset.
        TxState done = s;
        tx.reset();
        if (!done.empty_reply) ram[(a + 5) & 0x1FFF] = 0;
        switch (done.slot) {
        case TxSlot::Loc1:
        case TxSlot::Loc2:
        case TxSlot::Loc3: {
            set_ram16(a, 1);
            uint16_t base = done.slot == TxSlot::Loc3 ? 0x2000 : done.slot == TxSlot::Loc2 ? 0x1000 : 0;
            // 0x0B8 gets a slot base of 0x0000, 0x1000 or 0x2000, with 0x0701 when the location
            // has bit 12 set and 0x0001 otherwise.
            reg(0x0B8) = base | ((reg(info.location) & 0x1000) ? 0x0701 : 0x0001);
            set_irq(1u << 1);
            // Clearing bit 15 marks the slot as sent, and start_next_tx then skips it.
            reg(info.location) &= 0x7FFF;
            break;
        }
        case TxSlot::Beacon:
            set_ram16(a, 1);
            if (reg(0x008) & 0x8000) {
                reg(0x0B8) = 0x0301;
                set_irq(1u << 1);
            }
            break;
        case TxSlot::Reply:
            if (reg(0x008) & 0x1000) {
                reg(0x0B8) = 0x0401;
                set_irq(1u << 1);
            }
            // An empty reply never went through the 0x210 step in Preamble, so it advances here.
            if (done.empty_reply) reg(0x210) = (reg(0x210) + 1) & 0xFFF;
            break;
        case TxSlot::Command: break;
        }
        reg(0x0B6) &= static_cast<uint16_t>(~(1u << info.busy_bit));
        end_tx(t);
        return;
    }
    case TxPhase::AwaitReplies: {
        set_irq(1u << 7);
        reg(0x214) = 8;
        reg(0x19C) = 0x46;
        reg(0x268) = 0x0FC0;
        uint16_t missing = expected_replies & static_cast<uint16_t>(~received_replies);
        // Each missing console i adds 1 to a byte counter in register 0x1D0 + i: the low byte for
        // even i and the high byte for odd i, wrapping at 255.
        for (unsigned i = 1; i < 16; ++i) {
            if (!((missing >> i) & 1)) continue;
            uint16_t& r = reg(0x1D0 + i);
            unsigned shift = (i & 1) * 8;
            uint16_t byte = static_cast<uint8_t>((r >> shift) + 1);
            r = static_cast<uint16_t>((r & ~(0xFF << shift)) | byte << shift);
        }
        // The ack is a 12-byte header plus 32 frame bytes, and its last field lists the missing
        // consoles.
        std::vector<uint8_t> ack(44, 0);
        ack[8] = s.rate;
        put16(ack, 10, 32);
        put16(ack, 12, 0x0218);
        put48(ack, 16, frame::ACK_ADDRESS);
        put48(ack, 22, bssid());
        put48(ack, 28, mac());
        put16(ack, 34, static_cast<uint16_t>(reg(0x210) * 16));
        put16(ack, 36, 0x0033);
        put16(ack, 38, missing);
        outgoing.push_back({std::move(ack), t, 0});
        s.phase = TxPhase::Acknowledge;
        // The ack phase lasts 128 us at rate 0x14 and 256 us otherwise.
        s.time = t + cycles_of_us(s.rate == 0x14 ? 128 : 256);
        return;
    }
    case TxPhase::Acknowledge: {
        tx.reset();
        reg(0x0B6) &= static_cast<uint16_t>(~2u);
        reg(0x090) &= 0x7FFF;
        uint16_t missing = expected_replies & static_cast<uint16_t>(~received_replies);
        // The first header word becomes 5 if any reply is missing and 1 otherwise. The missing
        // mask goes in the next word.
        set_ram16(a, missing ? 5 : 1);
        set_ram16(a + 2, missing);
        bump_attempts(*this, a);
        reg(0x210) = (reg(0x210) + 1) & 0xFFF;
        if (reg(0x008) & 0x2000) {
            reg(0x0B8) = 0x0B01;
            set_irq(1u << 1);
        }
        set_irq(1u << 12);
        end_tx(t);
        return;
    }
    }
}

}  // namespace emu_nds::wifi

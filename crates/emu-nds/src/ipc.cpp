/*
 * Models the two-ended link between the processors. Each side has a 4-bit sync output with an
 * interrupt enable, a control word, and a send queue of up to FIFO_DEPTH words that the other side
 * reads. Every call takes side 0 or 1 and reaches the peer as side ^ 1. Interrupts are not
 * delivered here; they are recorded in Raised as bit 1 << side per kind, for the caller to act on.
 */
#include "emu_nds/ipc.hpp"

namespace emu_nds::ipc {

uint16_t Ipc::read_sync(int side) const {
    const End& own = ends[side];
    const End& other = ends[side ^ 1];
    // The low nibble is the peer's output and bits 8–11 echo this side's own: with side 0 driving
    // 5 and side 1 driving 3, side 0 reads 0x0503.
    return static_cast<uint16_t>((other.sync_out & 0xF) | (own.sync_out & 0xF) << 8 | (own.sync_irq ? 0x4000 : 0));
}

void Ipc::write_sync(int side, uint16_t value, uint16_t mask, Raised& raised) {
    End& own = ends[side];
    uint16_t current = static_cast<uint16_t>((own.sync_irq ? 0x4000 : 0) | (own.sync_out & 0xF) << 8);
    uint16_t v = static_cast<uint16_t>((current & ~mask) | (value & mask));
    own.sync_out = (v >> 8) & 0xF;
    own.sync_irq = v & 0x4000;
    // Bit 0x2000 is acted on but never stored, and it raises the peer's sync interrupt only if the
    // peer has its 0x4000 enable set.
    if ((v & 0x2000) && ends[side ^ 1].sync_irq) raised.sync |= uint8_t(1u << (side ^ 1));
}

uint16_t Ipc::read_fifo_control(int side) const {
    const End& own = ends[side];
    const End& other = ends[side ^ 1];
    // Bits 0–1 describe this side's send queue and bits 8–9 the peer's, which is this side's
    // receive queue; only bits 0xC404 come from the stored word.
    uint16_t v = own.fifo_control & 0xC404;
    if (own.fifo.empty()) v |= 1;
    if (own.fifo.size() >= FIFO_DEPTH) v |= 2;
    if (other.fifo.empty()) v |= 0x100;
    if (other.fifo.size() >= FIFO_DEPTH) v |= 0x200;
    return v;
}

void Ipc::write_fifo_control(int side, uint16_t value, uint16_t mask, Raised& raised) {
    End& own = ends[side];
    uint16_t old = own.fifo_control;
    uint16_t v = static_cast<uint16_t>((old & ~mask) | (value & mask));
    // Bit 3 empties this side's send queue at once and is not kept.
    if (v & 8) own.fifo.clear();
    uint16_t stored = v & 0x8404;
    // Writing 1 to the error bit clears it, writing 0 keeps it.
    if ((old & 0x4000) && !(v & 0x4000)) stored |= 0x4000;
    own.fifo_control = stored;
    // Interrupts fire on the 0-to-1 edge of an enable when the condition already holds.
    if (!(old & 4) && (stored & 4) && own.fifo.empty()) raised.send_empty |= uint8_t(1u << side);
    if (!(old & 0x400) && (stored & 0x400) && !ends[side ^ 1].fifo.empty()) raised.receive_ready |= uint8_t(1u << side);
}

void Ipc::send(int side, uint32_t word, Raised& raised) {
    End& own = ends[side];
    if (!(own.fifo_control & 0x8000)) return;
    // A full queue drops the word and sets the error bit instead.
    if (own.fifo.size() >= FIFO_DEPTH) {
        own.fifo_control |= 0x4000;
        return;
    }
    bool was_empty = own.fifo.empty();
    own.fifo.push_back(word);
    // Only the first word into an empty queue signals the receiver, and only if the receiver has
    // bit 10 set.
    if (was_empty && (ends[side ^ 1].fifo_control & 0x400)) raised.receive_ready |= uint8_t(1u << (side ^ 1));
}

uint32_t Ipc::receive(int side, Raised& raised) {
    End& own = ends[side];
    End& other = ends[side ^ 1];
    // While disabled, the receiver peeks at the peer's front word without popping it or flagging
    // anything.
    if (!(own.fifo_control & 0x8000)) return other.fifo.empty() ? 0 : other.fifo.front();
    if (other.fifo.empty()) {
        own.fifo_control |= 0x4000;
        // An empty read flags an error and repeats the last word received.
        return own.last_received;
    }
    own.last_received = other.fifo.front();
    other.fifo.pop_front();
    // Taking the last word tells the sender its queue drained, if the sender set bit 2.
    if (other.fifo.empty() && (other.fifo_control & 4)) raised.send_empty |= uint8_t(1u << (side ^ 1));
    return own.last_received;
}

void Ipc::save(emu_core::payload::Append& out) const {
    for (const End& e : ends) {
        out.u8(e.sync_out);
        out.boolean(e.sync_irq);
        out.u16(e.fifo_control);
        out.count(e.fifo.size());
        for (uint32_t w : e.fifo) out.u32(w);
        out.u32(e.last_received);
    }
}

Ipc Ipc::load(emu_core::payload::Reader& in) {
    Ipc ipc;
    for (End& e : ipc.ends) {
        e.sync_out = in.u8() & 0xF;
        e.sync_irq = in.boolean();
        e.fifo_control = in.u16();
        uint64_t n = in.count();
        // A queue holds 16 words; a longer one cannot come from a running machine.
        if (!in.check(n <= FIFO_DEPTH)) return ipc;
        for (uint64_t i = 0; i < n && in.ok(); ++i) e.fifo.push_back(in.u32());
        e.last_received = in.u32();
    }
    return ipc;
}

}  // namespace emu_nds::ipc

#pragma once
// The inter-processor link: IPCSYNC and the two one-way word queues.

#include <array>
#include <cstdint>
#include <deque>

#include "emu_core/payload.hpp"

namespace emu_nds::ipc {

enum class Side : uint8_t { Arm9 = 0, Arm7 = 1 };

inline constexpr size_t FIFO_DEPTH = 16;

struct End {
    uint8_t sync_out = 0;   // IPCSYNC bits 8-11 as this side wrote them
    bool sync_irq = false;  // IPCSYNC bit 14
    uint16_t fifo_control = 0;
    std::deque<uint32_t> fifo;  // words sent by this side, front first
    uint32_t last_received = 0;
    bool operator==(const End&) const = default;
};

// Interrupt requests an access raises: bit s of each mask names the side whose IF gets the bit.
struct Raised {
    uint8_t sync = 0;          // IF bit 16
    uint8_t send_empty = 0;    // IF bit 17
    uint8_t receive_ready = 0; // IF bit 18
};

class Ipc {
public:
    std::array<End, 2> ends;

    uint16_t read_sync(int side) const;
    void write_sync(int side, uint16_t value, uint16_t mask, Raised& raised);
    uint16_t read_fifo_control(int side) const;
    void write_fifo_control(int side, uint16_t value, uint16_t mask, Raised& raised);
    void send(int side, uint32_t word, Raised& raised);
    uint32_t receive(int side, Raised& raised);

    void save(emu_core::payload::Append& out) const;
    // Fails (sticky) on a queue longer than the hardware holds.
    static Ipc load(emu_core::payload::Reader& in);
    bool operator==(const Ipc&) const = default;
};

}  // namespace emu_nds::ipc

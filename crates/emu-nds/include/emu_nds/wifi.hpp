#pragma once
// The Wi-Fi unit behind the ARM7's window at 0x04800000: register file, RAM, microsecond clocks,
// beacons, power, transmission and reception. Frames only travel to a linked console through
// `outgoing` and `incoming`.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "emu_nds/wifi/baseband.hpp"
#include "emu_nds/wifi/frame.hpp"
#include "emu_nds/wifi/rf.hpp"

namespace emu_nds::wifi {

inline constexpr uint64_t CLOCK_HZ = 33'513'982;
// 2,048 µs in bus cycles: the delay of a wake-up.
inline constexpr uint64_t WAKE_DELAY = 68'637;
// How much of the firmware image the unit is built from.
inline constexpr size_t FIRMWARE_BYTES = 512;

// Microseconds in c cycles (floored) and cycles of d microseconds (rounded up, saturating).
uint64_t us_of_cycles(uint64_t cycles);
uint64_t cycles_of_us(uint64_t us);

// A microsecond counter anchored at a machine time.
struct UsClock {
    uint64_t value = 0;
    uint64_t anchor = 0;
    bool running = false;
    bool counts_down = false;

    uint64_t reading(uint64_t now) const;
    void freeze(uint64_t now) {
        value = reading(now);
        anchor = now;
        running = false;
    }
    void start(uint64_t now) {
        anchor = now;
        running = true;
    }
    bool operator==(const UsClock&) const = default;
};

// Pending events; the order breaks ties.
enum class WifiTimer : uint8_t { RxEnd, Wake, TxStep, RxStart, PreBeacon, TimeUnit };

enum class TxSlot : uint8_t { Loc1, Command, Loc2, Loc3, Beacon, Reply };
enum class TxPhase : uint8_t { Preamble, OnAir, AwaitReplies, Acknowledge };

struct TxState {
    uint64_t address = 0;  // byte address of the transmit header
    uint64_t length = 0;   // frame length in bytes, check bytes included
    uint64_t time = 0;     // end of the current phase
    uint8_t rate = 0;
    TxSlot slot = TxSlot::Loc1;
    TxPhase phase = TxPhase::Preamble;
    bool empty_reply = false;
    bool operator==(const TxState&) const = default;
};

struct Reception {
    frame::Transmission frame;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t body_length = 0;
    uint64_t halfwords_written = 0;
    uint64_t write_address = 0;
    bool operator==(const Reception&) const = default;
};

class Wifi {
public:
    std::array<uint16_t, 0x800> regs{};
    std::vector<uint8_t> ram = std::vector<uint8_t>(0x2000, 0);
    baseband::Baseband baseband;
    rf::Rf rf;
    bool powered = false;
    UsClock tsf;
    uint64_t next_tu = 1024;
    uint64_t us_compare = 0xFFFF'FFFF'FFFF'FC00ull;
    bool compare_armed = false;
    UsClock command_count{0, 0, false, true};
    UsClock content_free{0, 0, false, true};
    uint16_t random_state = 1;
    uint64_t random_time = 0;
    uint16_t random_value = 1;
    std::optional<uint64_t> wake_at;
    bool forced_wake = false;
    std::optional<uint64_t> pre_beacon_at;
    std::optional<TxState> tx;
    std::optional<Reception> rx;
    std::deque<frame::Transmission> incoming;  // ordered by time
    std::vector<frame::Transmission> outgoing;
    uint16_t expected_replies = 0;
    uint16_t received_replies = 0;
    bool irq_pending = false;
    uint64_t advanced_to = 0;
    std::optional<uint64_t> scheduled_at;
    uint64_t frames_sent = 0;
    uint64_t frames_received = 0;

    // Built from the firmware image (only its first 512 bytes count; an empty one is allowed).
    static Wifi create(std::span<const uint8_t> firmware);

    uint16_t& reg(uint32_t offset) { return regs[(offset & 0xFFE) >> 1]; }
    uint16_t reg(uint32_t offset) const { return regs[(offset & 0xFFE) >> 1]; }
    uint16_t ram16(uint64_t address) const;
    void set_ram16(uint64_t address, uint16_t value);

    // ---- the ARM7's window (addresses within 0x04800000-0x0480FFFF); the unit must be powered
    // and brought up to `now` first.
    uint16_t read_window(uint32_t address, uint64_t now);
    void write_window(uint32_t address, uint16_t value, uint64_t now);
    // POWCNT2 bit 1.
    void set_powered(bool on, uint64_t now);

    // ---- timing
    void advance(uint64_t now);
    std::optional<std::pair<uint64_t, WifiTimer>> next_timer() const;
    std::optional<uint64_t> next_time() const {
        auto n = next_timer();
        return n ? std::optional<uint64_t>(n->first) : std::nullopt;
    }
    uint64_t register_value(uint32_t offset, uint64_t now) const;
    void write_mode_reset(uint16_t value, uint64_t now);
    void count_down();
    void write_tx_data(uint16_t value);
    void check_irq(uint16_t active_before);
    void set_irq(uint16_t bits);
    void power_down();
    void check_wake_request(uint64_t now);
    void update_clocks(uint64_t now);
    void plan_timers(uint64_t now);
    void beacon(uint8_t cause, uint64_t now);

    // ---- transmission
    void fire_tx(uint64_t now);
    void start_next_tx(uint64_t now);
    void end_tx(uint64_t now);
    void reply_start(const frame::Transmission& command, uint64_t now);

    // ---- reception
    void catch_up_rx(uint64_t now);
    // Receive status of a frame (class in bits 0-3, bit 4, own network in bit 15); none: rejected.
    std::optional<uint16_t> classify(const frame::Transmission& f) const;
    // Queues a frame from the other console in time order.
    void receive(frame::Transmission f);

    bool operator==(const Wifi&) const = default;

private:
    void handle(WifiTimer kind, uint64_t t);
    void wake_event(uint64_t t);
    void pre_beacon_event(uint64_t t);
    void time_unit_event(uint64_t t);
    void tx_step(uint64_t t);
    void rx_start(uint64_t t);
    void rx_end(uint64_t t);
    uint64_t mac() const;
    uint64_t bssid() const;
    uint16_t random_read(uint64_t now);
    uint16_t rx_data_read();
};

}  // namespace emu_nds::wifi

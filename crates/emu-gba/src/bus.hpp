#pragma once
// The GBA system bus: every memory and device, access timing (wait states, Game Pak prefetch),
// the scheduler and the devices it drives (interrupts, timers, DMA, serial port).

#include <array>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apu.hpp"
#include "emu_arm/bus.hpp"
#include "emu_core/rom_patch.hpp"
#include "emu_gba_cart/cartridge.hpp"
#include "emu_sched/scheduler.hpp"
#include "ppu.hpp"

namespace emu_gba::bus {

namespace access = emu_arm::access;

enum class EventKind : uint8_t {
    HBlank = 0,
    LineStart,
    TimerOverflow,
    TimerReload,
    TimerControl,
    InterruptSync,
    InterruptRequested,
    InterruptLine,
    AudioSample,
    SerialDone,
    DmaStart,
};
inline constexpr uint32_t EVENT_KINDS = 11;

struct Event {
    EventKind kind = EventKind::HBlank;
    uint8_t arg = 0;  // timer or channel number, or the bool of the interrupt stages
    bool operator==(const Event&) const = default;
    std::string debug_text() const;
};

struct Interrupts {
    uint16_t ie = 0, if_flags = 0;
    bool ime = false;
    uint16_t ie_written = 0, if_written = 0;
    bool ime_written = false;
    bool requested = false, line = false, line_next = false;
};

struct Timer {
    uint16_t reload = 0, control = 0, counter = 0;
    uint64_t start = 0;
    bool running = false;
    uint16_t written_reload = 0, written_control = 0;
    uint32_t shift() const { return SHIFTS[control & 3]; }
    static constexpr uint32_t SHIFTS[4] = {0, 6, 8, 10};
};

struct DmaChannel {
    uint32_t sad = 0, dad = 0;
    uint16_t count_reg = 0, control = 0;
    uint32_t source = 0, dest = 0, count = 0, length = 0, latch = 0;
};

struct Prefetch {
    bool active = false;
    uint32_t next_address = 0;
    uint32_t buffered = 0;
    bool filling = false;
    uint32_t cycles_left = 0;
    uint32_t unit = 0;
    uint32_t unit_cycles = 0;
    bool operator==(const Prefetch&) const = default;
};

// Everything a code fetch changes besides the cycle counter.
struct AccessState {
    Prefetch prefetch;
    uint32_t last_fetch = 0, bios_latch = 0, dma_cycles_left = 0;
    bool in_bios = false, rom_fetch = false, dma_access = false, last_was_dma = false, force_nonsequential = false;
    bool operator==(const AccessState&) const = default;
};

// The start of the last iteration of a branch to itself (not saved: a cache for skipping it).
struct IdleProbe {
    bool valid = false;
    uint32_t pc = 0;
    bool sequential = false;
    uint16_t waitcnt = 0;
    uint64_t cycles = 0, next_event = 0;
    AccessState access;
    // Cycles of one iteration once seen to start and end in `access`; 0 while unknown.
    uint64_t each = 0;
};

struct Transfer {
    bool multiplayer = true;
    uint16_t send = 0;   // Multiplayer
    uint32_t data = 0;   // Normal
    uint32_t bits = 0;   // Normal
    uint64_t cycles = 0;
};

struct Serial {
    uint16_t rcnt = 0x8000, siocnt = 0;
    std::array<uint16_t, 4> multi{};
    uint16_t send = 0;
    std::optional<uint8_t> link_index;
    uint8_t link_consoles = 1;
    bool all_ready = false;
    std::optional<Transfer> sio_pending;
    std::array<uint16_t, 4> sio_incoming{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    bool multiplayer_mode() const { return !(rcnt & 0x8000) && ((siocnt >> 12) & 3) == 2; }
};

// Access times per region: N16, S16, N32, S32.
struct WaitStates {
    std::array<std::array<uint8_t, 4>, 16> t{};
    static WaitStates make(uint16_t waitcnt);
};

class Bus {
public:
    Bus() = default;
    // Builds the bus around a cartridge and BIOS image and schedules the first events.
    static Bus create(emu_gba_cart::cartridge::Cartridge cart, std::vector<uint8_t> bios);

    // ---------------------------------------------------------------- state
    emu_gba_cart::cartridge::Cartridge cart;
    std::vector<uint8_t> bios;
    std::vector<emu_core::RomPatch> patches;
    std::vector<uint8_t> ewram, iwram;
    ppu::Ppu ppu;
    std::array<DmaChannel, 4> dma;
    uint8_t dma_pending = 0;
    std::array<Timer, 4> timers;
    apu::Apu apu;
    Serial serial;
    std::vector<uint8_t> io;
    Interrupts irq;
    uint16_t waitcnt = 0;
    uint16_t keyinput = 0x3FF;
    bool halted = false;
    std::optional<uint32_t> intr_wait_return;
    uint32_t bios_latch = 0xE129F000;
    bool in_bios = false;
    uint32_t last_fetch = 0;
    Prefetch prefetch;
    bool rom_fetch = false;
    bool dma_access = false;
    bool force_nonsequential = false;
    uint32_t dma_cycles_left = 0;
    uint32_t dma_latch = 0;
    bool last_was_dma = false;
    emu_sched::Scheduler<Event> events;
    uint64_t cycles = 0;
    WaitStates wait = WaitStates::make(0);
    uint64_t next_event = 0;  // cache of the earliest event's time
    // Set whenever due events run, so that the frame loop can run instructions back to back until
    // then (not saved).
    bool events_ran = false;
    IdleProbe idle_probe;

    AccessState access_state() const {
        return {prefetch, last_fetch, bios_latch, dma_cycles_left, in_bios, rom_fetch, dma_access, last_was_dma,
                force_nonsequential};
    }

    // ---------------------------------------------------------------- processor accesses
    uint32_t read_8(uint32_t a, uint8_t kind) {
        before_access(kind);
        wait_for_access(a, false, kind & ~access::SEQUENTIAL);
        if ((a >> 25) == 7) return cart.read_backup(a);
        return (load_16(a) >> (8 * (a & 1))) & 0xFF;
    }
    [[gnu::always_inline]] uint32_t read_16(uint32_t a, uint8_t kind) {
        before_access(kind);
        wait_for_access(a, false, kind);
        uint32_t v = load_16(a);
        if (kind & access::CODE) note_fetch(a, v | (v << 16));
        return v;
    }
    [[gnu::always_inline]] uint32_t read_32(uint32_t a, uint8_t kind) {
        before_access(kind);
        wait_for_access(a, true, kind);
        uint32_t v = load_32(a);
        if (kind & access::CODE) note_fetch(a, v);
        return v;
    }

    // ---------------------------------------------------------------- code pages
    // The plain memory code fetches may read straight from: the BIOS, both work RAMs and the Game
    // Pak ROM pages whose reads are the ROM's own bytes. Each such fetch is timed as in full.
    emu_arm::CodePage code_page(uint32_t a) const;
    [[gnu::always_inline]] uint32_t page_fetch_16(uint32_t a, uint8_t kind, const uint8_t* at) {
        if (!plain_rom_stream(a, false, kind)) {
            before_access(kind);
            wait_for_access(a, false, kind);
        }
        uint16_t v;
        std::memcpy(&v, at, 2);
        note_fetch(a, v | (uint32_t{v} << 16));
        return v;
    }
    [[gnu::always_inline]] uint32_t page_fetch_32(uint32_t a, uint8_t kind, const uint8_t* at) {
        if (!plain_rom_stream(a, true, kind)) {
            before_access(kind);
            wait_for_access(a, true, kind);
        }
        uint32_t v;
        std::memcpy(&v, at, 4);
        note_fetch(a, v);
        return v;
    }
    // The common ROM code fetch in one go: with no DMA pending or just done and the prefetch
    // buffer off and idle, it costs the region's sequential time (non-sequential for a fetch that
    // starts a stream or a 128 KiB block) and leaves the fetch marks as the full path would. False
    // (nothing done) for any other fetch.
    [[gnu::always_inline]] bool plain_rom_stream(uint32_t a, bool word, uint8_t kind) {
        if ((kind & ~access::SEQUENTIAL) != access::CODE || a - 0x08000000u >= 0x06000000u) return false;
        bool seq = (kind & access::SEQUENTIAL) && (a & 0x1FFFF);
        if (dma_pending | dma_access | prefetch.active | prefetch.filling | (seq && force_nonsequential) |
            (waitcnt & 0x4000))
            return false;
        dma_cycles_left = 0;
        last_was_dma = false;
        rom_fetch = true;
        in_bios = false;
        cycles += wait.t[(a >> 24) & 0xF][(word ? 2 : 0) + (seq ? 1 : 0)];
        if (cycles >= next_event) run_due_events();
        return true;
    }
    // Off, `code_page` hands out nothing and every fetch goes through `read_16` / `read_32` (to
    // compare the two). A processor must forget its pages when this changes.
    bool serve_code_pages = true;
    // The ROM's last page when the ROM ends inside it, filled out with what reads past the end
    // answer: small programs run from it as from any other page. Made with the ROM's bytes.
    std::vector<uint8_t> rom_tail;
    void make_rom_tail();
    void write_8(uint32_t a, uint32_t v, uint8_t kind) {
        before_access(kind);
        wait_for_access(a, false, kind);
        store_8(a, static_cast<uint8_t>(v));
    }
    void write_16(uint32_t a, uint32_t v, uint8_t kind) {
        before_access(kind);
        wait_for_access(a, false, kind);
        store_16(a, static_cast<uint16_t>(v));
    }
    void write_32(uint32_t a, uint32_t v, uint8_t kind) {
        before_access(kind);
        wait_for_access(a, true, kind);
        store_32(a, v);
    }
    void idle() {
        if (dma_pending) dma_cycles_left = run_dma();
        if (dma_cycles_left) {
            --dma_cycles_left;
            return;
        }
        pass(1);
    }

    // ---------------------------------------------------------------- timing
    [[gnu::always_inline]] void wait_for_access(uint32_t a, bool word, uint8_t kind) {
        last_was_dma = dma_access;
        dma_access = kind & access::BYPASS;
        if (kind & access::CODE) {
            rom_fetch = a - 0x08000000u < 0x06000000u;
            in_bios = a < 0x4000;
        }
        if ((a >> 27) != 1) {
            pass(wait.t[(a >> 24) & 0xF][(word ? 2 : 0) + (kind & access::SEQUENTIAL)]);
            return;
        }
        game_pak_access(a, word, kind);
    }
    [[gnu::always_inline]] void pass(uint32_t n) {
        if (prefetch.filling) {
            if (prefetch.active && n < prefetch.cycles_left) prefetch.cycles_left -= n;
            else advance_prefetch(n);
        }
        cycles += n;
        if (cycles >= next_event) run_due_events();
    }
    void spend(uint32_t n);
    void idle_to_next_event();
    void run_due_events();
    void schedule(Event e, uint64_t time) {
        events.schedule(e, time);
        if (time < next_event) next_event = time;
    }
    void drop_events(EventKind kind, uint8_t arg);
    void refresh_next_event() { next_event = events.earliest().value_or(UINT64_MAX); }

    // ---------------------------------------------------------------- untimed accesses
    uint16_t load_16(uint32_t a) {
        switch (a >> 24) {
            case 0x02: return static_cast<uint16_t>(ewram[a & 0x3FFFE] | (ewram[(a & 0x3FFFE) + 1] << 8));
            case 0x03: return static_cast<uint16_t>(iwram[a & 0x7FFE] | (iwram[(a & 0x7FFE) + 1] << 8));
            case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
                if (plain_rom()) return cart.rom_16(a);
                return rom_16(a);
            default: return load_16_slow(a);
        }
    }
    uint32_t load_32(uint32_t a) {
        switch (a >> 24) {
            case 0x02: return word_at(ewram, a & 0x3FFFC);
            case 0x03: return word_at(iwram, a & 0x7FFC);
            case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
                if (plain_rom()) {
                    uint32_t off = a & 0x1FFFFFC;
                    if (off + 4 <= cart.rom.size()) return word_at(cart.rom, off);
                }
                return load_32_slow(a);
            default: return load_32_slow(a);
        }
    }
    uint16_t load_16_slow(uint32_t a);
    bool vram_hole(uint32_t a) const;
    uint32_t load_32_slow(uint32_t a);
    bool plain_rom() const {
        return patches.empty() && !cart.rtc && cart.backup.kind != emu_gba_cart::backup::Kind::Eeprom;
    }
    static uint32_t word_at(const std::vector<uint8_t>& m, uint32_t at) {
        uint32_t v;
        std::memcpy(&v, m.data() + at, 4);
        return v;
    }
    void store_8(uint32_t a, uint8_t v);
    void store_16(uint32_t a, uint16_t v);
    void store_32(uint32_t a, uint32_t v);
    uint16_t read_16_raw(uint32_t a) { return load_16(a); }
    uint32_t read_32_raw(uint32_t a) { return load_32(a); }
    void write_16_raw(uint32_t a, uint16_t v) { store_16(a, v); }
    std::optional<uint16_t> read_io_16(uint32_t offset) const;
    void write_io_16(uint32_t offset, uint16_t value);
    void write_io_8(uint32_t offset, uint8_t value);
    uint32_t open_bus(uint32_t a) const {
        uint32_t v = last_was_dma ? dma_latch : last_fetch;
        return v;
    }
    uint16_t rom_16(uint32_t a);

    // ---------------------------------------------------------------- devices
    uint32_t run_dma();
    void request_interrupt(uint32_t bit, uint64_t sync_time);
    void check_keypad_interrupt();
    void schedule_serial_done(uint64_t delay);
    void timers_overflowed(uint32_t mask, uint64_t t);
    void schedule_timer(int index);
    uint16_t timer_counter(int index) const;
    void dma_write(uint32_t offset, uint16_t value);
    void serial_write_siocnt(uint16_t value);
    uint16_t serial_read(uint32_t offset) const;

    // ---------------------------------------------------------------- state
    void save(emu_core::payload::Append& out) const;
    static Bus load(emu_core::payload::Reader& in);
    // Consistency of a decoded bus: the first failure's message, none when it fits.
    std::optional<std::string> fits() const;
    // Takes the ROM, BIOS and patches (which a state does not carry) from the running bus.
    void take_media_from(Bus& running);

private:
    void before_access(uint8_t kind) {
        dma_cycles_left = 0;
        if (dma_pending && !(kind & (access::BYPASS | access::LOCKED))) run_dma();
    }
    void note_fetch(uint32_t a, uint32_t v) {
        last_fetch = v;
        if (in_bios) bios_latch = v;
    }
    [[gnu::always_inline]] void game_pak_access(uint32_t a, bool word, uint8_t kind) {
        uint32_t region = (a >> 24) & 0xF;
        uint32_t col = word ? 2 : 0;
        const auto& w = wait.t[region];
        Prefetch& p = prefetch;
        if (region >= 0xE) [[unlikely]] {
            stop_prefetch();
            pass(w[col]);
            return;
        }
        bool seq = (kind & access::SEQUENTIAL) && (a & 0x1FFFF) && (!last_was_dma || (kind & access::BYPASS));
        if (!(kind & access::CODE)) {
            if (p.active || p.filling) stop_prefetch();
            pass(w[col + (seq ? 1 : 0)]);
            return;
        }
        if (!p.active && !p.filling && !(waitcnt & 0x4000)) {
            // No prefetch buffer at all: the access alone.
            pass(unbuffered_fetch_time(w, col, seq));
            return;
        }
        if (p.active && p.buffered > 0 && a == p.next_address) {
            p.next_address += p.unit;
            --p.buffered;
            if (!p.filling && p.unit * p.buffered < 16 && (waitcnt & 0x4000)) {
                p.filling = true;
                p.cycles_left = p.unit_cycles;
            }
            pass(1);
            return;
        }
        buffered_code_fetch(a, word, seq);
    }
    // A ROM code fetch that the buffer does not serve: sequential unless the access breaks the
    // stream or the buffer was just turned off.
    uint32_t unbuffered_fetch_time(const std::array<uint8_t, 4>& w, uint32_t col, bool seq) {
        if (seq && !force_nonsequential) return w[col + 1];
        if (seq) force_nonsequential = false;
        return w[col];
    }
    // A code fetch from ROM that the buffer does not hold yet: the unit in flight, or a miss.
    void buffered_code_fetch(uint32_t a, bool word, bool seq);
    void advance_prefetch(uint32_t n);
    void stop_prefetch();
    void handle(Event e, uint64_t t);
    void line_start(uint64_t t);
    void hblank(uint64_t t);
    void interrupt_sync(uint64_t t);
    void timer_control(int n, uint64_t t);
    void timer_overflow(int n, uint64_t t);
    // Timer n overflowed: the count-up timers behind it each count one; the set of those that
    // overflowed in turn.
    uint32_t cascade(int n);
    void serial_done(uint64_t t);
    void dma_unit(int n, bool& first);
};

}  // namespace emu_gba::bus

namespace emu_gba::timing {
using WaitStates = bus::WaitStates;
}  // namespace emu_gba::timing

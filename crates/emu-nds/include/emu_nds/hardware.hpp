#pragma once
// Every device and memory of one DS, the timed events that drive them, and the place accessors
// through which the buses reach them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "emu_arm/bus.hpp"
#include "emu_nds/cart.hpp"
#include "emu_nds/display.hpp"
#include "emu_nds/dma.hpp"
#include "emu_nds/gba_slot.hpp"
#include "emu_nds/gpu2d.hpp"
#include "emu_nds/gpu3d.hpp"
#include "emu_nds/ipc.hpp"
#include "emu_nds/math.hpp"
#include "emu_nds/rtc.hpp"
#include "emu_nds/sound.hpp"
#include "emu_nds/spi.hpp"
#include "emu_nds/timer.hpp"
#include "emu_nds/vram.hpp"
#include "emu_nds/wifi.hpp"
#include "emu_sched/scheduler.hpp"

namespace emu_nds::hardware {

inline constexpr uint64_t CLOCK_HZ = 33'513'982;
inline constexpr uint64_t LINE_CYCLES = 2130;
inline constexpr uint64_t HBLANK_OFFSET = 1536;
inline constexpr uint64_t LINES = 263;
inline constexpr uint64_t FRAME_CYCLES = LINE_CYCLES * LINES;  // 560,190
inline constexpr uint32_t MAIN_RAM_SIZE = 0x400000;
inline constexpr uint32_t SHARED_WRAM_SIZE = 0x8000;
inline constexpr uint32_t ARM7_WRAM_SIZE = 0x10000;
inline constexpr uint32_t ARM9_BIOS_SIZE = 0x1000;
inline constexpr uint32_t ARM7_BIOS_SIZE = 0x4000;
inline constexpr uint32_t IO_PAGE_SIZE = 0x2000;
inline constexpr int SCREEN_W = 256;
inline constexpr int SCREEN_H = 192;

// Interrupt request bits.
namespace irq {
inline constexpr uint32_t VBLANK = 1u << 0;
inline constexpr uint32_t HBLANK = 1u << 1;
inline constexpr uint32_t VCOUNT = 1u << 2;
inline constexpr uint32_t TIMER0 = 1u << 3;
inline constexpr uint32_t DMA0 = 1u << 8;
inline constexpr uint32_t KEYPAD = 1u << 12;
inline constexpr uint32_t IPC_SYNC = 1u << 16;
inline constexpr uint32_t IPC_SEND_EMPTY = 1u << 17;
inline constexpr uint32_t IPC_RECEIVE = 1u << 18;
inline constexpr uint32_t SLOT1_DONE = 1u << 19;
inline constexpr uint32_t GEOMETRY_FIFO = 1u << 21;
inline constexpr uint32_t SPI = 1u << 23;
inline constexpr uint32_t WIFI = 1u << 24;
}  // namespace irq

// A timed event. `side` and `timer` are used by `TimerOverflow` only.
struct Event {
    enum Kind : uint8_t { HBlank, LineStart, TimerOverflow, SoundSample, CartStep, CartSpiDone, SpiDone, Wifi };
    static constexpr uint32_t KINDS = 8;
    Kind kind = HBlank;
    ipc::Side side = ipc::Side::Arm9;
    uint8_t timer = 0;

    static Event timer_overflow(ipc::Side side, uint8_t timer) { return {TimerOverflow, side, timer}; }
    // "HBlank", "TimerOverflow(Arm7, 2)", ...
    std::string debug_text() const;
    // Saved form: the variant index, then for TimerOverflow the side (variant) and the timer.
    void save(emu_core::payload::Append& out) const;
    // Fails (sticky) on a variant, side or timer the machine never schedules.
    static Event load(emu_core::payload::Reader& in);
    bool operator==(const Event&) const = default;
};

using Scheduler = emu_sched::Scheduler<Event>;

// Each processor's timers, interrupt registers, DMA unit and clock.
struct SideState {
    timer::Timers timers;
    uint64_t clock = 0;  // ARM9 cycles (two per bus cycle) or bus cycles
    uint32_t ie = 0;
    uint32_t if_ = 0;
    bool ime = false;
    dma::Dma dma;
    bool halted = false;
    bool fast_step = false;  // cleared by every mapped access
    uint16_t dispstat = 0;
    uint16_t keycnt = 0;
    uint8_t postflg = 0;
    bool operator==(const SideState&) const = default;
};

// What a bus access resolves to.
enum class PlaceKind : uint8_t {
    MainRam = 0,
    SharedWram = 1,
    Arm7Wram = 2,
    Palette = 3,
    Oam = 4,
    Vram = 5,
    Arm9Bios = 6,
    Arm7Bios = 7,
    Io = 8,
    GbaRom = 9,
    GbaRam = 10,
    GbaClosed = 11,
    Wifi = 12,
    Unmapped = 13,
};

struct Place {
    PlaceKind kind = PlaceKind::Unmapped;
    uint8_t view = vram::None;
    uint32_t offset = 0;
    bool operator==(const Place&) const = default;
};

// Wait cycles of the GBA slot and Wi-Fi access-time fields.
inline constexpr uint32_t ACCESS_TIMES[4] = {10, 8, 6, 18};

class Hardware {
public:
    // ---- memories
    std::vector<uint8_t> main_ram;
    std::vector<uint8_t> shared_wram;
    std::vector<uint8_t> arm7_wram;
    std::vector<uint8_t> arm9_bios;
    std::vector<uint8_t> arm7_bios;
    std::array<std::vector<uint8_t>, 2> io_pages;  // raw bytes last written, per side

    // ---- graphics
    gpu2d::Engine2d engine_a{gpu2d::EngineId::A};
    gpu2d::Engine2d engine_b{gpu2d::EngineId::B};
    vram::Vram vram;
    gpu3d::Gpu3d gpu3d;
    // Finished pictures of engine A and engine B, 256 x 192, 0xAARRGGBB.
    std::array<std::vector<uint32_t>, 2> screens;
    // Both screens at the render scale (empty at scale 1).
    display::ScaledScreens scaled;
    uint16_t vcount = 0;
    bool hblank_flag = false;
    bool capture_active = false;

    // ---- time and processors' sides
    Scheduler scheduler;
    SideState arm9;
    SideState arm7;

    // ---- system registers
    uint16_t keyinput = 0x03FF;
    uint16_t extkeyin = 0x007F;
    uint16_t powcnt1 = 0;
    uint16_t powcnt2 = 0;
    uint16_t exmemcnt = 0;
    uint8_t wramcnt = 0;

    // ---- devices
    ipc::Ipc ipc;
    math::Math math;
    sound::Sound sound;
    spi::Spi spi;
    rtc::Rtc rtc;
    cart::Cart cart;
    gba_slot::GbaSlot gba_slot;
    wifi::Wifi wifi;

    // Both BIOS images are padded or cut to their windows (4 KiB, 16 KiB).
    Hardware(std::vector<uint8_t> arm9_bios, std::vector<uint8_t> arm7_bios);

    SideState& side(int s) { return s == 0 ? arm9 : arm7; }
    const SideState& side(int s) const { return s == 0 ? arm9 : arm7; }
    // A side's time in bus cycles (the ARM9's clock halved).
    uint64_t side_time(int s) const { return s == 0 ? arm9.clock >> 1 : arm7.clock; }
    void raise(int s, uint32_t bits) { side(s).if_ |= bits; }

    // ---- places: what the buses reach after decoding
    static Place place(uint16_t exmemcnt, uint8_t wramcnt, bool is_arm9, uint32_t address);
    // The ARM9's place for an address in 0x06000000-0x06FFFFFF.
    static Place arm9_vram_place(uint32_t address) {
        static constexpr uint8_t VIEWS[4] = {vram::BgA, vram::BgB, vram::ObjA, vram::ObjB};
        uint32_t sel = (address >> 21) & 7;
        if (sel < 4) return {PlaceKind::Vram, VIEWS[sel], address & 0x1FFFFF};
        uint32_t off = address & 0xFFFFF;
        if (off > 0xA3FFF) return {PlaceKind::Unmapped, vram::None, 0};
        return {PlaceKind::Vram, vram::Lcdc, off};
    }
    Place place(bool is_arm9, uint32_t address) const { return place(exmemcnt, wramcnt, is_arm9, address); }
    uint8_t read_place_8(bool is_arm9, Place p, uint32_t address);
    uint16_t read_place_16(bool is_arm9, Place p, uint32_t address);
    uint32_t read_place_32(bool is_arm9, Place p, uint32_t address);
    void write_place_8(bool is_arm9, Place p, uint32_t address, uint8_t value);
    void write_place_16(bool is_arm9, Place p, uint32_t address, uint16_t value);
    void write_place_32(bool is_arm9, Place p, uint32_t address, uint32_t value);
    // Wait cycles: ARM7 in bus cycles, ARM9 in ARM9 cycles (mapped accesses only).
    uint32_t arm7_wait(PlaceKind kind, uint32_t address, int width, uint8_t access) const;
    // The ARM7's wait on main RAM: the one place whose cost depends on the access's order.
    static constexpr uint32_t arm7_main_ram_wait(int width, uint8_t access) {
        bool seq = access & emu_arm::access::SEQUENTIAL;
        bool word = width == 4;
        return seq ? (word ? 2 : 1) : (word ? 9 : 8);
    }
    uint32_t arm9_wait(PlaceKind kind, uint32_t address, int width, uint8_t access) const;
    // The ARM9 byte write of the direct boot: no wait cycles, no TCM.
    void arm9_write_8(uint32_t address, uint8_t value);
    void arm7_write_8(uint32_t address, uint8_t value);
    // The debugger's side-effect-free access.
    std::optional<uint8_t> peek(bool is_arm9, uint32_t address) const;
    bool poke(bool is_arm9, uint32_t address, uint8_t value);
    // The sound unit's fetch: ARM7 view, no wait cycles, fast-step untouched.
    uint8_t sound_read_8(uint32_t address);

    // Fast-path helper: the ARM7's view of 0x03000000-0x03FFFFFF (base and offset mask).
    uint8_t* arm7_wram_base(uint32_t address, uint32_t& mask) {
        if ((address & 0x00800000) || wramcnt == 0) {
            mask = 0xFFFF;
            return arm7_wram.data();
        }
        mask = wramcnt == 3 ? 0x7FFF : 0x3FFF;
        return shared_wram.data() + (wramcnt == 2 ? 0x4000 : 0);
    }

    // Accesses per side that change something or read a value that moves with time: every
    // store but a silent one, and reads of timers, FIFOs, the cartridge port, Wi-Fi and the like.
    // A stretch of code that made none would read the same values again until an event or the
    // other processor acts.
    std::array<uint32_t, 2> effects{};
    // Mapped accesses are sorted into `effects` only while a side's loop watch runs; stores on
    // the fast paths count always.
    std::array<bool, 2> effects_watched{};
    // True when a read of `width` bytes at `address` in place `p` returns what memory or a
    // register holds, unchanged until something writes it or an event is handled.
    static bool steady_read(bool is_arm9, Place p, uint32_t address, int width);
    // True when a mapped store would change nothing at all: an IPCSYNC write of the bits it
    // already holds, asking for no interrupt.
    bool silent_write(int side, Place p, uint32_t address, uint32_t value, int width) const;

    // A long turn of the ARM9: while the ARM7 sleeps with no interrupt to wake it, nothing but
    // the ARM9 changes anything between two events, so the machine lets the ARM9 run over many
    // 64-cycle slices in one turn. `slice_end` is the end of the 64-cycle slice the ARM9's current
    // instruction falls in; the machine keeps it up to date. Every mapped ARM9 access (which may
    // reach the ARM7, the scheduler or a device) first settles the turn back into that slice.
    struct LongTurn {
        bool active = false;
        uint64_t start = 0;  // where the turn's 64-cycle slices begin
        // The slice of the current instruction (the last one ends at the turn's end).
        uint64_t slice_start = 0, slice_end = 0;
        // Turns begun and turns settled early, for tests and profiles.
        uint64_t begun = 0, settled = 0;
    };
    LongTurn long_turn;
    // The slices of the long turn before the current one as they would have run: the scheduler
    // at the current slice's start, the sleeping ARM7 at that time; the turn ends with the slice.
    void settle_long_turn() {
        scheduler.set_now(long_turn.slice_start);
        arm7.clock = std::max(arm7.clock, long_turn.slice_start);
        long_turn.active = false;
        ++long_turn.settled;
    }

    // Mapped accesses of the buses: align, resolve, charge, clear fast-step, access.
    uint32_t arm9_mapped_read(uint32_t address, int width, uint8_t access);
    // A repeat of an ARM9 mapped read of the DMA fill registers: charged and counted as
    // `arm9_mapped_read` would, giving `value`, what the read before it gave.
    uint32_t arm9_fill_reread(uint32_t address, int width, uint8_t access, uint32_t value);
    void arm9_mapped_write(uint32_t address, uint32_t value, int width, uint8_t access);
    // An ARM9 store into 0x06000000-0x06FFFFFF, charged and stored as `arm9_mapped_write` does
    // it, but leaving the fast step on: VRAM stores change nothing that steers the processors.
    void arm9_vram_write(uint32_t address, uint32_t value, int width, uint8_t access);
    uint32_t arm7_mapped_read(uint32_t address, int width, uint8_t access);
    void arm7_mapped_write(uint32_t address, uint32_t value, int width, uint8_t access);

    // ---- I/O registers
    void write_half(int side, uint32_t offset, uint16_t value, uint16_t mask);
    bool write_word(int side, uint32_t offset, uint32_t value, uint32_t mask);
    std::optional<uint32_t> read_word(int side, uint32_t address);
    uint16_t arm9_page_16(uint32_t offset);
    uint16_t arm7_page_16(uint32_t offset);
    uint8_t arm9_page_8(uint32_t offset);
    std::optional<uint16_t> read_common_16(int side, uint32_t offset);
    void write_vram_control(uint32_t offset, uint8_t value);
    uint16_t page_16(int side, uint32_t offset) const {
        uint16_t v;
        std::memcpy(&v, io_pages[side].data() + (offset & 0x1FFE), 2);
        return v;
    }
    void keypad_check();

    // ---- DMA
    void run_dma_channel(int side, unsigned channel);
    void trigger_dma(int side, uint8_t timing) { side_dma(side).trigger(timing); }
    dma::Dma& side_dma(int s) { return side(s).dma; }

    // ---- timers
    void schedule_timer(int side, unsigned index);
    void timer_overflow(int side, unsigned index, uint64_t time);

    // ---- display timing (events)
    uint16_t line_start(uint64_t time);
    void hblank(uint64_t time);
    // VBlank at render scales above 1: engine A recomposed band by band on the render workers.
    void finish_scaled_screens();

    // ---- sound
    void sound_sample(uint64_t time);

    // ---- slot 1, SPI, Wi-Fi
    void rom_event(cart::RomEvent event);
    void cart_step();
    void spi_done();
    uint16_t wifi_read_16(uint32_t address);
    void wifi_write_16(uint32_t address, uint16_t value);
    void sync_wifi();

    // Whether the geometry FIFO's interrupt condition (GXSTAT bits 30-31) holds.
    bool geometry_wants_irq() const {
        size_t n = gpu3d.queued();
        return (gpu3d.fifo_irq == 1 && n < 132) || (gpu3d.fifo_irq == 2 && n < 5);
    }

private:
    // Moves up to `units` sequential ARM9 DMA units from main RAM at `src` (or, when `filled`,
    // the fill value in `value`) to `dst` while both stay in their places: main RAM, or one 8 KiB
    // page of VRAM. Charged and counted as mapped accesses unit by unit; `value` ends as the last
    // unit's. Returns the units moved: none when `dst` is neither.
    uint32_t arm9_plain_run(uint32_t src, uint32_t dst, uint32_t units, int32_t size, int32_t src_step,
                            int32_t dst_step, bool filled, uint32_t& value);
    void write_io_8_to_sound(uint32_t address, uint8_t value);
    void capture_write(uint32_t address, uint8_t value);
    // Display: both engines draw a visible line; display capture of engine A's line.
    void draw_line(unsigned line);
    void capture(unsigned line);
};

}  // namespace emu_nds::hardware

#pragma once
// One emulated DS: the hardware, both processors and the native BIOS's state, advanced slice by
// slice over the bus clock.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "emu_arm/arm9.hpp"
#include "emu_arm/model.hpp"
#include "emu_arm/processor.hpp"
#include "emu_nds/bios.hpp"
#include "emu_nds/hardware.hpp"
#include "emu_nds/loop_watch.hpp"

namespace emu_nds::machine {

using Arm9 = emu_arm::Processor<emu_arm::arm9::Arm946es>;
using Arm7 = emu_arm::Processor<emu_arm::model::Arm7tdmi>;

// A BIOS call suspended while one of the game's decompression callbacks runs.
struct Suspended {
    uint32_t return_address = 0;
    uint32_t caller_cpsr = 0;
    uint32_t lr = 0;
    uint32_t r2 = 0;
    uint32_t r11 = 0;
    uint32_t r12 = 0;
    bios::callback::Decompression decompression;
};

// The VBlankIntrWait marker: set while a VBlankIntrWait halted at `address`.
struct IntrWaitMarker {
    uint32_t flag = 0;
    uint32_t address = 0;
    bool operator==(const IntrWaitMarker&) const = default;
};

// The plain stepper: no checks between instructions. A checking stepper sets CHECKS and
// answers `after_step(machine, cpu)` with true to stop the slice after that instruction (or
// native BIOS call); the slice then resumes where it stopped on the next call.
struct PlainStepper {
    static constexpr bool CHECKS = false;
    bool after_step(class Machine&, int) { return false; }
};

// Slot-1 header fields the direct boot reads.
struct BootHeader {
    uint32_t arm9_rom_offset = 0, arm9_entry = 0, arm9_ram = 0, arm9_size = 0;
    uint32_t arm7_rom_offset = 0, arm7_entry = 0, arm7_ram = 0, arm7_size = 0;
    uint16_t secure_crc = 0, header_crc = 0;
    static BootHeader read(const std::vector<uint8_t>& rom);
};

inline constexpr uint32_t ARM9_CALLBACK_RETURN = 0xFFFF0200;
inline constexpr uint32_t ARM7_CALLBACK_RETURN = 0x00000200;
inline constexpr size_t MAX_SUSPENDED = 16;

class Machine {
public:
    hardware::Hardware hw;
    Arm9 arm9;
    Arm7 arm7;
    std::array<std::vector<Suspended>, 2> suspended;
    std::array<IntrWaitMarker, 2> intr_wait;
    std::array<std::array<uint32_t, 32>, 2> call_counts{};
    bool hle_bios = true;
    std::optional<uint64_t> pending_end;
    // Polling loops are stepped over within a processor's turn (same outcome, fewer steps);
    // off, every instruction is stepped.
    bool skip_polling = true;
    std::array<LoopWatch, 2> loop_watch;
    // The last plain slice can only repeat itself until the next event: no event was handled,
    // the geometry check changed nothing, and each processor either sleeps or goes round a
    // polling loop. The next slice then reaches to the next event at once.
    bool slice_repeats = false;

    // What the processors' code and data pages depend on beyond what the processors watch
    // themselves (their CP15 writes and mode changes): the ARM9's CP15 windows and protection as
    // the last slice left them, the work RAM mapping and the memories themselves. While these
    // stay, the pages looked up in one slice hold in the next.
    std::array<uint32_t, 12> arm9_pages_key{};
    struct Arm7PagesKey {
        uint8_t wramcnt = 0xFF;  // none yet
        const uint8_t* shared = nullptr;
        const uint8_t* own = nullptr;
        bool operator==(const Arm7PagesKey&) const = default;
    };
    Arm7PagesKey arm7_pages_key;
    void forget_moved_arm9_pages() {
        const emu_arm::cp15::Cp15& c = arm9.model.cp15;
        const auto ram = reinterpret_cast<uintptr_t>(hw.main_ram.data());
        const std::array<uint32_t, 12> key = {static_cast<uint32_t>(ram),
                                              static_cast<uint32_t>(uint64_t{ram} >> 32),
                                              c.control,
                                              c.itcm_window.mask,
                                              c.itcm_window.write_base,
                                              c.itcm_window.read_base,
                                              c.dtcm_window.mask,
                                              c.dtcm_window.write_base,
                                              c.dtcm_window.read_base,
                                              static_cast<uint32_t>(c.rebuilds),
                                              static_cast<uint32_t>(c.rebuilds >> 32),
                                              arm9.unprivileged()};
        if (key == arm9_pages_key) return;
        arm9_pages_key = key;
        arm9.forget_code_pages();
    }
    void forget_moved_arm7_pages() {
        const Arm7PagesKey key{hw.wramcnt, hw.shared_wram.data(), hw.arm7_wram.data()};
        if (key == arm7_pages_key) return;
        arm7_pages_key = key;
        arm7.forget_code_pages();
    }

    explicit Machine(hardware::Hardware hardware) : hw(std::move(hardware)) {}

    // Direct boot of the game in the hardware's slot-1 cartridge.
    static Machine boot(hardware::Hardware hardware, bool hle_bios);

    uint64_t now() const { return hw.scheduler.now(); }
    uint64_t slice_end(uint64_t now, uint64_t limit) const;
    // The end of the first whole 64-cycle slice from `now` that reaches `limit` (at least one).
    static uint64_t whole_slices_past(uint64_t now, uint64_t limit);
    // One slice; true when line 192 began in it.
    bool run_slice(uint64_t limit) {
        PlainStepper s;
        return run_slice_with(s, limit).first;
    }
    // (frame complete, stopped by the stepper). Defined in emu_nds/detail/slice.hpp.
    template <class S>
    std::pair<bool, bool> run_slice_with(S& stepper, uint64_t limit);
    // Runs slices until VBlank begins or a frame's cycles have passed; the sound made meanwhile
    // stays in `hw.sound.samples`.
    void run_frame();

    bool arm9_halted() const { return hw.arm9.halted || arm9.model.waiting_for_interrupt; }
    // True when the ARM9's instruction TCM answers fetches somewhere in the BIOS area
    // (0xFFFF0000 up): code can run there without a mapped access.
    bool itcm_covers_bios() const {
        const emu_arm::cp15::TcmWindow& w = arm9.model.cp15.itcm_window;
        return (w.write_base & ~w.mask) == 0 && (w.mask & 0xFFFF0000u) == (w.write_base & 0xFFFF0000u);
    }
    // True when only the ARM9 could change anything until the next event: the ARM7 sleeps with
    // no interrupt or DMA to wake it, no ARM9 DMA waits to run, and the check of the geometry
    // FIFO after each slice would change nothing.
    bool arm7_sleeps_through() const;

    // Native BIOS calls (the machine's trap), `cpu` 0 ARM9, 1 ARM7.
    bios::Outcome trap_run(int cpu);
    void trap_finish(int cpu, const bios::Outcome& outcome);
    void proceed(int cpu, Suspended record, const bios::callback::Step& step);
    void resume_callback(int cpu);
    // The interrupt check word of a processor.
    uint32_t check_flags_address(int cpu) const;

private:
    void serve_swi(int cpu);
    // Handles the due events; returns how many.
    size_t dispatch_events(bool& frame_done);
    void soft_reset_arm9_cp15();
};

}  // namespace emu_nds::machine

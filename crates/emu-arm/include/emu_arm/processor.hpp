#pragma once
// One ARM processor: registers, banks, the two-word pipeline and the IRQ input, executing one
// instruction per `step` against a bus. Generic over the model (ARMv4T or ARMv5TE) and, per
// call, over the bus type, so every combination is its own interpreter with the bus inline.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "emu_arm/arm.hpp"
#include "emu_arm/bus.hpp"
#include "emu_arm/detail/flags.hpp"
#include "emu_arm/forms.hpp"
#include "emu_arm/model.hpp"
#include "emu_arm/multiplier.hpp"
#include "emu_core/debug.hpp"
#include "emu_core/payload.hpp"
#include "emu_core/result.hpp"

namespace emu_arm {

// Mode numbers (CPSR bits 4-0).
namespace mode {
inline constexpr uint32_t USER = 0x10;
inline constexpr uint32_t FIQ = 0x11;
inline constexpr uint32_t IRQ = 0x12;
inline constexpr uint32_t SUPERVISOR = 0x13;
inline constexpr uint32_t ABORT = 0x17;
inline constexpr uint32_t UNDEFINED = 0x1B;
inline constexpr uint32_t SYSTEM = 0x1F;
}  // namespace mode

namespace psr {
inline constexpr uint32_t N = 1u << 31;
inline constexpr uint32_t Z = 1u << 30;
inline constexpr uint32_t C = 1u << 29;
inline constexpr uint32_t V = 1u << 28;
inline constexpr uint32_t Q = 1u << 27;
inline constexpr uint32_t I = 1u << 7;
inline constexpr uint32_t F = 1u << 6;
inline constexpr uint32_t T = 1u << 5;
}  // namespace psr

// How a mode banks its registers.
struct ModeInfo {
    uint8_t bank;        // distinct per mode (User and System differ although they share a slot)
    uint8_t r8_set;      // 0 every mode but FIQ, 1 FIQ
    uint8_t slot;        // R13/R14 slot: User/System, FIQ, IRQ, Supervisor, Abort, Undefined
    int8_t spsr;         // index into spsr (FIQ, Supervisor, Abort, IRQ, Undefined) or -1
    bool privileged;
};

inline constexpr std::array<ModeInfo, 32> MODES = [] {
    std::array<ModeInfo, 32> t{};
    for (auto& m : t) m = {0, 0, 0, -1, false};
    t[0x10] = {0, 0, 0, -1, false};
    t[0x11] = {1, 1, 1, 0, true};
    t[0x12] = {2, 0, 2, 3, true};
    t[0x13] = {3, 0, 3, 1, true};
    t[0x17] = {4, 0, 4, 2, true};
    t[0x1B] = {5, 0, 5, 4, true};
    t[0x1F] = {6, 0, 0, -1, true};
    return t;
}();

inline constexpr const ModeInfo& mode_info(uint32_t cpsr) { return MODES[cpsr & 0x1F]; }

// Bit m set when mode number m is unprivileged.
inline constexpr uint32_t UNPRIVILEGED_MODES = [] {
    uint32_t m = 0;
    for (uint32_t i = 0; i < 32; ++i)
        if (!MODES[i].privileged) m |= 1u << i;
    return m;
}();

// Failure of loading a saved processor.
struct LoadError {
    enum class Kind : uint8_t { Decode, Custom };
    Kind kind = Kind::Decode;
    std::string text;
    static LoadError decode() { return {Kind::Decode, {}}; }
    static LoadError custom(std::string text) { return {Kind::Custom, std::move(text)}; }
    std::string message() const { return kind == Kind::Decode ? "malformed processor state" : text; }
    bool operator==(const LoadError&) const = default;
};

template <model::hooks::Hooks M>
class Processor {
public:
    static constexpr bool V5 = M::ARMV5;

    std::array<uint32_t, 16> registers{};
    uint32_t cpsr = mode::SUPERVISOR | psr::I | psr::F;
    std::array<std::array<uint32_t, 5>, 2> banked_r8_r12{};
    std::array<std::array<uint32_t, 2>, 6> banked_r13_r14{};
    std::array<uint32_t, 5> spsr{};
    std::array<uint32_t, 2> pipeline{};
    bool sequential = false;
    bool irq_line = false;
    M model{};

    // ---------------------------------------------------------------- state helpers
    bool thumb() const { return cpsr & psr::T; }
    bool unprivileged() const { return (UNPRIVILEGED_MODES >> (cpsr & 0x1F)) & 1; }
    // Address of the instruction the next step executes.
    uint32_t pc() const { return registers[15] - (thumb() ? 4 : 8); }

    void set_cpsr(uint32_t value) {
        leave_run();
        const ModeInfo& from = mode_info(cpsr);
        const ModeInfo& to = mode_info(value);
        if (from.bank != to.bank) swap_banks(from, to);
        if constexpr (V5) {
            if (from.privileged != to.privileged) forget_code_pages();
        }
        cpsr = value;
    }

    // The SPSR of the current mode, or the CPSR in a mode without one.
    uint32_t current_spsr() const {
        int8_t i = mode_info(cpsr).spsr;
        return i >= 0 ? spsr[i] : cpsr;
    }

    template <Bus B>
    [[gnu::always_inline]] inline void reload_pipeline(B& bus) {
        if constexpr (CachesCode<B> && !TimesPageFetches<B>) {
            refilled();  // only page runs ask
            // Both fetches from the last code page: no lookup.
            if (thumb()) {
                if (reload_from_last<2>(bus)) [[likely]]
                    return;
            } else {
                if (reload_from_last<4>(bus)) [[likely]]
                    return;
            }
        }
        refill(bus);
    }

    // `reload_pipeline` by an instruction that leaves the state as it found it, THUMB or not.
    template <bool THUMB, Bus B>
    [[gnu::always_inline]] inline void reload_pipeline_in(B& bus) {
        if constexpr (CachesCode<B> && !TimesPageFetches<B>) {
            refilled();
            if (reload_from_last<THUMB ? 2 : 4>(bus)) [[likely]]
                return;
            refill_in<THUMB>(bus);
            return;
        }
        refill(bus);
    }
    // A branch and exchange to `target`: the state from its bit 0, then the refill.
    template <Bus B>
    [[gnu::always_inline]] inline void exchange_to(B& bus, uint32_t target) {
        registers[15] = target & ~1u;
        if (target & 1) {
            cpsr |= psr::T;
            reload_pipeline_in<true>(bus);
        } else {
            cpsr &= ~psr::T;
            reload_pipeline_in<false>(bus);
        }
    }
    template <bool THUMB, Bus B>
    [[gnu::noinline]] void refill_in(B& bus) {
        if (refill_paged<THUMB ? 2 : 4, false>(bus)) [[likely]]
            return;
        refill_looking_up(bus);
    }

    // A refill of SIZE-byte instructions from the last code page: false when the two fetches are
    // not both in it.
    template <uint32_t SIZE, Bus B>
    [[gnu::always_inline]] bool reload_from_last(B& bus) {
        const uint32_t at = registers[15] & ~(SIZE - 1);
        if ((at >> 12) != code_pages_.last_page || (at & 0xFFF) == 0x1000 - SIZE) return false;
        refill_from<SIZE>(bus, code_pages_.last);
        return true;
    }

    // `reload_pipeline` beyond the last code page.
    template <Bus B>
    [[gnu::noinline]] void refill(B& bus) {
        if constexpr (CachesCode<B> && !TimesPageFetches<B>) {
            if (thumb() ? refill_paged<2, false>(bus) : refill_paged<4, false>(bus)) [[likely]]
                return;
            refill_looking_up(bus);
            return;
        }
        refill_fetching(bus);
    }

    // `refill` of a page not among the recently used ones.
    template <Bus B>
    [[gnu::noinline]] void refill_looking_up(B& bus) {
        if (thumb() ? refill_paged<2, true>(bus) : refill_paged<4, true>(bus)) return;
        refill_fetching(bus);
    }

    // A refill of instructions of SIZE bytes from a recently used code page other than the last
    // one, or (LOOK_UP) from any page the model serves: false when the two fetches are not both
    // served from one such page.
    template <uint32_t SIZE, bool LOOK_UP, Bus B>
    [[gnu::always_inline]] bool refill_paged(B& bus) {
        const uint32_t at = registers[15] & ~(SIZE - 1);
        if ((at & 0xFFF) == 0x1000 - SIZE) [[unlikely]]
            return false;
        const uint32_t page = at >> 12;
        auto& e = code_pages_.entries[page & (CodePages::SIZE - 1)];
        if (e.tag != (page | code_pages_.epoch)) [[unlikely]] {
            if (!LOOK_UP || !fill_code_page(bus, e, at)) return false;
        }
        code_pages_.last_page = page;
        code_pages_.last = e;
        refill_from<SIZE>(bus, e);
        return true;
    }

    // A refill whose two fetches are not served from one page: each through the fetch path.
    template <Bus B>
    [[gnu::noinline]] void refill_fetching(B& bus) {
        uint32_t a = registers[15];
        if (thumb()) {
            uint32_t at = a & ~1u;
            pipeline[0] = fetch_16(bus, at, access::CODE);
            pipeline[1] = fetch_16(bus, at + 2, access::CODE | access::SEQUENTIAL);
            registers[15] = a + 4;
        } else {
            uint32_t at = a & ~3u;
            pipeline[0] = fetch_32(bus, at, access::CODE);
            pipeline[1] = fetch_32(bus, at + 4, access::CODE | access::SEQUENTIAL);
            registers[15] = a + 8;
        }
        sequential = true;
    }

    template <Bus B>
    void enter_exception(B& bus, uint32_t new_mode, uint32_t vector, uint32_t return_address) {
        uint32_t old = cpsr;
        set_cpsr((old & ~0x3Fu) | new_mode | psr::I);
        int8_t s = mode_info(cpsr).spsr;
        if (s >= 0) spsr[s] = old;
        registers[14] = return_address;
        registers[15] = model.vector_base() | vector;
        reload_pipeline(bus);
    }

    template <Bus B>
    void return_from_exception(B& bus) {
        uint32_t lr = registers[14];
        int8_t s = mode_info(cpsr).spsr;
        if (s >= 0) set_cpsr(spsr[s]);
        registers[15] = lr & (thumb() ? ~1u : ~3u);
        reload_pipeline(bus);
    }

    template <Bus B>
    void undefined(B& bus) {
        bus.idle();
        enter_exception(bus, mode::UNDEFINED, 0x04, registers[15] - (thumb() ? 2 : 4));
    }

    // Data accessors: one access through the model with the current mode's privilege (which
    // ends a page run, as every access the pages do not serve does).
    template <Bus B>
    uint32_t read_8(B& bus, uint32_t address, uint8_t kind = 0) {
        leave_run();
        return model.read_8(bus, address, unprivileged());
    }
    template <Bus B>
    uint32_t read_16(B& bus, uint32_t address, uint8_t kind = 0) {
        leave_run();
        return model.read_16(bus, address, unprivileged());
    }
    template <Bus B>
    uint32_t read_32(B& bus, uint32_t address, uint8_t kind = 0) {
        leave_run();
        return model.read_32(bus, address, kind, unprivileged());
    }
    template <Bus B>
    void write_8(B& bus, uint32_t address, uint32_t value, uint8_t kind = 0) {
        leave_run();
        model.write_8(bus, address, value, kind, unprivileged());
    }
    template <Bus B>
    void write_16(B& bus, uint32_t address, uint32_t value, uint8_t kind = 0) {
        leave_run();
        model.write_16(bus, address, value, kind, unprivileged());
    }
    template <Bus B>
    void write_32(B& bus, uint32_t address, uint32_t value, uint8_t kind = 0) {
        leave_run();
        model.write_32(bus, address, value, kind, unprivileged());
    }

    // Base write-back of a single transfer: R15 takes value + 4 and refills.
    template <Bus B>
    void write_back(B& bus, uint32_t reg, uint32_t value) {
        if (reg != 15) {
            registers[reg] = value;
        } else {
            registers[15] = value + 4;
            reload_pipeline(bus);
        }
    }

    // Writes a result register, then refills (R15) or advances by the instruction size.
    template <Bus B>
    void finish_write(B& bus, uint32_t reg, uint32_t value) {
        registers[reg] = value;
        if (reg == 15) reload_pipeline(bus);
        else registers[15] += thumb() ? 2 : 4;
        sequential = true;
    }

    // Forgets the code pages looked up so far: the bus they came from is gone, or the memory
    // map, protection or TCM windows changed. Executing a CP15 write does this itself.
    // The data pages go with them.
    void forget_code_pages() {
        leave_run();
        code_pages_.forget();
        data_pages_.forget();
    }

    // ---------------------------------------------------------------- the step
    template <Bus B>
    void step(B& bus) {
        step_inline(bus);
    }

    // Steps while `go()` holds, with the step inlined into the loop: the caller's test is the
    // only work between two instructions.
    template <Bus B, class Go>
    void run_while(B& bus, Go&& go) {
        while (go()) step_inline(bus);
    }

    // `run_while` for a run in which no interrupt can begin or end: the IRQ line is low and
    // the processor is not waiting for one. The steps leave out those checks; `go()` must end
    // the run before either could change (the line is only ever set between runs, and a wait
    // begins with a coprocessor write, which a bus that `HearsCoprocessorWrites` hears).
    //
    // A `go` may also tell `in_time()`, when, between two accesses served from pages, `go()` can
    // only turn false through it (the rest of it changes only in an access the bus serves itself
    // or in a coprocessor register write): within a code page, after such steps, only
    // `in_time()` is asked, each instruction still preceded by exactly one of the two. Only for a
    // bus whose data accesses the processor serves from pages, which tell it of every other access.
    template <Bus B, class Go>
    void run_quiet_while(B& bus, Go go) {
        if constexpr (requires { go.in_time(); }) {
            static_assert(CachesData<B>);
            auto in_time = [&go] { return go.in_time(); };
            run_quiet(bus, go, in_time);
        } else {
            run_quiet(bus, go, go);
        }
    }

    template <Bus B, class Go, class InTime>
    [[gnu::always_inline]] inline void run_quiet(B& bus, Go& go, InTime& in_time) {
        while (go()) {
            if constexpr (CachesCode<B> && !TimesPageFetches<B>) {
                // Runs of instructions within the last code page go through the page run.
                const uint32_t at = registers[15];
                if ((at >> 12) == code_pages_.last_page) {
                    if (cpsr & psr::T) {
                        if (!(at & 1)) {
                            if (!run_page<true>(bus, go, in_time)) return;
                            continue;
                        }
                    } else if (!(at & 3)) {
                        if (!run_page<false>(bus, go, in_time)) return;
                        continue;
                    }
                }
            }
            step_with<true, false>(bus);
        }
    }

    template <Bus B>
    [[gnu::always_inline]] inline void step_inline(B& bus) {
        step_with<true>(bus);
    }

    // `step` with the generic decoder in place of the per-form handlers: the same instruction,
    // decoded and executed by one body of code (for comparing the two).
    template <Bus B>
    void step_generic(B& bus) {
        step_with<false>(bus);
    }

    template <bool FORMS, bool INTERRUPTS = true, Bus B>
    [[gnu::always_inline]] inline void step_with(B& bus) {
        if constexpr (V5 && INTERRUPTS) {
            if (model.waiting_for_interrupt) [[unlikely]] {
                if (!irq_line) {
                    bus.idle();
                    return;
                }
                model.waiting_for_interrupt = false;
            }
        }
        if (INTERRUPTS && irq_line && !(cpsr & psr::I)) [[unlikely]] {
            take_irq(bus);
            return;
        }
        uint32_t op = pipeline[0];
        pipeline[0] = pipeline[1];
        if (cpsr & psr::T) {
            uint32_t at = registers[15];
            if (at & 1) [[unlikely]] registers[15] = at &= ~1u;
            pipeline[1] = fetch_next<uint16_t>(bus, at);
            if constexpr (FORMS) THUMB_FORMS<B>[std::min(op >> 6, 1023u)](*this, bus, op);
            else execute_thumb(bus, op);
        } else {
            uint32_t at = registers[15];
            if (at & 3) [[unlikely]] registers[15] = at &= ~3u;
            pipeline[1] = fetch_next<uint32_t>(bus, at);
            uint32_t cond = op >> 28;
            if (cond == 0xE || arm::condition_passes(cond, cpsr)) [[likely]] {
                if constexpr (FORMS) {
                    ARM_FORMS<B>[arm::decode_index(op)](*this, bus, op);
                } else {
                    execute_decoded(bus, op, arm::DECODE[(V5 ? 4096 : 0) + arm::decode_index(op)],
                                    std::make_index_sequence<20>{});
                }
            } else if (V5 && cond == 0xF) {
                condition_failed(bus, op);
            } else {
                advance();
                sequential = true;
            }
        }
    }

    // `step` over a watching bus: the first data access of this step that hits a watchpoint of
    // `cpu` is returned as a stop.
    template <Bus B>
    std::optional<emu_core::debug::DebugStop> step_checked(B& bus, const emu_core::debug::Stops& stops, size_t cpu);

    // ---------------------------------------------------------------- debugger view
    // R0-R12, SP, LR, PC, CPSR, and SPSR in modes that have one. PC is R15 as held (the fetch
    // address), or the address of the next instruction when `next_instruction_pc` is set.
    std::vector<emu_core::debug::Register> named_registers(bool next_instruction_pc = false) const {
        static constexpr const char* NAMES[16] = {"R0", "R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8",
                                                  "R9", "R10", "R11", "R12", "SP", "LR", "PC"};
        std::vector<emu_core::debug::Register> rows;
        rows.reserve(18);
        for (int i = 0; i < 16; ++i) rows.push_back({NAMES[i], registers[i], 32});
        if (next_instruction_pc) rows[15].value = pc();
        rows.push_back({"CPSR", cpsr, 32});
        int8_t s = mode_info(cpsr).spsr;
        if (s >= 0) rows.push_back({"SPSR", spsr[s], 32});
        return rows;
    }

    // ---------------------------------------------------------------- saved form
    void save(emu_core::payload::Append& out) const;
    static emu_core::Result<Processor, LoadError> load(emu_core::payload::Reader& in);


private:
    // ---------------------------------------------------------------- banking
    void swap_banks(const ModeInfo& from, const ModeInfo& to) {
        for (int i = 0; i < 5; ++i) banked_r8_r12[from.r8_set][i] = registers[8 + i];
        banked_r13_r14[from.slot][0] = registers[13];
        banked_r13_r14[from.slot][1] = registers[14];
        for (int i = 0; i < 5; ++i) registers[8 + i] = banked_r8_r12[to.r8_set][i];
        registers[13] = banked_r13_r14[to.slot][0];
        registers[14] = banked_r13_r14[to.slot][1];
    }

    // ---------------------------------------------------------------- fetches
    template <Bus B>
    [[gnu::always_inline]] uint32_t fetch_16(B& bus, uint32_t address, uint8_t kind) {
        if constexpr (CachesCode<B>) {
            if ((address >> 12) == code_pages_.last_page) [[likely]]
                return from_page<uint16_t>(bus, code_pages_.last, address, kind);
            if (const auto* p = look_up_code_page(bus, address)) return from_page<uint16_t>(bus, *p, address, kind);
        }
        if constexpr (V5) {
            if (!model.can_execute(address, unprivileged())) [[unlikely]] {
                bus.idle();
                return 0xBE00;
            }
        }
        return model.fetch_16(bus, address, kind) & 0xFFFF;
    }
    template <Bus B>
    [[gnu::always_inline]] uint32_t fetch_32(B& bus, uint32_t address, uint8_t kind) {
        if constexpr (CachesCode<B>) {
            if ((address >> 12) == code_pages_.last_page) [[likely]]
                return from_page<uint32_t>(bus, code_pages_.last, address, kind);
            if (const auto* p = look_up_code_page(bus, address)) return from_page<uint32_t>(bus, *p, address, kind);
        }
        if constexpr (V5) {
            if (!model.can_execute(address, unprivileged())) [[unlikely]] {
                bus.idle();
                return 0xE1200070;
            }
        }
        return model.fetch_32(bus, address, kind);
    }

    // The fetch of a step, sequential or not as the last access was. A fetch from the last
    // code page of a bus that charges its pages' fetches alike needs no kind.
    template <class T, Bus B>
    [[gnu::always_inline]] uint32_t fetch_next(B& bus, uint32_t address) {
        if constexpr (CachesCode<B> && !TimesPageFetches<B>) {
            if ((address >> 12) == code_pages_.last_page) [[likely]]
                return from_page<T>(bus, code_pages_.last, address, 0);
        }
        const uint8_t kind = access::CODE | (sequential ? access::SEQUENTIAL : 0);
        if constexpr (sizeof(T) == 2) return fetch_16(bus, address, kind);
        else return fetch_32(bus, address, kind);
    }

    // Fetches from a page the bus and the model serve as plain memory skip the permission check,
    // the TCM window and the bus: the page is looked up once per page and mode.
    template <class B>
    static constexpr bool CachesCode =
        ServesCodePages<B> && requires(M& m, B& bus, uint32_t address) {
            { m.code_page(bus, address, false) } -> std::same_as<CodePage>;
        };

    // Recently used code pages, direct-mapped by page number. A tag holds the page number and the
    // epoch it was looked up in; forgetting starts a new epoch. The privilege a page was looked
    // up with is not in the tag: a change of privilege forgets every page.
    struct CodePages {
        static constexpr uint32_t SIZE = 16;
        static constexpr uint32_t EPOCH_UNIT = 1u << 20;  // above the 20 bits of a page number
        struct Entry {
            uint32_t tag = UINT32_MAX;
            uint32_t cycles = 0;
            const uint8_t* bytes = nullptr;
        };
        std::array<Entry, SIZE> entries{};
        uint32_t epoch = 0;  // a multiple of EPOCH_UNIT
        // A copy of the entry of the page the last fetch found, for the run of fetches within one page.
        uint32_t last_page = UINT32_MAX;  // none: above every page number
        Entry last{};
        CodePages() = default;
        // A copy starts empty: the pages belong to the memories and the bus of the original.
        CodePages(const CodePages&) {}
        CodePages& operator=(const CodePages&) {
            clear();
            return *this;
        }
        void clear() {
            entries = {};
            epoch = 0;
            last_page = UINT32_MAX;
        }
        void forget() {
            last_page = UINT32_MAX;
            epoch += EPOCH_UNIT;
            // Once the epochs wrap, old tags could match again.
            if (epoch == 0xFFF00000u) clear();
        }
    };
    CodePages code_pages_;

    // Set by whatever ends a page run: REFILLED by a refill, LEAVE by what else may make the next
    // fetch other than the one after the last from the same page in the same state (a CPSR change
    // through `set_cpsr`, forgotten code pages) and, where data pages are served, by an access the
    // page does not serve (which may change what the run's `go()` says beyond its `in_time()`).
    static constexpr uint8_t LEAVE = 1, REFILLED = 2;
    uint8_t leave_run_ = 0;
    // The clock below which a timed run goes on without asking `in_time()`; 0 once the run is to
    // be left, so that one comparison after a step asks both.
    uint64_t run_limit_ = 0;
    void leave_run() {
        leave_run_ |= LEAVE;
        run_limit_ = 0;
    }
    void refilled() {
        leave_run_ |= REFILLED;
        run_limit_ = 0;
    }

    // A run whose `go` names its clock (the counter its `in_time()` compares and the bus's
    // `charge` advances) and `time_limit()`, below which `in_time()` holds: within a page the
    // clock is charged and compared directly.
    template <class Go>
    static constexpr bool TIMED = requires(Go& go) {
        { go.clock() } -> std::same_as<uint64_t&>;
        { go.time_limit() } -> std::convertible_to<uint64_t>;
    };

    // Why a step of a page run ends the run.
    enum class RunEnd : uint8_t { NONE, LEFT, PAGE_END, LATE };

    // Steps while `go()` holds (which it did for the first step) through the last code page, in
    // the state THUMB, from an aligned fetch address, with the page and the pipeline words in
    // locals. The fetches and the clock are those of `step_with<true, false>`. A refill that
    // leaves the processor in the same state and page starts a new run; any other redirection,
    // a fetch beyond the page or a failing `go()` (then false) ends the runs.
    template <bool THUMB, Bus B, class Go, class InTime>
    [[gnu::always_inline]] inline bool run_page(B& bus, Go& go, InTime& in_time) {
        constexpr uint32_t SIZE = THUMB ? 2 : 4;
        // The limit of a timed run's clock after a fetch's charge (`run_limit_` while in time).
        uint64_t limit = 0;
        if constexpr (TIMED<Go>) limit = fetch_limit(go);
        for (;;) {
            // The page's bytes placed so that a fetch address indexes them.
            const uintptr_t origin =
                reinterpret_cast<uintptr_t>(code_pages_.last.bytes) - (registers[15] & ~0xFFFu);
            leave_run_ = 0;
            run_limit_ = limit;
            // The three words in turn: the one executed, then the pipeline's two (no moves between
            // steps).
            uint32_t a = pipeline[0], b = pipeline[1], c;
            charge_fetch(bus, go);
            c = fetch_word<THUMB>(origin);
            uint32_t op, next;
            RunEnd end;
            for (;;) {
                if ((end = run_step<THUMB>(bus, go, in_time, origin, limit, a)) != RunEnd::NONE) [[unlikely]] {
                    op = b, next = c;
                    break;
                }
                if ((end = run_step<THUMB>(bus, go, in_time, origin, limit, b)) != RunEnd::NONE) [[unlikely]] {
                    op = c, next = a;
                    break;
                }
                if ((end = run_step<THUMB>(bus, go, in_time, origin, limit, c)) != RunEnd::NONE) [[unlikely]] {
                    op = a, next = b;
                    break;
                }
            }
            if (end != RunEnd::LEFT) {
                pipeline = {op, next};
                return end == RunEnd::PAGE_END;
            }
            // Without a refill the pipeline words are still those in the locals.
            if (!(leave_run_ & REFILLED)) {
                pipeline = {op, next};
                return true;
            }
            const uint32_t to = registers[15];
            if ((cpsr & psr::T) != (THUMB ? psr::T : 0) || (to & (SIZE - 1)) || (to >> 12) != code_pages_.last_page)
                return true;
            if (!go()) return false;
            if constexpr (TIMED<Go>) limit = fetch_limit(go);
        }
    }

    // The time limit plus a fetch's charge in the page (a limit so high that the sum wraps only
    // makes the run ask `in_time()` after every step).
    template <class Go>
    uint64_t fetch_limit(Go& go) const {
        return go.time_limit() + code_pages_.last.cycles;
    }
    template <Bus B, class Go>
    [[gnu::always_inline]] void charge_fetch(B& bus, Go& go) {
        if constexpr (TIMED<Go>) go.clock() += code_pages_.last.cycles;
        else bus.charge(code_pages_.last.cycles);
    }
    template <bool THUMB>
    [[gnu::always_inline]] uint32_t fetch_word(uintptr_t origin) const {
        std::conditional_t<THUMB, uint16_t, uint32_t> w;
        std::memcpy(&w, reinterpret_cast<const uint8_t*>(origin + registers[15]), sizeof(w));
        return w;
    }

    // One step of a page run: `word` (whose fetch is charged) executed; then, when the run goes on,
    // the next fetch charged and its word in `word`.
    template <bool THUMB, Bus B, class Go, class InTime>
    [[gnu::always_inline]] inline RunEnd run_step(B& bus, Go& go, InTime& in_time, uintptr_t origin, uint64_t& limit,
                                                  uint32_t& word) {
        constexpr uint32_t OFFSET = 0x1000 - (THUMB ? 2 : 4);
        const uint32_t now = word;
        if constexpr (THUMB) {
            // A word fetched in ARM state before an MSR set T is taken as single steps take it.
            THUMB_FORMS<B>[std::min(now >> 6, 1023u)](*this, bus, now);
        } else {
            const uint32_t cond = now >> 28;
            if (cond == 0xE || arm::condition_passes(cond, cpsr)) [[likely]] {
                ARM_FORMS<B>[arm::decode_index(now)](*this, bus, now);
            } else if (V5 && cond == 0xF) {
                condition_failed(bus, now);
            } else {
                advance();
                sequential = true;
            }
        }
        if constexpr (TIMED<Go>) {
            // A leave lowers the limit: it is asked for only where the page ends or the time is up.
            if ((registers[15] & OFFSET) == 0) [[unlikely]]
                return leave_run_ ? RunEnd::LEFT : RunEnd::PAGE_END;
            if (go.clock() + code_pages_.last.cycles >= run_limit_) [[unlikely]] {
                if (leave_run_) return RunEnd::LEFT;
                if (!in_time()) return RunEnd::LATE;
                run_limit_ = limit = fetch_limit(go);
            }
        } else {
            if (leave_run_) [[unlikely]]
                return RunEnd::LEFT;
            if ((registers[15] & OFFSET) == 0) [[unlikely]]
                return RunEnd::PAGE_END;
            if (!in_time()) [[unlikely]]
                return RunEnd::LATE;
        }
        charge_fetch(bus, go);
        word = fetch_word<THUMB>(origin);
        return RunEnd::NONE;
    }

    template <class T, Bus B, class E>
    [[gnu::always_inline]] static uint32_t from_page(B& bus, const E& page, uint32_t address, uint8_t kind) {
        const uint8_t* at = page.bytes + (address & 0xFFF & ~uint32_t(sizeof(T) - 1));
        if constexpr (TimesPageFetches<B>) {
            if constexpr (sizeof(T) == 2) return bus.page_fetch_16(address, kind, at);
            else return bus.page_fetch_32(address, kind, at);
        } else {
            bus.charge(page.cycles);
            T v;
            std::memcpy(&v, at, sizeof(T));
            return v;
        }
    }

    // The page of a fetch outside the last one (which the fetches test first).
    template <Bus B>
    const typename CodePages::Entry* look_up_code_page(B& bus, uint32_t address) {
        uint32_t page = address >> 12;
        auto& e = code_pages_.entries[page & (CodePages::SIZE - 1)];
        if (e.tag != (page | code_pages_.epoch)) [[unlikely]] {
            if (!fill_code_page(bus, e, address)) return nullptr;
        }
        code_pages_.last_page = page;
        code_pages_.last = e;
        return &e;
    }

    // Looks up the page of `address` into its entry: false, leaving the entry as it was, when
    // fetches there are not served from a page.
    template <Bus B>
    [[gnu::noinline]] bool fill_code_page(B& bus, typename CodePages::Entry& e, uint32_t address) {
        CodePage p = model.code_page(bus, address, unprivileged());
        if (!p.bytes) return false;
        e = {(address >> 12) | code_pages_.epoch, p.cycles, p.bytes};
        return true;
    }

    // Both fetches of a refill of SIZE-byte instructions from one served page, charged at once.
    template <uint32_t SIZE, Bus B, class E>
    [[gnu::always_inline]] void refill_from(B& bus, const E& page) {
        const uint32_t a = registers[15];
        const uint8_t* bytes = page.bytes + (a & 0xFFF & ~(SIZE - 1));
        bus.charge(2 * page.cycles);
        if constexpr (SIZE == 2) {
            uint16_t h[2];
            std::memcpy(h, bytes, 4);
            pipeline = {h[0], h[1]};
        } else {
            std::memcpy(pipeline.data(), bytes, 8);
        }
        registers[15] = a + 2 * SIZE;
        sequential = true;
    }

    // Data accesses served from plain memory pages, direct-mapped by page number like the code
    // pages; a tag also holds the privilege the page was looked up with. A page without bytes
    // (an access there needs the model and the bus) is kept as well.
    template <class B>
    static constexpr bool CachesData =
        ServesDataPages<B> && requires(M& m, B& bus, uint32_t address) {
            { m.data_page(bus, address, false, false) } -> std::same_as<DataPage>;
        };

    struct DataPages {
        static constexpr uint32_t SIZE = 32;
        static constexpr uint32_t UNPRIVILEGED = 1u << 20;  // above the 20 bits of a page number
        static constexpr uint32_t EPOCH_UNIT = 1u << 21;
        struct Entry {
            uint32_t tag = UINT32_MAX;
            uint32_t cycles = 0;
            uint8_t* bytes = nullptr;
        };
        std::array<Entry, SIZE> reads{};
        std::array<Entry, SIZE> writes{};
        uint32_t epoch = 0;  // a multiple of EPOCH_UNIT
        DataPages() = default;
        // A copy starts empty, as the code pages do.
        DataPages(const DataPages&) {}
        DataPages& operator=(const DataPages&) {
            clear();
            return *this;
        }
        void clear() {
            reads = {};
            writes = {};
            epoch = 0;
        }
        void forget() {
            epoch += EPOCH_UNIT;
            if (epoch == 0u - EPOCH_UNIT) clear();
        }
    };
    DataPages data_pages_;

    // The tag of an access's page and the slot of the table where its entry lives.
    struct DataSlot {
        typename DataPages::Entry& entry;
        uint32_t tag;
    };
    template <bool WRITE>
    [[gnu::always_inline]] DataSlot data_slot(uint32_t address, bool unpriv) {
        const uint32_t page = address >> 12;
        return {(WRITE ? data_pages_.writes : data_pages_.reads)[page & (DataPages::SIZE - 1)],
                page | (unpriv ? DataPages::UNPRIVILEGED : 0) | data_pages_.epoch};
    }
    template <bool WRITE, Bus B>
    [[gnu::always_inline]] const typename DataPages::Entry& data_entry(B& bus, uint32_t address, bool unpriv) {
        const DataSlot slot = data_slot<WRITE>(address, unpriv);
        if (slot.entry.tag != slot.tag) [[unlikely]] look_up_data_page(bus, slot.entry, address, slot.tag, WRITE, unpriv);
        return slot.entry;
    }
    // A miss: the page may wait in the other half of the table, where a displaced entry goes when
    // no page of this epoch lives there (two pages in use whose numbers share the low bits, such
    // as a literal pool's and the stack's, then take turns without a lookup).
    template <Bus B>
    [[gnu::noinline]] void look_up_data_page(B& bus, typename DataPages::Entry& e, uint32_t address, uint32_t tag,
                                             bool write, bool unpriv) {
        auto& table = write ? data_pages_.writes : data_pages_.reads;
        const uint32_t there = static_cast<uint32_t>(&e - table.data()) ^ (DataPages::SIZE / 2);
        auto& other = table[there];
        if (other.tag == tag) {
            std::swap(e, other);
            return;
        }
        const bool other_at_home = (other.tag & (DataPages::SIZE - 1)) == there &&
                                   (other.tag & ~(DataPages::EPOCH_UNIT - 1)) == data_pages_.epoch;
        if (!other_at_home) other = e;
        DataPage p = model.data_page(bus, address, write, unpriv);
        e = {tag, p.cycles, p.bytes};
    }
    bool abort_pending() const {
        if constexpr (requires { model.abort_pending; }) return model.abort_pending;
        else return false;
    }

    // The served page of an access of N bytes when its entry is at hand (no lookup needed) and
    // no abort is pending: null otherwise.
    template <bool WRITE>
    [[gnu::always_inline]] const typename DataPages::Entry* entry_at_hand(uint32_t address, bool unpriv) {
        const DataSlot slot = data_slot<WRITE>(address, unpriv);
        return slot.entry.tag == slot.tag && slot.entry.bytes && !abort_pending() ? &slot.entry : nullptr;
    }
    // One access of N bytes to a served page.
    template <int N, Bus B>
    [[gnu::always_inline]] static uint32_t load_from(B& bus, const typename DataPages::Entry& e, uint32_t address) {
        uint32_t v = 0;
        std::memcpy(&v, e.bytes + (address & 0xFFF & ~uint32_t(N - 1)), N);
        bus.charge(e.cycles);
        bus.note_data(address, N, v, false);
        return v;
    }
    template <int N, Bus B>
    [[gnu::always_inline]] static void store_to(B& bus, const typename DataPages::Entry& e, uint32_t address,
                                                uint32_t value) {
        bus.charge(e.cycles);
        std::memcpy(e.bytes + (address & 0xFFF & ~uint32_t(N - 1)), &value, N);
        bus.note_data(address, N, value, true);
    }

    // One data access of N bytes: from a served page when there is one, else through the model.
    template <int N, Bus B>
    [[gnu::always_inline]] uint32_t load(B& bus, uint32_t address, bool unpriv, uint8_t kind = 0) {
        if constexpr (CachesData<B>) {
            const auto& e = data_entry<false>(bus, address, unpriv);
            if (e.bytes && !abort_pending()) [[likely]]
                return load_from<N>(bus, e, address);
        }
        if constexpr (CachesData<B>) leave_run();
        if constexpr (N == 1) return model.read_8(bus, address, unpriv);
        else if constexpr (N == 2) return model.read_16(bus, address, unpriv);
        else return model.read_32(bus, address, kind, unpriv);
    }
    template <int N, Bus B>
    [[gnu::always_inline]] void store(B& bus, uint32_t address, uint32_t value, bool unpriv, uint8_t kind = 0) {
        if constexpr (CachesData<B>) {
            const auto& e = data_entry<true>(bus, address, unpriv);
            if (e.bytes && !abort_pending()) [[likely]] {
                store_to<N>(bus, e, address, value);
                return;
            }
        }
        if constexpr (CachesData<B>) leave_run();
        if constexpr (N == 1) model.write_8(bus, address, value, kind, unpriv);
        else if constexpr (N == 2) model.write_16(bus, address, value, kind, unpriv);
        else model.write_32(bus, address, value, kind, unpriv);
    }

    // A single load or store of N bytes without write-back whose page is at hand: done as the
    // general path does it (the PC advanced by SIZE, the access, for a load the idle cycle and then
    // `loaded(value)`; a store takes `value()` after the PC has moved), true; else nothing done.
    template <int N, uint32_t SIZE, Bus B, class Value, class Loaded>
    [[gnu::always_inline]] bool transfer_at_hand(B& bus, bool load, uint32_t address, bool unpriv, Value&& value,
                                                 Loaded&& loaded) {
        if constexpr (CachesData<B>) {
            const auto* e = load ? entry_at_hand<false>(address, unpriv) : entry_at_hand<true>(address, unpriv);
            if (!e) [[unlikely]]
                return false;
            registers[15] += SIZE;
            sequential = false;
            if (!load) {
                store_to<N>(bus, *e, address, value());
                return true;
            }
            const uint32_t v = load_from<N>(bus, *e, address);
            bus.idle();
            loaded(v);
            return true;
        }
        return false;
    }

    template <Bus B>
    void take_irq(B& bus) {
        uint8_t kind = access::CODE | (sequential ? access::SEQUENTIAL : 0);
        if (thumb()) {
            fetch_16(bus, registers[15] & ~1u, kind);
            enter_exception(bus, mode::IRQ, 0x18, registers[15]);
        } else {
            fetch_32(bus, registers[15] & ~3u, kind);
            enter_exception(bus, mode::IRQ, 0x18, registers[15] - 4);
        }
    }

    // Ends an instruction whose access was refused (ARMv5TE).
    template <Bus B>
    void data_abort(B& bus) {
        enter_exception(bus, mode::ABORT, 0x10, thumb() ? registers[15] + 2 : registers[15] - 4);
    }

    template <Bus B>
    bool aborted(B& bus) {
        if constexpr (V5) {
            if (model.take_abort()) [[unlikely]] {
                data_abort(bus);
                return true;
            }
        }
        return false;
    }

    void advance() { registers[15] += 4; }

    void set_nz(uint32_t result) { cpsr = (cpsr & ~(psr::N | psr::Z)) | detail::nz_flags(result); }
    void set_nzc(uint32_t result, uint32_t carry) {
        cpsr = (cpsr & ~(psr::N | psr::Z | psr::C)) | detail::nz_flags(result) | (carry << 29);
    }
    // The flags of an addition or subtraction.
    void set_nzcv(const detail::Alu& r) { cpsr = (cpsr & 0x0FFFFFFFu) | r.nzcv; }
    uint32_t carry_flag() const { return (cpsr >> 29) & 1; }

    // Additions and subtractions with their flags; a - b - (1 - c) for `sub` (C is "no borrow").
    using Alu = detail::Alu;
    [[gnu::always_inline]] static Alu add(uint32_t a, uint32_t b, uint32_t c) { return detail::add_with_flags(a, b, c); }
    [[gnu::always_inline]] static Alu sub(uint32_t a, uint32_t b, uint32_t c) { return detail::sub_with_flags(a, b, c); }

    static uint32_t ror(uint32_t v, uint32_t n) { return std::rotr(v, static_cast<int>(n & 31)); }

    // ---------------------------------------------------------------- dispatch
    // One handler per instruction form (forms.hpp): the generic code below with the form's bits
    // fixed, so that the compiler folds every test of them.
    template <Bus B>
    using Handler = void (*)(Processor&, B&, uint32_t);

    template <Bus B, uint8_t CLASS, uint32_t KNOWN, uint32_t VALUE>
    static void arm_form(Processor& p, B& bus, uint32_t op) {
        p.execute_class<B, CLASS>(bus, (op & ~KNOWN) | VALUE);
    }
    template <Bus B, uint32_t KNOWN, uint32_t VALUE>
    static void thumb_form(Processor& p, B& bus, uint32_t op) {
        p.execute_thumb(bus, (op & ~KNOWN) | VALUE);
    }
    template <Bus B, size_t... I>
    static constexpr std::array<Handler<B>, sizeof...(I)> arm_forms(std::index_sequence<I...>) {
        return {&arm_form<B, forms::arm_form(V5, I).cls, forms::arm_form(V5, I).known,
                          forms::arm_form(V5, I).value>...};
    }
    template <Bus B, size_t... I>
    static constexpr std::array<Handler<B>, sizeof...(I)> thumb_forms(std::index_sequence<I...>) {
        return {&thumb_form<B, forms::thumb_form(I).known, forms::thumb_form(I).value>...};
    }
    // By `arm::decode_index`, and by the top ten bits of a Thumb halfword.
    template <Bus B>
    static constexpr std::array<Handler<B>, 4096> ARM_FORMS = arm_forms<B>(std::make_index_sequence<4096>{});
    template <Bus B>
    static constexpr std::array<Handler<B>, 1024> THUMB_FORMS = thumb_forms<B>(std::make_index_sequence<1024>{});

    // ---------------------------------------------------------------- ARM state
    template <Bus B>
    void condition_failed(B& bus, uint32_t op);
    template <Bus B, uint8_t CLASS>
    void execute_class(B& bus, uint32_t op);
    template <Bus B, size_t... CLASSES>
    void execute_decoded(B& bus, uint32_t op, uint8_t cls, std::index_sequence<CLASSES...>);
    template <Bus B>
    void data_processing(B& bus, uint32_t op);
    template <Bus B>
    [[gnu::noinline]] void flag_setting_into_pc(B& bus, uint32_t result, bool test, bool register_shift);
    template <Bus B>
    void move_to_psr(B& bus, uint32_t op);
    template <Bus B>
    void multiply(B& bus, uint32_t op);
    template <Bus B>
    void multiply_long(B& bus, uint32_t op);
    template <Bus B>
    void saturating(B& bus, uint32_t op);
    template <Bus B>
    void signed_halfword_multiply(B& bus, uint32_t op);
    template <Bus B>
    void coprocessor_transfer(B& bus, uint32_t op);
    template <Bus B>
    void swap(B& bus, uint32_t op);
    template <Bus B>
    bool single_transfer_at_hand(B& bus, uint32_t op);
    template <Bus B>
    void single_transfer(B& bus, uint32_t op);
    template <Bus B>
    bool halfword_transfer_at_hand(B& bus, uint32_t op);
    template <class Offset, class Access>
    bool transfer_frame_at_hand(uint32_t op, Offset&& offset, Access&& access);
    template <Bus B>
    void halfword_transfer(B& bus, uint32_t op);
    template <Bus B>
    void doubleword_transfer(B& bus, uint32_t op);
    template <Bus B>
    void load_into_pc(B& bus, uint32_t value, bool interworking);

public:
    // The block transfer shared with Thumb PUSH, POP, LDMIA and STMIA (THUMB: the state of the
    // caller). Blocks within one served data page at hand take a short path built into each
    // caller; the rest go through `block_transfer`.
    template <bool THUMB, Bus B>
    [[gnu::always_inline]] inline void transfer_multiple(B& bus, uint32_t base, uint32_t list, bool p, bool u, bool s,
                                                         bool w, bool l);
    template <Bus B>
    [[gnu::noinline]] void block_transfer(B& bus, uint32_t base, uint32_t list, bool p, bool u, bool s, bool w, bool l);
    // R15 loaded by a block transfer: into Thumb state by bit 0 when `interworking` and the model
    // allows it.
    template <Bus B>
    [[gnu::noinline]] void block_loaded_pc(B& bus, uint32_t value, bool interworking);

private:
    uint32_t load_halfword(uint32_t address, uint32_t half) const;

    // ---------------------------------------------------------------- Thumb state
    template <Bus B>
    void execute_thumb(B& bus, uint32_t op);
    // A load or store served from a page at hand before the general path, which runs out of line
    // where pages are served.
    template <Bus B>
    bool thumb_transfer_at_hand(B& bus, uint32_t kind, uint32_t address, uint32_t rd);
    template <auto GENERAL, Bus B>
    [[gnu::always_inline]] void transfer_or(B& bus, bool at_hand, uint32_t op) {
        if constexpr (CachesData<B>) {
            if (!at_hand) [[unlikely]]
                out_of_line<GENERAL>(bus, op);
        } else {
            (this->*GENERAL)(bus, op);
        }
    }
    template <auto GENERAL, Bus B>
    [[gnu::noinline]] void out_of_line(B& bus, uint32_t op) {
        (this->*GENERAL)(bus, op);
    }
    template <Bus B>
    void thumb_load_store_register(B& bus, uint32_t op);
    template <Bus B>
    void thumb_load_store_immediate(B& bus, uint32_t op);
    template <Bus B>
    void thumb_load_store_half(B& bus, uint32_t op);
    template <Bus B>
    void thumb_load_store_sp(B& bus, uint32_t op);
    template <Bus B>
    void thumb_load_pc_relative(B& bus, uint32_t op);
    template <Bus B>
    void thumb_alu(B& bus, uint32_t op);
    template <Bus B>
    void thumb_high_register(B& bus, uint32_t op);
};

}  // namespace emu_arm

#include "emu_arm/detail/execute_arm.hpp"
#include "emu_arm/detail/execute_thumb.hpp"
#include "emu_arm/detail/saved.hpp"
#include "emu_arm/watch.hpp"

/*
 * Runs cheat programs against an emulated core's memory once per frame. FrameCheats keeps one
 * cheat list per console: set installs the list's ROM patches on the core and stores the list, and
 * apply walks every enabled cheat of each console in order. A cheat holds either decoded ops or
 * raw Action Replay DS pairs. run_ops executes decoded ops with a program counter that If and Skip
 * ops move forward. A fresh Machine interprets each cheat's pairs with its own registers,
 * condition stack and loop. Byte budgets and a step limit bound the work one call can do.
 */
#include "emu_cheats/frame.hpp"

#include <algorithm>

namespace emu_cheats {

namespace {

using emu_core::Core;

// Widths 1 to 3 give that many bytes; 0 and anything above 3 fall back to 4 bytes.
unsigned byte_count(uint8_t width) { return width >= 1 && width <= 3 ? width : 4; }

// Stores the value low byte first, one poke per byte; addresses wrap as 32-bit numbers, so a
// 4-byte write at 0xFFFFFFFE also touches 0 and 1.
void write(Core& core, uint32_t console, uint32_t address, uint32_t value, uint8_t width) {
    unsigned n = byte_count(width);
    for (unsigned i = 0; i < n; ++i) core.poke(console, address + i, uint8_t(value >> (8 * i)));
}

// Builds the value low byte first; if any byte cannot be peeked the whole read fails, so callers
// never act on a partial value.
std::optional<uint32_t> read(const Core& core, uint32_t console, uint32_t address, uint8_t width) {
    unsigned n = byte_count(width);
    uint32_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        auto b = core.peek(console, address + i);
        if (!b) return std::nullopt;
        value |= uint32_t(*b) << (8 * i);
    }
    return value;
}

// Sign-extends 1- and 2-byte values; every other width, 3 included, compares as a 32-bit signed
// number, so 0xFF is -1 at width 1 but 255 at width 4.
int32_t as_signed(uint32_t v, uint8_t width) {
    if (width == 1) return int8_t(v);
    if (width == 2) return int16_t(v);
    return int32_t(v);
}

// Comparison codes: 0 equal, 1 not equal, 2 and 3 signed less and greater, 4 and 5 unsigned less
// and greater, 6 any bit of value set in current, 7 none set; any other code, such as 8, never
// holds.
bool holds(uint8_t comparison, uint8_t width, uint32_t current, uint32_t value) {
    switch (comparison) {
        case 0: return current == value;
        case 1: return current != value;
        case 2: return as_signed(current, width) < as_signed(value, width);
        case 3: return as_signed(current, width) > as_signed(value, width);
        case 4: return current < value;
        case 5: return current > value;
        case 6: return (current & value) != 0;
        case 7: return (current & value) == 0;
        default: return false;
    }
}

// Clamps at UINT64_MAX so a skip meant as the rest of the list pushes the index past any list size
// instead of wrapping back to an earlier op.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

// i is advanced before an op runs, so an If or Skip adds its count to the index of the op after
// it. The slide byte budget is shared by every slide in one call; once a slide asks for more than
// is left, the list stops after that slide.
void run_ops(Core& core, uint32_t console, std::span<const ops::Op> list) {
    uint64_t i = 0;
    uint64_t budget = kSlideBudget;
    bool stop = false;
    while (i < list.size() && !stop) {
        const ops::Op& op = list[i];
        ++i;
        std::visit(
            [&](const auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, ops::Write>) {
                    write(core, console, o.address, o.value, o.width);
                } else if constexpr (std::is_same_v<T, ops::Slide>) {
                    // With width 2, a count of 10 within kSlideItems and 12 budget bytes left,
                    // take is 12, stop is set, the budget drops to 0, and 6 items are written
                    // before the list ends.
                    uint64_t bytes = std::min<uint64_t>(o.count, kSlideItems) * o.width;
                    uint64_t take = std::min(budget, bytes);
                    stop = budget < bytes;
                    budget -= take;
                    // Not even one whole item fits in what is left of the budget, so nothing is
                    // written.
                    if (take < o.width) return;
                    // A width of 0 asks for nothing yet writes one item, of the 4-byte default width.
                    uint64_t n = o.width == 0 ? 1 : std::max<uint64_t>(take / o.width, 1);
                    // Address and value advance by their steps after each item, wrapping as 32-bit
                    // numbers.
                    uint32_t address = o.address, value = o.value;
                    for (uint64_t k = 0; k < n; ++k) {
                        write(core, console, address, value, o.width);
                        address += o.address_step;
                        value += o.value_step;
                    }
                } else if constexpr (std::is_same_v<T, ops::WriteList>) {
                    for (uint32_t a : o.addresses) write(core, console, a, o.value, o.width);
                } else if constexpr (std::is_same_v<T, ops::Bytes>) {
                    for (size_t k = 0; k < o.bytes.size(); ++k) core.poke(console, o.address + uint32_t(k), o.bytes[k]);
                } else if constexpr (std::is_same_v<T, ops::BankedWrite>) {
                    core.poke_bank(console, o.bank, o.address, o.value);
                } else if constexpr (std::is_same_v<T, ops::PointerWrite>) {
                    // The pointer is always read as 4 bytes; if it cannot be read, the write is
                    // dropped.
                    if (auto p = read(core, console, o.pointer, 4)) write(core, console, *p + o.offset, o.value, o.width);
                } else if constexpr (std::is_same_v<T, ops::Modify>) {
                    auto current = read(core, console, o.address, o.width);
                    if (!current) return;
                    // Operation 1 ANDs, 2 adds with 32-bit wraparound before the write truncates
                    // to the width, and any other value ORs.
                    uint32_t result = o.operation == 1 ? (*current & o.operand)
                                      : o.operation == 2 ? (*current + o.operand)
                                                         : (*current | o.operand);
                    write(core, console, o.address, result, o.width);
                } else if constexpr (std::is_same_v<T, ops::If>) {
                    auto current = read(core, console, o.address, o.width);
                    // i already points past the If, so a skip of 1 jumps over exactly the next op;
                    // an unreadable address counts as a failed condition.
                    if (!current || !holds(o.comparison, o.width, *current, o.value)) i = saturating_add(i, o.skip);
                } else if constexpr (std::is_same_v<T, ops::Skip>) {
                    i = saturating_add(i, o.count);
                } else if constexpr (std::is_same_v<T, ops::WriteIo>) {
                    // Widths below 2 write nothing. The address is rounded down to a multiple of
                    // the width, so 0x04000003 at width 2 becomes 0x04000002, and a 4-byte write
                    // sends the low half first and the high half to the next halfword.
                    if (o.width < 2) return;
                    uint32_t address = o.address - o.address % o.width;
                    core.poke_io_16(console, address, uint16_t(o.value));
                    if (o.width == 4) core.poke_io_16(console, address + 2, uint16_t(o.value >> 16));
                }
            },
            op);
    }
}

namespace {

// The Action Replay DS machine's registers for one run of one cheat.
struct Machine {
    Core& core;
    uint32_t console;
    std::span<const ArdsPair> pairs;
    // offset is the base added to most addresses; data is the value register that the D4 to DB
    // codes load, change and store.
    uint32_t offset = 0, data = 0;

    // executing says whether codes take effect; stack keeps one saved executing bit per open
    // condition, newest in bit 0, and depth counts them.
    struct Conditions {
        bool executing = true;
        uint32_t depth = 0;
        uint32_t stack = 0;
    } cond;
    // Loop state from a C code: counter holds the repeats left, loop_start is the pair after the C
    // code, and saved is the condition state restored on each pass.
    bool loop_active = false;
    uint32_t counter = 0;
    size_t loop_start = 0;
    Conditions saved;
    // Bytes that E and F copy codes may still move in this run, shared by both kinds.
    uint64_t copy_budget = kCopyBudget;

    // Saves the current executing bit and nests a condition that can only narrow it, so every
    // condition inside a false block stays false. Depth stops at 32 while the shift keeps only the
    // newest 32 bits.
    void push(bool result) {
        cond.stack = (cond.stack << 1) | (cond.executing ? 1u : 0u);
        cond.depth = std::min<uint32_t>(cond.depth + 1, 32);
        cond.executing = cond.executing && result;
    }

    std::optional<uint32_t> read(uint32_t address, uint8_t width) const {
        return emu_cheats::read(core, console, address, width);
    }
    void write(uint32_t address, uint32_t value, uint8_t width) { emu_cheats::write(core, console, address, value, width); }

    // Each pair normally moves on to the next; loop ends and E codes choose another next. The run
    // ends at the list end, when a copy outruns its budget, or after kArdsSteps pairs, which
    // bounds loops that jump back.
    void run() {
        size_t position = 0;
        uint64_t steps = 0;
        while (position < pairs.size()) {
            const auto [w1, w2] = pairs[position];
            size_t next = position + 1;
            bool stop = false;
            // top is the high byte that selects D codes, kind the high nibble, and a the low 28
            // bits used as an address.
            const uint32_t top = w1 >> 24, kind = w1 >> 28, a = w1 & 0x0FFFFFFF;
            // Pairs that an E code's data fills, 8 bytes per pair rounded up: 10 bytes need 2
            // pairs.
            const uint64_t data_pairs = (uint64_t(w2) + 7) / 8;

            // D0 to D2 are checked before executing so a false block can still be closed; D0 pops
            // one condition, or just resumes execution when none is open.
            if (top == 0xD0) {
                if (cond.depth == 0) {
                    cond.executing = true;
                } else {
                    cond.executing = cond.stack & 1;
                    cond.stack >>= 1;
                    --cond.depth;
                }
            } else if (top == 0xD1 || top == 0xD2) {
                // A loop with repeats left restores the state saved at its C code and jumps back;
                // a C code with 2 runs its body 3 times, since the counter is tested before it is
                // decremented.
                if (loop_active && counter != 0) {
                    --counter;
                    cond = saved;
                    next = loop_start;
                } else if (top == 0xD1) {
                    if (loop_active) {
                        loop_active = false;
                        cond = saved;
                    }
                } else {
                    offset = data = 0;
                    loop_active = false;
                    cond = Conditions{};
                }
            } else if (!cond.executing) {
                if (kind >= 0x3 && kind <= 0xA) push(false);
                else if (kind == 0xE) next = size_t(std::min<uint64_t>(position + 1 + data_pairs, pairs.size() + 1));
            } else if (kind == 0xD) {
                switch (top) {
                    case 0xD3: offset = w2; break;
                    case 0xD4: data += w2; break;
                    case 0xD5: data = w2; break;
                    // Stores align the address down to the width, then move offset past the bytes
                    // written.
                    case 0xD6: write((w2 + offset) & ~3u, data, 4); offset += 4; break;
                    case 0xD7: write((w2 + offset) & ~1u, data, 2); offset += 2; break;
                    case 0xD8: write(w2 + offset, data, 1); offset += 1; break;
                    // Loads of unreadable memory give 0.
                    case 0xD9: data = read((w2 + offset) & ~3u, 4).value_or(0); break;
                    case 0xDA: data = read((w2 + offset) & ~1u, 2).value_or(0); break;
                    case 0xDB: data = read(w2 + offset, 1).value_or(0); break;
                    case 0xDC: offset += w2; break;
                    default: break;
                }
            } else {
                switch (kind) {
                    case 0x0: write((a + offset) & ~3u, w2, 4); break;
                    case 0x1: write((a + offset) & ~1u, w2, 2); break;
                    case 0x2: write(a + offset, w2, 1); break;
                    case 0x3:
                    case 0x4:
                    case 0x5:
                    case 0x6: {
                        // An address field of 0 makes the condition test the word at offset
                        // instead.
                        uint32_t x = a == 0 ? offset : a;
                        auto m = read(x & ~3u, 4);
                        // Kind 3 holds when w2 is greater than memory, 4 when less, 5 when equal,
                        // 6 when different; an unreadable word makes the condition false.
                        bool r = m && (kind == 3 ? w2 > *m : kind == 4 ? w2 < *m : kind == 5 ? w2 == *m : w2 != *m);
                        push(r);
                        break;
                    }
                    case 0x7:
                    case 0x8:
                    case 0x9:
                    case 0xA: {
                        uint32_t x = a == 0 ? offset : a;
                        auto read16 = read(x & ~1u, 2);
                        bool r = false;
                        if (read16) {
                            // The high half of w2 masks memory bits out. With w2 0x00FF1234 and
                            // memory 0x12AB, m is 0x1200 and w is 0x1234, so kind 9 is false.
                            uint32_t m = *read16 & ~(w2 >> 16) & 0xFFFF;
                            uint32_t w = w2 & 0xFFFF;
                            r = kind == 7 ? w > m : kind == 8 ? w < m : kind == 9 ? w == m : w != m;
                        }
                        push(r);
                        break;
                    }
                    // Loads a new offset from the word at a plus offset, or 0 if it is unreadable.
                    case 0xB: offset = read((a + offset) & ~3u, 4).value_or(0); break;
                    // The condition snapshot is taken here, so conditions opened inside the body
                    // are dropped at every pass.
                    case 0xC:
                        counter = w2;
                        loop_start = position + 1;
                        saved = cond;
                        loop_active = true;
                        break;
                    case 0xE: {
                        // Copies w2 bytes of the following pairs to a plus offset. Past the budget
                        // only the granted bytes are written, and the run ends after this code.
                        // next skips the data pairs, clamped to one past the end.
                        uint64_t granted = std::min<uint64_t>(w2, copy_budget);
                        stop = copy_budget < w2;
                        copy_budget -= granted;
                        next = size_t(std::min<uint64_t>(position + 1 + data_pairs, pairs.size() + 1));
                        // Data lines that run past the end of the list are not written.
                        if (position + 1 + data_pairs <= pairs.size()) {
                            for (uint64_t k = 0; k < granted; ++k) {
                                // Byte k comes from pair k/8, word (k/4) mod 2 and byte k mod 4 of
                                // that word, low byte first; byte 13 is pair 1, second word, byte
                                // 1.
                                const ArdsPair& p = pairs[position + 1 + k / 8];
                                uint32_t word = p[(k / 4) % 2];
                                core.poke(console, a + offset + uint32_t(k), uint8_t(word >> (8 * (k % 4))));
                            }
                        }
                        break;
                    }
                    case 0xF: {
                        // Copies from the address in offset to a. One request is capped at
                        // kCopyBudget before the remaining budget applies, and unreadable source
                        // bytes are skipped, leaving their targets as they were.
                        uint64_t asked = std::min<uint64_t>(w2, kCopyBudget);
                        uint64_t granted = std::min(asked, copy_budget);
                        stop = copy_budget < asked;
                        copy_budget -= granted;
                        for (uint64_t k = 0; k < granted; ++k)
                            if (auto b = core.peek(console, offset + uint32_t(k))) core.poke(console, a + uint32_t(k), *b);
                        break;
                    }
                    default: break;
                }
            }
            if (stop) return;
            position = next;
            // Every pair handled counts as a step, skipped ones included.
            if (++steps >= kArdsSteps) return;
        }
    }
};

}  // namespace

// A new Machine per call, so registers, loop state and the copy budget start afresh for every
// cheat on every frame.
void run_action_replay(Core& core, uint32_t console, std::span<const ArdsPair> pairs) {
    Machine m{core, console, pairs};
    m.run();
}

// Ignores a console at or above the core's player count, which counts as at least 1. ROM patches
// are computed from the incoming list before it replaces the old one.
void FrameCheats::set(Core& core, uint32_t console, std::vector<Cheat> cheats) {
    if (console >= std::max<uint32_t>(core.info().players, 1)) return;
    if (lists_.size() <= console) lists_.resize(console + 1);
    core.set_rom_patches(console, rom_patches(cheats));
    lists_[console] = std::move(cheats);
}

// Only consoles below both consoles and the number of stored lists run. A code that is not an op
// list is taken as Action Replay DS pairs.
void FrameCheats::apply(Core& core, uint32_t consoles) {
    for (uint32_t p = 0; p < consoles && p < lists_.size(); ++p) {
        for (const Cheat& cheat : lists_[p]) {
            if (!cheat.enabled) continue;
            if (const auto* code = std::get_if<CheatCode::Ops>(&cheat.code.value)) run_ops(core, p, code->ops);
            else run_action_replay(core, p, std::get<CheatCode::ActionReplayDs>(cheat.code.value).pairs);
        }
    }
}

// A console with no stored list gives an empty span.
std::span<const Cheat> FrameCheats::cheats(uint32_t console) const {
    if (console >= lists_.size()) return {};
    return lists_[console];
}

// Also true when no console has a list at all.
bool FrameCheats::empty() const {
    return std::all_of(lists_.begin(), lists_.end(), [](const auto& l) { return l.empty(); });
}

}  // namespace emu_cheats

// The high-level BIOS: software interrupts carried out natively.

#include <bit>
#include <cmath>
#include <cstdlib>

#include "emu_arm/bios.hpp"
#include "io_registers.hpp"
#include "machine.hpp"

namespace emu_gba::bios {

// Builds a 16 KiB image that is all zeros except for fifteen 32-bit words at fixed offsets; put
// stores each word least significant byte first.
std::vector<uint8_t> stub_image() {
    std::vector<uint8_t> image(16384, 0);
    auto put = [&](uint32_t at, uint32_t word) {
        for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(word >> (8 * i));
    };
    put(0x000, 0xEAFFFFFE);
    put(0x004, 0xE1B0F00E);
    put(0x008, 0xEA00004C);
    put(0x018, 0xEA000042);
    put(0x01C, 0xE25EF004);
    put(0x128, 0xE92D500F);
    put(0x12C, 0xE3A00301);
    put(0x130, 0xE28FE000);
    put(0x134, 0xE510F004);
    put(0x138, 0xE8BD500F);
    put(0x13C, 0xE25EF004);
    put(0x140, 0xE92D5800);
    put(0x144, 0xE55EC002);
    put(0x148, 0xE8BD5800);
    put(0x14C, 0xE1B0F00E);
    return image;
}

namespace {

// Left in the bus's BIOS latch by finish after every high-level call that returns through it.
constexpr uint32_t LATCH_AFTER_CALL = 0xE3A02004;

// Counts how many low bytes of v carry information: it returns 1 to 4 according to whether the top
// 24, 16 or 8 bits are all zeros or all ones. For example, 0x000000FF gives 1, 0xFFFF1234 gives 2,
// and 0x12345678 gives 4. arc_tan adds this count as the cost of each multiply.
uint32_t m_class(uint32_t v) {
    auto same = [&](int from) {
        uint32_t top = v >> from;
        uint32_t all = 0xFFFFFFFFu >> from;
        return top == 0 || top == all;
    };
    if (same(8)) return 1;
    if (same(16)) return 2;
    if (same(24)) return 3;
    return 4;
}

// Zero is handled explicitly and gives 32.
uint32_t clz32(uint32_t v) { return v == 0 ? 32 : static_cast<uint32_t>(std::countl_zero(v)); }

// Only counts cycles, by stepping through an iterative integer square root; case 0x08 computes the
// root separately. For x = 1: 15 to start, then 14 and 5 in the first round; q = 1, so m stays 1
// and the loop stops at 34. The guard limits the loop to 64 rounds, and the t != 0 tests stop a
// left shift that has overflowed to zero.
uint32_t sqrt_cycles(uint32_t x) {
    if (x == 0) return 53;
    uint32_t cycles = 15, m = 1;
    if (x != 1) {
        uint32_t n = x;
        do {
            n >>= 1;
            m <<= 1;
            cycles += 6;
        } while (m < n);
    }
    uint32_t half = x / 2;
    for (int guard = 0; guard < 64; ++guard) {
        cycles += 14;
        uint32_t t = m, k;
        do {
            k = t;
            if (half >= t) t <<= 1;
            cycles += 5;
        } while (k < half && t != 0);
        uint32_t q = x >= t ? 1 : 0;
        uint64_t rest = x;
        uint32_t last = q;
        while (t != m && t != 0) {
            // The min keeps the 64-bit remainder from wrapping below zero.
            if (last) rest -= std::min<uint64_t>(rest, t);
            t >>= 1;
            last = rest >= t ? 1 : 0;
            q = (q << 1) | last;
            cycles += 8;
        }
        k = m;
        m = static_cast<uint32_t>((uint64_t{m} + q) >> 1);
        if (!(m < k)) break;
    }
    return cycles;
}

// Holds the processor and bus for one software interrupt. The k argument of the 16- and 32-bit
// helpers is passed straight to the bus: copy passes 0 for the first unit and 1 for every later
// one, and the 8-bit helpers always pass 0.
struct Call {
    Cpu& cpu;
    bus::Bus& bus;
    uint32_t& r(int i) { return cpu.registers[i]; }
    uint32_t rd32(uint32_t a, uint8_t k = 0) { return bus.read_32(a, k); }
    uint32_t rd16(uint32_t a, uint8_t k = 0) { return bus.read_16(a, k); }
    uint32_t rd8(uint32_t a) { return bus.read_8(a, 0); }
    void wr32(uint32_t a, uint32_t v, uint8_t k = 0) { bus.write_32(a, v, k); }
    void wr16(uint32_t a, uint32_t v, uint8_t k = 0) { bus.write_16(a, v, k); }
    void wr8(uint32_t a, uint32_t v) { bus.write_8(a, v, 0); }
    bool spsr_thumb() { return cpu.current_spsr() & emu_arm::psr::T; }

    // Every call that returns to the caller ends here. soft_reset does not, because it loads a new
    // program counter itself.
    void finish() {
        bus.bios_latch = LATCH_AFTER_CALL;
        cpu.return_from_exception(bus);
    }

    // Returns whether the processor was halted. IME is forced to 1 and an interrupt sync is
    // scheduled one cycle later in both outcomes.
    bool intr_wait(bool discard, uint16_t flags) {
        uint32_t check = rd16(0x03007FF8);
        // When discarding, the requested flags are cleared first, so only flags raised after the
        // call can end the wait.
        if (discard) {
            check &= ~uint32_t{flags};
            wr16(0x03007FF8, check);
        }
        bus.wait_for_access(io::BASE + io::IME, false, 0);
        bus.io[io::IME] = 1;
        bus.irq.ime_written = true;
        bus.schedule({bus::EventKind::InterruptSync, 0}, bus.cycles + 1);
        bool halted;
        // A requested flag is already set: it is consumed and the call returns at once.
        if (check & flags) {
            wr16(0x03007FF8, check & ~uint32_t{flags});
            bus.spend(35);
            halted = false;
        } else {
            r(0) = 0;
            // Moves the return address back by one instruction (2 bytes in Thumb, 4 in ARM), so
            // the same call runs again after the halt and checks the flags once more.
            r(14) -= spsr_thumb() ? 2 : 4;
            bus.halted = true;
            halted = true;
        }
        finish();
        return halted;
    }

    void soft_reset() {
        bus.intr_wait_return.reset();
        // This byte is read before the loop below clears the area that holds it. A nonzero value
        // starts execution at 0x02000000; zero starts it at 0x08000000.
        uint32_t flag = rd8(0x03007FFA);
        for (uint32_t a = 0x03007E00; a < 0x03008000; a += 4) wr32(a, 0);
        cpu.set_cpsr(emu_arm::mode::SYSTEM);
        for (auto& set : cpu.banked_r8_r12) set.fill(0);
        for (auto& pair : cpu.banked_r13_r14) pair = {0, 0};
        cpu.spsr.fill(0);
        cpu.banked_r13_r14[2][0] = 0x03007FA0;
        cpu.banked_r13_r14[3][0] = 0x03007FE0;
        for (int i = 0; i < 13; ++i) r(i) = 0;
        r(13) = 0x03007F00;
        uint32_t entry = flag ? 0x02000000 : 0x08000000;
        r(14) = entry;
        r(15) = entry;
        // set_cpsr switches banks first; the plain assignment then leaves exactly SYSTEM with no
        // other bits.
        cpu.cpsr = emu_arm::mode::SYSTEM;
        bus.bios_latch = 0xE129F000;
        cpu.reload_pipeline(bus);
    }

    // The cost is 13 × max(1, clz(den) − clz(num)) + 11. For example, 100 / 7 gives n = 29 − 25 =
    // 4 and extra = 63, with r0 = 14, r1 = 2 and r3 = 14. The absolute values are taken in 64 bits
    // so INT32_MIN does not overflow.
    void divide(int32_t num, int32_t den, uint32_t& extra) {
        uint32_t n = std::max<int64_t>(1, int64_t{clz32(static_cast<uint32_t>(std::abs(int64_t{den})))} -
                                              int64_t{clz32(static_cast<uint32_t>(std::abs(int64_t{num})))});
        extra = 13 * n + 11;
        // Division by zero does not trap: it returns 1 or -1 in r0, the numerator in r1 and 1 in
        // r3.
        if (den == 0) {
            r(0) = num >= 0 ? 1 : 0xFFFFFFFF;
            r(1) = static_cast<uint32_t>(num);
            r(3) = 1;
        } else if (num == INT32_MIN && den == -1) {
            r(0) = 0x80000000;
            r(1) = 0;
            r(3) = 0x80000000;
        } else {
            int32_t q = num / den;
            r(0) = static_cast<uint32_t>(q);
            r(1) = static_cast<uint32_t>(num - den * q);
            r(3) = static_cast<uint32_t>(std::abs(q));
        }
    }

    void copy(uint32_t src, uint32_t dst, uint32_t mode, bool fast) {
        // Bits 0-20 give the unit count, bit 24 selects fill, and bit 26 selects words. The fast
        // form always uses words and rounds the count up to a multiple of 8, so 5 becomes 8.
        uint32_t count = mode & 0x1FFFFF;
        bool fill = mode & (1u << 24);
        bool word = fast || (mode & (1u << 26));
        if (fast) count = (count + 7) & ~7u;
        // Nothing is copied when source address bits 25-27 are all zero, which means below
        // 0x02000000, or when the count is zero.
        if (((src >> 25) & 7) == 0 || count == 0) return;
        auto read_unit = [&](uint32_t a, uint8_t k) -> uint32_t {
            if (word) return rd32(a & ~3u, k);
            // Addresses are aligned down to the unit size, except that halfword accesses at
            // 0x0E000000 and above keep their exact address.
            return rd16((a >> 24) >= 0xE ? a : (a & ~1u), k);
        };
        auto write_unit = [&](uint32_t a, uint32_t v, uint8_t k) {
            if (word) wr32(a & ~3u, v, k);
            else wr16((a >> 24) >= 0xE ? a : (a & ~1u), v, k);
        };
        uint32_t unit = word ? 4 : 2;
        uint32_t first = read_unit(src, 0);
        // Fill reads the source once and writes that value count times.
        if (fill) {
            for (uint32_t i = 0; i < count; ++i) write_unit(dst + i * unit, first, i ? 1 : 0);
        } else {
            write_unit(dst, first, 0);
            for (uint32_t i = 1; i < count; ++i) {
                uint32_t v = read_unit(src + i * unit, 1);
                write_unit(dst + i * unit, v, 1);
            }
        }
    }

    void affine(bool bg) {
        // r2 is taken as signed: zero or a negative count does nothing, and the count is capped at
        // 65536 entries.
        int64_t count = static_cast<int32_t>(r(2));
        if (count <= 0) return;
        count = std::min<int64_t>(count, 65536);
        uint32_t src = r(0), dst = r(1);
        for (int64_t i = 0; i < count; ++i) {
            int32_t ox = 0, oy = 0;
            int16_t dx = 0, dy = 0;
            if (bg) {
                ox = static_cast<int32_t>(rd32(src));
                oy = static_cast<int32_t>(rd32(src + 4));
                dx = static_cast<int16_t>(rd16(src + 8));
                dy = static_cast<int16_t>(rd16(src + 10));
                src += 12;
            }
            int16_t scx = static_cast<int16_t>(rd16(src));
            int16_t scy = static_cast<int16_t>(rd16(src + 2));
            uint16_t angle = static_cast<uint16_t>(rd16(src + 4));
            src += bg ? 8 : 8;
            // Only the high byte of the angle is used, giving 256 steps per turn; for example,
            // 0x4000 gives 64 steps, which is π/2. Scales are 8.8 fixed point, so 0x100 means 1.0.
            double theta = (angle >> 8) * M_PI / 128.0;
            double sx = scx / 256.0, sy = scy / 256.0;
            double pa = sx * std::cos(theta), pb = -sx * std::sin(theta), pc = sy * std::sin(theta),
                   pd = sy * std::cos(theta);
            // Truncates to 8.8 fixed point and saturates to the int16 range.
            auto fix = [](double v) {
                double t = std::trunc(v * 256);
                return static_cast<uint16_t>(static_cast<int16_t>(std::clamp(t, -32768.0, 32767.0)));
            };
            if (bg) {
                wr16(dst, fix(pa));
                wr16(dst + 2, fix(pb));
                wr16(dst + 4, fix(pc));
                wr16(dst + 6, fix(pd));
                auto sat = [](double v) {
                    double t = std::trunc(v);
                    return static_cast<int32_t>(std::clamp(t, -2147483648.0, 2147483647.0));
                };
                // The reference point is the origin minus the rotated and scaled display offset,
                // kept at 8 fractional bits and saturated to int32.
                int32_t x = sat((ox / 256.0 - (pa * dx + pb * dy)) * 256);
                int32_t y = sat((oy / 256.0 - (pc * dx + pd * dy)) * 256);
                wr32(dst + 8, static_cast<uint32_t>(x));
                wr32(dst + 12, static_cast<uint32_t>(y));
                dst += 16;
            } else {
                // For objects, the four parameters are written r3 bytes apart instead of next to
                // each other.
                uint32_t stride = r(3);
                wr16(dst, fix(pa));
                wr16(dst + stride, fix(pb));
                wr16(dst + 2 * stride, fix(pc));
                wr16(dst + 3 * stride, fix(pd));
                dst += 4 * stride;
            }
        }
    }

    void bit_unpack() {
        uint32_t info = r(2);
        // The header at r2 holds the source length in bytes, the source and destination unit
        // widths, and a 32-bit offset.
        uint32_t length = rd16(info);
        uint32_t sw = rd8(info + 2), dw = rd8(info + 3);
        uint32_t offset = rd32(info + 4);
        if (!(sw == 1 || sw == 2 || sw == 4 || sw == 8) || !(dw == 1 || dw == 2 || dw == 4 || dw == 8 || dw == 16 || dw == 32) ||
            length == 0)
            return;
        uint32_t src = r(0), dst = r(1);
        uint32_t acc = 0, filled = 0;
        for (uint32_t i = 0; i < length; ++i) {
            uint32_t byte = rd8(src + i);
            for (uint32_t b = 0; b < 8; b += sw) {
                uint32_t u = (byte >> b) & ((1u << sw) - 1);
                // The offset's low 31 bits are added to nonzero units, or to every unit when bit
                // 31 is set. The result is then cut to the destination width.
                if (u != 0 || (offset & 0x80000000)) u += offset & 0x7FFFFFFF;
                else u = 0;
                if (dw < 32) u &= (1u << dw) - 1;
                acc |= u << filled;
                filled += dw;
                // Output is written only as whole words, so any bits left in a partly filled word
                // at the end are not written. With widths 1 and 4, each source byte yields exactly
                // one word.
                if (filled >= 32) {
                    wr32(dst, acc);
                    dst += 4;
                    acc = 0;
                    filled = 0;
                }
            }
        }
    }

    void lz77(bool half) {
        uint32_t src = r(0);
        uint32_t header = rd32(src);
        uint32_t size = header >> 8;
        // In half mode, Output gathers bytes into 2-byte units, which suits memory that takes no
        // byte writes.
        emu_arm::bios::Output out = emu_arm::bios::Output::to(r(1), half ? 2 : 1, size);
        uint32_t at = src + 4;
        while (out.remaining > 0) {
            uint32_t flags = rd8(at++);
            // Flag bits are read from the highest bit down: 0 means a literal byte and 1 means a
            // two-byte back reference.
            for (int k = 7; k >= 0 && out.remaining > 0; --k) {
                if (!((flags >> k) & 1)) {
                    out.push(bus, static_cast<uint8_t>(rd8(at++)));
                } else {
                    uint32_t b1 = rd8(at++), b2 = rd8(at++);
                    // The length is the high nibble plus 3 (3-18) and the distance is the 12-bit
                    // field plus 1 (1-4096). For example, bytes 0x21 0x05 copy 5 bytes from 262
                    // back.
                    uint32_t len = (b1 >> 4) + 3, dist = (((b1 & 0xF) << 8) | b2) + 1;
                    for (uint32_t i = 0; i < len && out.remaining > 0; ++i) {
                        uint8_t v;
                        // In half mode, recent bytes may still be in the unit not yet written, so
                        // reads that fall inside it come from pending instead of the bus.
                        if (half && dist == 1 && out.gathered == 1) v = static_cast<uint8_t>(out.pending);
                        else {
                            uint32_t from = out.destination + out.gathered - dist;
                            if (half && from >= out.destination) v = static_cast<uint8_t>(out.pending >> (8 * (from - out.destination)));
                            else v = static_cast<uint8_t>(rd8(from));
                        }
                        out.push(bus, v);
                    }
                }
            }
        }
    }

    void huffman() {
        uint32_t src = r(0), dst = r(1);
        uint32_t header = rd32(src);
        // The low nibble of the header is the leaf width in bits. The tree starts at src + 5, and
        // the bit stream starts right after the tree, whose byte count is 2 × tree_size + 1.
        uint32_t width = header & 0xF;
        if (!(width == 1 || width == 2 || width == 4 || width == 8)) return;
        uint32_t size = header >> 8;
        uint32_t tree_size = rd8(src + 4);
        uint32_t root = src + 5;
        uint32_t stream = src + 4 + 2 * tree_size + 2;
        uint32_t limit = root + 2 * tree_size;
        uint32_t node = root, acc = 0, filled = 0, remaining = size;
        // Every word of the declared size is written (the last one included), with the stream
        // bounded at size + 64 words against a tree that never reaches a leaf.
        for (uint64_t words = 0; words < uint64_t{size} + 64 && remaining > 0; ++words) {
            uint32_t bits = rd32(stream);
            stream += 4;
            for (int b = 31; b >= 0 && remaining > 0; --b) {
                uint32_t bit = (bits >> b) & 1;
                uint32_t v = rd8(node);
                // The low 6 bits of a node give the offset of its child pair from the node's
                // even-aligned address. For example, at the root (src + 5), an offset of 0 puts
                // the children at src + 6 and src + 7.
                uint32_t child = (node & ~1u) + (v & 0x3F) * 2 + 2 + bit;
                // A child past the end of the tree stops decoding without writing the partial
                // word.
                if (child > limit) return;
                // Bit 7 marks the 0-child as a leaf and bit 6 marks the 1-child.
                bool data = bit ? (v & 0x40) : (v & 0x80);
                if (data) {
                    acc |= rd8(child) << filled;
                    filled += width;
                    node = root;
                    if (filled >= 32) {
                        wr32(dst, acc);
                        dst += 4;
                        acc = 0;
                        filled = 0;
                        remaining = remaining >= 4 ? remaining - 4 : 0;
                    }
                } else {
                    node = child;
                }
            }
        }
    }

    void run_length(bool half) {
        uint32_t src = r(0);
        uint32_t size = rd32(src) >> 8;
        emu_arm::bios::Output out = emu_arm::bios::Output::to(r(1), half ? 2 : 1, size);
        uint32_t at = src + 4;
        while (out.remaining > 0) {
            uint32_t flag = rd8(at++);
            // With bit 7 set, the next byte is repeated (low 7 bits + 3) times, from 3 to 130.
            // Otherwise, (low 7 bits + 1) literal bytes follow, from 1 to 128.
            if (flag & 0x80) {
                uint8_t v = static_cast<uint8_t>(rd8(at++));
                for (uint32_t i = 0; i < (flag & 0x7F) + 3; ++i) out.push(bus, v);
            } else {
                for (uint32_t i = 0; i < (flag & 0x7F) + 1; ++i) out.push(bus, static_cast<uint8_t>(rd8(at++)));
            }
        }
    }

    void arc_tan2(uint32_t& extra) {
        int32_t x = static_cast<int32_t>(r(0)), y = static_cast<int32_t>(r(1));
        // r3 is set to 0x170 on every path, including the two on-axis shortcuts.
        r(3) = 0x170;
        // Points on an axis get fixed angles out of 0x10000 per turn: 0 or 0x8000 on the x axis,
        // and 0x4000 or 0xC000 on the y axis.
        if (y == 0) {
            r(0) = x < 0 ? 0x8000 : 0;
            extra = 11;
            return;
        }
        if (x == 0) {
            r(0) = y < 0 ? 0xC000 : 0x4000;
            extra = 11;
            return;
        }
        auto ratio = [](int32_t a, int32_t b) -> int32_t {
            // Forms a / b with 14 fractional bits from the low 18 bits of a. Dividing by -1 is
            // done by negation, because INT32_MIN / -1 would be undefined behaviour.
            int32_t num = static_cast<int32_t>((static_cast<uint32_t>(a) & 0x3FFFF) << 14);
            if (b == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(num));
            return num / b;
        };
        ArcTan res{};
        int32_t base;
        int sign = 1;
        // The octant decides which coordinate is divided by which, the base angle, and whether the
        // arctangent is added or subtracted. For example, x = y = 1 takes the first branch with
        // ratio 0x4000.
        if (y > 0) {
            if (x >= y) { res = arc_tan(ratio(y, x)); base = 0; }
            else if (x < 0 && -int64_t{x} >= y) { res = arc_tan(ratio(y, x)); base = 0x8000; }
            else { res = arc_tan(ratio(x, y)); base = 0x4000; sign = -1; }
        } else {
            if (x > 0 && int64_t{x} >= -int64_t{y}) { res = arc_tan(ratio(y, x)); base = 0x10000; }
            else if (x <= 0 && -int64_t{y} < -int64_t{x}) { res = arc_tan(ratio(y, x)); base = 0x8000; }
            else { res = arc_tan(ratio(x, y)); base = 0xC000; sign = -1; }
        }
        // The mask wraps the base of 0x10000 used for the lowest octant back into 16 bits.
        r(0) = static_cast<uint32_t>(base + sign * static_cast<int32_t>(res.result)) & 0xFFFF;
        r(1) = res.r1;
        extra = res.cycles;
    }

    void run() {
        // The byte at r14 − 2 holds the call number in both states: it is the low byte of a Thumb
        // SWI, or bits 16-23 of an ARM SWI.
        uint32_t number = rd8(r(14) - 2);
        // Unhandled numbers cost 40 cycles and change nothing else.
        if (number >= 0x20 || (number >= 0x1A && number <= 0x1E)) {
            bus.spend(40);
            finish();
            return;
        }
        uint32_t extra = 0;
        switch (number) {
            case 0x00: soft_reset(); return;
            case 0x01: {
                uint32_t flags = r(0);
                auto clear = [&](uint32_t from, uint32_t to) {
                    for (uint32_t a = from; a < to; a += 4) wr32(a, 0);
                };
                if (flags & 1) clear(0x02000000, 0x02040000);
                // Bit 1 stops at 0x03007E00, so the top 512 bytes of this area are kept.
                if (flags & 2) clear(0x03000000, 0x03007E00);
                if (flags & 4) clear(0x05000000, 0x05000400);
                if (flags & 8) clear(0x06000000, 0x06018000);
                if (flags & 16) clear(0x07000000, 0x07000400);
                break;
            }
            case 0x02:
            case 0x03: bus.halted = true; break;
            case 0x04: intr_wait(r(0) != 0, static_cast<uint16_t>(r(1))); return;
            case 0x05: {
                uint32_t a = r(14) - (spsr_thumb() ? 2 : 4);
                // a is the address of this SWI. If the last call halted and set intr_wait_return
                // to this address, this run is the retry and must not discard flags again.
                bool again = bus.intr_wait_return == a;
                if (again) bus.intr_wait_return.reset();
                if (intr_wait(!again, 1)) bus.intr_wait_return = a;
                return;
            }
            case 0x06: divide(static_cast<int32_t>(r(0)), static_cast<int32_t>(r(1)), extra); break;
            case 0x07: divide(static_cast<int32_t>(r(1)), static_cast<int32_t>(r(0)), extra); break;
            case 0x08: {
                uint32_t x = r(0);
                extra = sqrt_cycles(x);
                // The double root is adjusted by the two loops to the exact floor; for example, 15
                // gives 3.
                uint32_t s = static_cast<uint32_t>(std::sqrt(static_cast<double>(x)));
                while (uint64_t{s} * s > x) --s;
                while (uint64_t{s + 1} * (s + 1) <= x) ++s;
                r(0) = s;
                break;
            }
            case 0x09: {
                ArcTan a = arc_tan(static_cast<int32_t>(r(0)));
                r(0) = a.result;
                r(1) = a.r1;
                r(3) = a.r3;
                extra = a.cycles;
                break;
            }
            case 0x0A: arc_tan2(extra); break;
            case 0x0B: copy(r(0), r(1), r(2), false); break;
            case 0x0C: copy(r(0), r(1), r(2), true); break;
            case 0x0D: r(0) = 0xBAAE187F; break;
            case 0x0E: affine(true); break;
            case 0x0F: affine(false); break;
            case 0x10: bit_unpack(); break;
            case 0x11: lz77(false); break;
            case 0x12: lz77(true); break;
            case 0x13: huffman(); break;
            case 0x14: run_length(false); break;
            case 0x15: run_length(true); break;
            case 0x16: emu_arm::bios::diff_unfilter(bus, r(0), r(1), false, false); break;
            case 0x17: emu_arm::bios::diff_unfilter(bus, r(0), r(1), false, true); break;
            case 0x18: emu_arm::bios::diff_unfilter(bus, r(0), r(1), true, false); break;
            case 0x19:
                if (r(0) != 0) {
                    // A nonzero r0 sets the register bytes and the sound unit's copy to 0x200
                    // directly. Zero writes 0 through the bus.
                    bus.wait_for_access(io::BASE + io::SOUNDBIAS, false, 0);
                    bus.io[io::SOUNDBIAS] = 0x00;
                    bus.io[io::SOUNDBIAS + 1] = 0x02;
                    bus.apu.soundbias = 0x200;
                } else {
                    wr16(io::BASE + io::SOUNDBIAS, 0);
                }
                break;
            case 0x1F: {
                uint32_t w = rd32(r(0) + 4);
                double key = r(1) & 0xFF, fine = r(2) & 0xFF;
                // Divides the word at r0 + 4 by 2^((180 − key − fine/256) / 12). For example, key
                // 180 with fine 0 returns the word unchanged, and key 168 halves it.
                r(0) = static_cast<uint32_t>(std::trunc(w / std::pow(2.0, (180.0 - key - fine / 256.0) / 12.0)));
                break;
            }
            default: break;
        }
        // Each handled call costs 40 cycles plus whatever its handler reported.
        bus.spend(extra + 40);
        finish();
    }
};

}  // namespace

// Evaluates a fixed-point polynomial with 14 fractional bits. Multiplies wrap as unsigned 32-bit
// values to avoid signed overflow, and each one adds its m_class count to a base of 37 cycles. For
// x = 0, every product is 0, the result is 0, and the cycles come to 37 + 1 + 1 + 6 = 45. r1
// returns the negated square and r3 returns the final factor.
ArcTan arc_tan(int32_t x) {
    auto mul = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); };
    int32_t t = mul(x, x);
    uint32_t cycles = 37 + m_class(static_cast<uint32_t>(t));
    int32_t a = mul(t >> 14, -169);
    cycles += m_class(static_cast<uint32_t>(a));
    int32_t h = static_cast<int32_t>(0u - static_cast<uint32_t>(t >> 14));
    int32_t v = a;
    for (int32_t k : {0x390, 0x91C, 0xFB6, 0x16AA, 0x2081, 0x3651}) {
        v = mul((v >> 14) + k, h);
        cycles += m_class(static_cast<uint32_t>(v));
    }
    int32_t r = (v >> 14) + 0xA2F9;
    return {static_cast<uint32_t>(mul(r, x) >> 16), static_cast<uint32_t>(h), static_cast<uint32_t>(r), cycles};
}

// A fresh Call is built for each software interrupt; it keeps no state between calls.
void call(Cpu& cpu, bus::Bus& bus) { Call{cpu, bus}.run(); }

}  // namespace emu_gba::bios

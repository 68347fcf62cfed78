/*
 * Names each I/O register by its byte offset from BASE and groups the registers into device
 * ranges. It also gives block helpers for the DMA channels, the timers and the two
 * rotation/scaling backgrounds, so code can reach a register from a channel number instead of
 * naming it. REGISTERS pairs each register's name string with its offset and width in bits, and a
 * macro that turns the constant's name into a string builds every row. Compile-time checks tie the
 * block helpers to the named constants, fix the table at 97 rows, and require the rows to rise in
 * address order without overlapping and to stay inside SIZE. A new row must go in address order,
 * and the count must be updated with it.
 */
#pragma once
// The I/O registers by name: offsets from 0x04000000, and the table the debugger lists.

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace emu_gba::io {

// The offsets below are added to this to form a bus address; for example KEYINPUT at 0x130 is read
// at 0x04000130.
inline constexpr uint32_t BASE = 0x04000000;  // the block's address

// All values are byte offsets. Most registers are 16 bits wide, so neighbours step by 2; 32-bit
// ones such as BG2X and the DMA addresses step by 4.
inline constexpr uint32_t DISPCNT = 0x000;
inline constexpr uint32_t GREENSWP = 0x002;
inline constexpr uint32_t DISPSTAT = 0x004;
inline constexpr uint32_t VCOUNT = 0x006;
inline constexpr uint32_t BG0CNT = 0x008;
inline constexpr uint32_t BG1CNT = 0x00A;
inline constexpr uint32_t BG2CNT = 0x00C;
inline constexpr uint32_t BG3CNT = 0x00E;
inline constexpr uint32_t BG0HOFS = 0x010;
inline constexpr uint32_t BG0VOFS = 0x012;
inline constexpr uint32_t BG1HOFS = 0x014;
inline constexpr uint32_t BG1VOFS = 0x016;
inline constexpr uint32_t BG2HOFS = 0x018;
inline constexpr uint32_t BG2VOFS = 0x01A;
inline constexpr uint32_t BG3HOFS = 0x01C;
inline constexpr uint32_t BG3VOFS = 0x01E;
inline constexpr uint32_t BG2PA = 0x020;
inline constexpr uint32_t BG2PB = 0x022;
inline constexpr uint32_t BG2PC = 0x024;
inline constexpr uint32_t BG2PD = 0x026;
inline constexpr uint32_t BG2X = 0x028;
// BG2X is 32 bits wide, so BG2Y sits 4 bytes after it.
inline constexpr uint32_t BG2Y = 0x02C;
inline constexpr uint32_t BG3PA = 0x030;
inline constexpr uint32_t BG3PB = 0x032;
inline constexpr uint32_t BG3PC = 0x034;
inline constexpr uint32_t BG3PD = 0x036;
inline constexpr uint32_t BG3X = 0x038;
inline constexpr uint32_t BG3Y = 0x03C;
inline constexpr uint32_t WIN0H = 0x040;
inline constexpr uint32_t WIN1H = 0x042;
inline constexpr uint32_t WIN0V = 0x044;
inline constexpr uint32_t WIN1V = 0x046;
inline constexpr uint32_t WININ = 0x048;
inline constexpr uint32_t WINOUT = 0x04A;
inline constexpr uint32_t MOSAIC = 0x04C;
inline constexpr uint32_t BLDCNT = 0x050;
inline constexpr uint32_t BLDALPHA = 0x052;
inline constexpr uint32_t BLDY = 0x054;
inline constexpr uint32_t SOUND1CNT_L = 0x060;
inline constexpr uint32_t SOUND1CNT_H = 0x062;
inline constexpr uint32_t SOUND1CNT_X = 0x064;
inline constexpr uint32_t SOUND2CNT_L = 0x068;
inline constexpr uint32_t SOUND2CNT_H = 0x06C;
inline constexpr uint32_t SOUND3CNT_L = 0x070;
inline constexpr uint32_t SOUND3CNT_H = 0x072;
inline constexpr uint32_t SOUND3CNT_X = 0x074;
inline constexpr uint32_t SOUND4CNT_L = 0x078;
inline constexpr uint32_t SOUND4CNT_H = 0x07C;
inline constexpr uint32_t SOUNDCNT_L = 0x080;
inline constexpr uint32_t SOUNDCNT_H = 0x082;
inline constexpr uint32_t SOUNDCNT_X = 0x084;
inline constexpr uint32_t SOUNDBIAS = 0x088;
// The two FIFOs are 32 bits wide each, which is why FIFO_B follows FIFO_A by 4.
inline constexpr uint32_t FIFO_A = 0x0A0;
inline constexpr uint32_t FIFO_B = 0x0A4;
inline constexpr uint32_t DMA0SAD = 0x0B0;
inline constexpr uint32_t DMA0DAD = 0x0B4;
inline constexpr uint32_t DMA0CNT_L = 0x0B8;
inline constexpr uint32_t DMA0CNT_H = 0x0BA;
inline constexpr uint32_t DMA1SAD = 0x0BC;
inline constexpr uint32_t DMA1DAD = 0x0C0;
inline constexpr uint32_t DMA1CNT_L = 0x0C4;
inline constexpr uint32_t DMA1CNT_H = 0x0C6;
inline constexpr uint32_t DMA2SAD = 0x0C8;
inline constexpr uint32_t DMA2DAD = 0x0CC;
inline constexpr uint32_t DMA2CNT_L = 0x0D0;
inline constexpr uint32_t DMA2CNT_H = 0x0D2;
inline constexpr uint32_t DMA3SAD = 0x0D4;
inline constexpr uint32_t DMA3DAD = 0x0D8;
inline constexpr uint32_t DMA3CNT_L = 0x0DC;
inline constexpr uint32_t DMA3CNT_H = 0x0DE;
inline constexpr uint32_t TM0CNT_L = 0x100;
inline constexpr uint32_t TM0CNT_H = 0x102;
inline constexpr uint32_t TM1CNT_L = 0x104;
inline constexpr uint32_t TM1CNT_H = 0x106;
inline constexpr uint32_t TM2CNT_L = 0x108;
inline constexpr uint32_t TM2CNT_H = 0x10A;
inline constexpr uint32_t TM3CNT_L = 0x10C;
inline constexpr uint32_t TM3CNT_H = 0x10E;
inline constexpr uint32_t SIOMULTI0 = 0x120;
inline constexpr uint32_t SIOMULTI1 = 0x122;
inline constexpr uint32_t SIOMULTI2 = 0x124;
inline constexpr uint32_t SIOMULTI3 = 0x126;
inline constexpr uint32_t SIOCNT = 0x128;
inline constexpr uint32_t SIOMLT_SEND = 0x12A;
inline constexpr uint32_t KEYINPUT = 0x130;
inline constexpr uint32_t KEYCNT = 0x132;
inline constexpr uint32_t RCNT = 0x134;
inline constexpr uint32_t JOYCNT = 0x140;
inline constexpr uint32_t JOY_RECV = 0x150;
inline constexpr uint32_t JOY_TRANS = 0x154;
inline constexpr uint32_t JOYSTAT = 0x158;
inline constexpr uint32_t IE = 0x200;
inline constexpr uint32_t IF = 0x202;
inline constexpr uint32_t WAITCNT = 0x204;
inline constexpr uint32_t IME = 0x208;
// POSTFLG and HALTCNT are single bytes at adjacent offsets, listed in the table as 8 bits wide.
inline constexpr uint32_t POSTFLG = 0x300;
inline constexpr uint32_t HALTCNT = 0x301;

// Registers outside the debugger's table.
inline constexpr uint32_t WAVE_RAM = 0x090;        // 16 bytes, the bank not playing
// These aliases share offsets with table rows and stay out of REGISTERS, because a second row at
// the same offset would fail rows_in_order.
inline constexpr uint32_t SIODATA32 = SIOMULTI0;   // normal 32-bit mode's name for SIOMULTI0..1
inline constexpr uint32_t SIODATA8 = SIOMLT_SEND;  // normal 8-bit mode's name for SIOMLT_SEND
inline constexpr uint32_t UNUSED_136 = 0x136;      // unused, reads 0
inline constexpr uint32_t UNUSED_142 = 0x142;      // unused, reads 0
inline constexpr uint32_t UNUSED_15A = 0x15A;      // unused, reads 0
inline constexpr uint32_t UNUSED_206 = 0x206;      // unused, reads 0
inline constexpr uint32_t UNUSED_20A = 0x20A;      // unused, reads 0
inline constexpr uint32_t UNUSED_302 = 0x302;      // unused, reads 0
// rows_in_order requires every row to end within this size, and the bus's I/O accesses only reach
// write_io or read_io below BASE + SIZE.
inline constexpr uint32_t SIZE = 0x400;            // the I/O block, not mirrored

// Blocks of registers: each device's range, end exclusive.
inline constexpr uint32_t DISPLAY_END = 0x058;  // the picture unit keeps its own copy of 0x000..0x057
inline constexpr uint32_t SOUND_START = SOUND1CNT_L;
inline constexpr uint32_t SOUND_READABLE_END = 0x08C;  // SOUNDBIAS's block; 0x08C..0x08F are open
// This makes 0x0A0, which is FIFO_A's offset, so wave RAM runs right up to the FIFOs.
inline constexpr uint32_t WAVE_RAM_END = WAVE_RAM + 0x10;
// 0x0A8, just past FIFO_B's four bytes.
inline constexpr uint32_t SOUND_END = FIFO_B + 4;
inline constexpr uint32_t DMA_START = DMA0SAD;
// 0x0E0, just past channel 3's last halfword.
inline constexpr uint32_t DMA_END = DMA3CNT_H + 2;
inline constexpr uint32_t TIMERS_START = TM0CNT_L;
// 0x110, just past TM3CNT_H.
inline constexpr uint32_t TIMERS_END = TM3CNT_H + 2;
inline constexpr uint32_t SERIAL_START = SIOMULTI0;
inline constexpr uint32_t SERIAL_DATA_END = SIOCNT;  // SIOMULTI0..3 (SIODATA32)
// 0x12C, just past SIOMLT_SEND.
inline constexpr uint32_t SERIAL_END = SIOMLT_SEND + 2;

// One DMA channel's block: its base and the offsets within it.
inline constexpr uint32_t DMA_BLOCK = DMA1SAD - DMA0SAD;
// DMA_BLOCK is 0x0BC - 0x0B0 = 12 bytes, and the field offsets within a block are 0, 4, 8 and
// 0x0A.
inline constexpr uint32_t DMA_SAD = DMA0SAD - DMA0SAD;
inline constexpr uint32_t DMA_DAD = DMA0DAD - DMA0SAD;
inline constexpr uint32_t DMA_CNT_L = DMA0CNT_L - DMA0SAD;
inline constexpr uint32_t DMA_CNT_H = DMA0CNT_H - DMA0SAD;
// For example, dma_base(2) = 0x0B0 + 2 * 12 = 0x0C8, which is DMA2SAD. Callers pass 0..3; any
// other n gives an offset outside the DMA range.
constexpr uint32_t dma_base(int n) { return DMA0SAD + DMA_BLOCK * static_cast<uint32_t>(n); }

// One timer's block: TMxCNT_L then TMxCNT_H.
inline constexpr uint32_t TIMER_BLOCK = TM1CNT_L - TM0CNT_L;
// Each timer takes 4 bytes, so timer_base(n) = 0x100 + 4n; timer_base(2) = 0x108, which is
// TM2CNT_L.
inline constexpr uint32_t TIMER_CNT_L = TM0CNT_L - TM0CNT_L;
inline constexpr uint32_t TIMER_CNT_H = TM0CNT_H - TM0CNT_L;
constexpr uint32_t timer_base(int n) { return TM0CNT_L + TIMER_BLOCK * static_cast<uint32_t>(n); }

// BG2's and BG3's rotation/scaling blocks (k = 0 for BG2, 1 for BG3) and the offsets within.
inline constexpr uint32_t AFFINE_PA = BG2PA - BG2PA;
// Within a block PA..PD sit at 0, 2, 4 and 6, X at 8 and Y at 0x0C. The block is 0x10 bytes, so
// affine_base(1) = 0x030, which is BG3PA.
inline constexpr uint32_t AFFINE_PB = BG2PB - BG2PA;
inline constexpr uint32_t AFFINE_PC = BG2PC - BG2PA;
inline constexpr uint32_t AFFINE_PD = BG2PD - BG2PA;
inline constexpr uint32_t AFFINE_X = BG2X - BG2PA;
inline constexpr uint32_t AFFINE_Y = BG2Y - BG2PA;
inline constexpr uint32_t AFFINE_BLOCK = BG3PA - BG2PA;
constexpr uint32_t affine_base(int k) { return BG2PA + AFFINE_BLOCK * static_cast<uint32_t>(k); }

// Checking the last field of the last channel against its named constant catches a wrong block
// size or field offset at compile time.
static_assert(dma_base(3) + DMA_CNT_H == DMA3CNT_H && timer_base(3) + TIMER_CNT_H == TM3CNT_H);
static_assert(affine_base(1) + AFFINE_Y == BG3Y);

// One debugger row: the printed name, the offset from BASE and the width in bits (8, 16 or 32).
// rows_in_order turns the width into a byte length.
struct Named {
    const char* name;
    uint32_t offset;
    uint32_t bits;
};

// Each row's name is spelled from its constant, so the two cannot drift apart.
#define KIVREL_GBA_IO_ROW(reg, bits) Named{#reg, reg, bits}
// The rows must stay in ascending offset order, because rows_in_order compares each row only with
// the row after it.
inline constexpr Named REGISTERS[] = {
    KIVREL_GBA_IO_ROW(DISPCNT, 16),
    KIVREL_GBA_IO_ROW(GREENSWP, 16),
    KIVREL_GBA_IO_ROW(DISPSTAT, 16),
    KIVREL_GBA_IO_ROW(VCOUNT, 16),
    KIVREL_GBA_IO_ROW(BG0CNT, 16),
    KIVREL_GBA_IO_ROW(BG1CNT, 16),
    KIVREL_GBA_IO_ROW(BG2CNT, 16),
    KIVREL_GBA_IO_ROW(BG3CNT, 16),
    KIVREL_GBA_IO_ROW(BG0HOFS, 16),
    KIVREL_GBA_IO_ROW(BG0VOFS, 16),
    KIVREL_GBA_IO_ROW(BG1HOFS, 16),
    KIVREL_GBA_IO_ROW(BG1VOFS, 16),
    KIVREL_GBA_IO_ROW(BG2HOFS, 16),
    KIVREL_GBA_IO_ROW(BG2VOFS, 16),
    KIVREL_GBA_IO_ROW(BG3HOFS, 16),
    KIVREL_GBA_IO_ROW(BG3VOFS, 16),
    KIVREL_GBA_IO_ROW(BG2PA, 16),
    KIVREL_GBA_IO_ROW(BG2PB, 16),
    KIVREL_GBA_IO_ROW(BG2PC, 16),
    KIVREL_GBA_IO_ROW(BG2PD, 16),
    KIVREL_GBA_IO_ROW(BG2X, 32),
    KIVREL_GBA_IO_ROW(BG2Y, 32),
    KIVREL_GBA_IO_ROW(BG3PA, 16),
    KIVREL_GBA_IO_ROW(BG3PB, 16),
    KIVREL_GBA_IO_ROW(BG3PC, 16),
    KIVREL_GBA_IO_ROW(BG3PD, 16),
    KIVREL_GBA_IO_ROW(BG3X, 32),
    KIVREL_GBA_IO_ROW(BG3Y, 32),
    KIVREL_GBA_IO_ROW(WIN0H, 16),
    KIVREL_GBA_IO_ROW(WIN1H, 16),
    KIVREL_GBA_IO_ROW(WIN0V, 16),
    KIVREL_GBA_IO_ROW(WIN1V, 16),
    KIVREL_GBA_IO_ROW(WININ, 16),
    KIVREL_GBA_IO_ROW(WINOUT, 16),
    KIVREL_GBA_IO_ROW(MOSAIC, 16),
    KIVREL_GBA_IO_ROW(BLDCNT, 16),
    KIVREL_GBA_IO_ROW(BLDALPHA, 16),
    KIVREL_GBA_IO_ROW(BLDY, 16),
    KIVREL_GBA_IO_ROW(SOUND1CNT_L, 16),
    KIVREL_GBA_IO_ROW(SOUND1CNT_H, 16),
    KIVREL_GBA_IO_ROW(SOUND1CNT_X, 16),
    KIVREL_GBA_IO_ROW(SOUND2CNT_L, 16),
    KIVREL_GBA_IO_ROW(SOUND2CNT_H, 16),
    KIVREL_GBA_IO_ROW(SOUND3CNT_L, 16),
    KIVREL_GBA_IO_ROW(SOUND3CNT_H, 16),
    KIVREL_GBA_IO_ROW(SOUND3CNT_X, 16),
    KIVREL_GBA_IO_ROW(SOUND4CNT_L, 16),
    KIVREL_GBA_IO_ROW(SOUND4CNT_H, 16),
    KIVREL_GBA_IO_ROW(SOUNDCNT_L, 16),
    KIVREL_GBA_IO_ROW(SOUNDCNT_H, 16),
    KIVREL_GBA_IO_ROW(SOUNDCNT_X, 16),
    KIVREL_GBA_IO_ROW(SOUNDBIAS, 16),
    KIVREL_GBA_IO_ROW(FIFO_A, 32),
    KIVREL_GBA_IO_ROW(FIFO_B, 32),
    KIVREL_GBA_IO_ROW(DMA0SAD, 32),
    KIVREL_GBA_IO_ROW(DMA0DAD, 32),
    KIVREL_GBA_IO_ROW(DMA0CNT_L, 16),
    KIVREL_GBA_IO_ROW(DMA0CNT_H, 16),
    KIVREL_GBA_IO_ROW(DMA1SAD, 32),
    KIVREL_GBA_IO_ROW(DMA1DAD, 32),
    KIVREL_GBA_IO_ROW(DMA1CNT_L, 16),
    KIVREL_GBA_IO_ROW(DMA1CNT_H, 16),
    KIVREL_GBA_IO_ROW(DMA2SAD, 32),
    KIVREL_GBA_IO_ROW(DMA2DAD, 32),
    KIVREL_GBA_IO_ROW(DMA2CNT_L, 16),
    KIVREL_GBA_IO_ROW(DMA2CNT_H, 16),
    KIVREL_GBA_IO_ROW(DMA3SAD, 32),
    KIVREL_GBA_IO_ROW(DMA3DAD, 32),
    KIVREL_GBA_IO_ROW(DMA3CNT_L, 16),
    KIVREL_GBA_IO_ROW(DMA3CNT_H, 16),
    KIVREL_GBA_IO_ROW(TM0CNT_L, 16),
    KIVREL_GBA_IO_ROW(TM0CNT_H, 16),
    KIVREL_GBA_IO_ROW(TM1CNT_L, 16),
    KIVREL_GBA_IO_ROW(TM1CNT_H, 16),
    KIVREL_GBA_IO_ROW(TM2CNT_L, 16),
    KIVREL_GBA_IO_ROW(TM2CNT_H, 16),
    KIVREL_GBA_IO_ROW(TM3CNT_L, 16),
    KIVREL_GBA_IO_ROW(TM3CNT_H, 16),
    KIVREL_GBA_IO_ROW(SIOMULTI0, 16),
    KIVREL_GBA_IO_ROW(SIOMULTI1, 16),
    KIVREL_GBA_IO_ROW(SIOMULTI2, 16),
    KIVREL_GBA_IO_ROW(SIOMULTI3, 16),
    KIVREL_GBA_IO_ROW(SIOCNT, 16),
    KIVREL_GBA_IO_ROW(SIOMLT_SEND, 16),
    KIVREL_GBA_IO_ROW(KEYINPUT, 16),
    KIVREL_GBA_IO_ROW(KEYCNT, 16),
    KIVREL_GBA_IO_ROW(RCNT, 16),
    KIVREL_GBA_IO_ROW(JOYCNT, 16),
    KIVREL_GBA_IO_ROW(JOY_RECV, 32),
    KIVREL_GBA_IO_ROW(JOY_TRANS, 32),
    KIVREL_GBA_IO_ROW(JOYSTAT, 16),
    KIVREL_GBA_IO_ROW(IE, 16),
    KIVREL_GBA_IO_ROW(IF, 16),
    KIVREL_GBA_IO_ROW(WAITCNT, 16),
    KIVREL_GBA_IO_ROW(IME, 16),
    KIVREL_GBA_IO_ROW(POSTFLG, 8),
    KIVREL_GBA_IO_ROW(HALTCNT, 8),
};
#undef KIVREL_GBA_IO_ROW
// Adding or removing a row means updating this count, or the build fails.
static_assert(std::size(REGISTERS) == 97);

// The rows in address order, none overlapping the next, all inside the block.
constexpr bool rows_in_order() {
    for (size_t i = 0; i < std::size(REGISTERS); ++i) {
        const Named& r = REGISTERS[i];
        // The end is exclusive. For example, BG2X at 0x028 with 32 bits ends at 0x02C, exactly
        // where BG2Y starts.
        uint32_t end = r.offset + r.bits / 8;
        if (end > SIZE) return false;
        // Only a strictly greater end fails, so rows may touch. A row that overlaps the next, or a
        // next row placed at a lower offset, fails.
        if (i + 1 < std::size(REGISTERS) && end > REGISTERS[i + 1].offset) return false;
    }
    return true;
}
// This is evaluated while compiling, so a misplaced or overlapping row stops the build.
static_assert(rows_in_order());

}  // namespace emu_gba::io

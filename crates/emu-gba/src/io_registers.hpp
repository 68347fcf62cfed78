#pragma once
// The I/O registers by name: offsets from 0x04000000, and the table the debugger lists.

#include <cstdint>
#include <iterator>

namespace emu_gba::io {

inline constexpr uint32_t BASE = 0x04000000;  // the block's address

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
inline constexpr uint32_t POSTFLG = 0x300;
inline constexpr uint32_t HALTCNT = 0x301;

// Registers outside the debugger's table.
inline constexpr uint32_t WAVE_RAM = 0x090;        // 16 bytes, the bank not playing
inline constexpr uint32_t SIODATA32 = SIOMULTI0;   // normal 32-bit mode's name for SIOMULTI0..1
inline constexpr uint32_t SIODATA8 = SIOMLT_SEND;  // normal 8-bit mode's name for SIOMLT_SEND
inline constexpr uint32_t UNUSED_136 = 0x136;      // unused, reads 0
inline constexpr uint32_t UNUSED_142 = 0x142;      // unused, reads 0
inline constexpr uint32_t UNUSED_15A = 0x15A;      // unused, reads 0
inline constexpr uint32_t UNUSED_206 = 0x206;      // unused, reads 0
inline constexpr uint32_t UNUSED_20A = 0x20A;      // unused, reads 0
inline constexpr uint32_t UNUSED_302 = 0x302;      // unused, reads 0
inline constexpr uint32_t SIZE = 0x400;            // the I/O block, not mirrored

// Blocks of registers: each device's range, end exclusive.
inline constexpr uint32_t DISPLAY_END = 0x058;  // the picture unit keeps its own copy of 0x000..0x057
inline constexpr uint32_t SOUND_START = SOUND1CNT_L;
inline constexpr uint32_t SOUND_READABLE_END = 0x08C;  // SOUNDBIAS's block; 0x08C..0x08F are open
inline constexpr uint32_t WAVE_RAM_END = WAVE_RAM + 0x10;
inline constexpr uint32_t SOUND_END = FIFO_B + 4;
inline constexpr uint32_t DMA_START = DMA0SAD;
inline constexpr uint32_t DMA_END = DMA3CNT_H + 2;
inline constexpr uint32_t TIMERS_START = TM0CNT_L;
inline constexpr uint32_t TIMERS_END = TM3CNT_H + 2;
inline constexpr uint32_t SERIAL_START = SIOMULTI0;
inline constexpr uint32_t SERIAL_DATA_END = SIOCNT;  // SIOMULTI0..3 (SIODATA32)
inline constexpr uint32_t SERIAL_END = SIOMLT_SEND + 2;

// One DMA channel's block: its base and the offsets within it.
inline constexpr uint32_t DMA_BLOCK = DMA1SAD - DMA0SAD;
inline constexpr uint32_t DMA_SAD = DMA0SAD - DMA0SAD;
inline constexpr uint32_t DMA_DAD = DMA0DAD - DMA0SAD;
inline constexpr uint32_t DMA_CNT_L = DMA0CNT_L - DMA0SAD;
inline constexpr uint32_t DMA_CNT_H = DMA0CNT_H - DMA0SAD;
constexpr uint32_t dma_base(int n) { return DMA0SAD + DMA_BLOCK * static_cast<uint32_t>(n); }

// One timer's block: TMxCNT_L then TMxCNT_H.
inline constexpr uint32_t TIMER_BLOCK = TM1CNT_L - TM0CNT_L;
inline constexpr uint32_t TIMER_CNT_L = TM0CNT_L - TM0CNT_L;
inline constexpr uint32_t TIMER_CNT_H = TM0CNT_H - TM0CNT_L;
constexpr uint32_t timer_base(int n) { return TM0CNT_L + TIMER_BLOCK * static_cast<uint32_t>(n); }

// BG2's and BG3's rotation/scaling blocks (k = 0 for BG2, 1 for BG3) and the offsets within.
inline constexpr uint32_t AFFINE_PA = BG2PA - BG2PA;
inline constexpr uint32_t AFFINE_PB = BG2PB - BG2PA;
inline constexpr uint32_t AFFINE_PC = BG2PC - BG2PA;
inline constexpr uint32_t AFFINE_PD = BG2PD - BG2PA;
inline constexpr uint32_t AFFINE_X = BG2X - BG2PA;
inline constexpr uint32_t AFFINE_Y = BG2Y - BG2PA;
inline constexpr uint32_t AFFINE_BLOCK = BG3PA - BG2PA;
constexpr uint32_t affine_base(int k) { return BG2PA + AFFINE_BLOCK * static_cast<uint32_t>(k); }

// Serial data register n (0..3).
constexpr uint32_t siomulti(int n) { return SIOMULTI0 + 2 * static_cast<uint32_t>(n); }

static_assert(dma_base(3) + DMA_CNT_H == DMA3CNT_H && timer_base(3) + TIMER_CNT_H == TM3CNT_H);
static_assert(affine_base(1) + AFFINE_Y == BG3Y && siomulti(3) == SIOMULTI3);

struct Named {
    const char* name;
    uint32_t offset;
    uint32_t bits;
};

inline constexpr Named REGISTERS[] = {
    {"DISPCNT", DISPCNT, 16},
    {"GREENSWP", GREENSWP, 16},
    {"DISPSTAT", DISPSTAT, 16},
    {"VCOUNT", VCOUNT, 16},
    {"BG0CNT", BG0CNT, 16},
    {"BG1CNT", BG1CNT, 16},
    {"BG2CNT", BG2CNT, 16},
    {"BG3CNT", BG3CNT, 16},
    {"BG0HOFS", BG0HOFS, 16},
    {"BG0VOFS", BG0VOFS, 16},
    {"BG1HOFS", BG1HOFS, 16},
    {"BG1VOFS", BG1VOFS, 16},
    {"BG2HOFS", BG2HOFS, 16},
    {"BG2VOFS", BG2VOFS, 16},
    {"BG3HOFS", BG3HOFS, 16},
    {"BG3VOFS", BG3VOFS, 16},
    {"BG2PA", BG2PA, 16},
    {"BG2PB", BG2PB, 16},
    {"BG2PC", BG2PC, 16},
    {"BG2PD", BG2PD, 16},
    {"BG2X", BG2X, 32},
    {"BG2Y", BG2Y, 32},
    {"BG3PA", BG3PA, 16},
    {"BG3PB", BG3PB, 16},
    {"BG3PC", BG3PC, 16},
    {"BG3PD", BG3PD, 16},
    {"BG3X", BG3X, 32},
    {"BG3Y", BG3Y, 32},
    {"WIN0H", WIN0H, 16},
    {"WIN1H", WIN1H, 16},
    {"WIN0V", WIN0V, 16},
    {"WIN1V", WIN1V, 16},
    {"WININ", WININ, 16},
    {"WINOUT", WINOUT, 16},
    {"MOSAIC", MOSAIC, 16},
    {"BLDCNT", BLDCNT, 16},
    {"BLDALPHA", BLDALPHA, 16},
    {"BLDY", BLDY, 16},
    {"SOUND1CNT_L", SOUND1CNT_L, 16},
    {"SOUND1CNT_H", SOUND1CNT_H, 16},
    {"SOUND1CNT_X", SOUND1CNT_X, 16},
    {"SOUND2CNT_L", SOUND2CNT_L, 16},
    {"SOUND2CNT_H", SOUND2CNT_H, 16},
    {"SOUND3CNT_L", SOUND3CNT_L, 16},
    {"SOUND3CNT_H", SOUND3CNT_H, 16},
    {"SOUND3CNT_X", SOUND3CNT_X, 16},
    {"SOUND4CNT_L", SOUND4CNT_L, 16},
    {"SOUND4CNT_H", SOUND4CNT_H, 16},
    {"SOUNDCNT_L", SOUNDCNT_L, 16},
    {"SOUNDCNT_H", SOUNDCNT_H, 16},
    {"SOUNDCNT_X", SOUNDCNT_X, 16},
    {"SOUNDBIAS", SOUNDBIAS, 16},
    {"FIFO_A", FIFO_A, 32},
    {"FIFO_B", FIFO_B, 32},
    {"DMA0SAD", DMA0SAD, 32},
    {"DMA0DAD", DMA0DAD, 32},
    {"DMA0CNT_L", DMA0CNT_L, 16},
    {"DMA0CNT_H", DMA0CNT_H, 16},
    {"DMA1SAD", DMA1SAD, 32},
    {"DMA1DAD", DMA1DAD, 32},
    {"DMA1CNT_L", DMA1CNT_L, 16},
    {"DMA1CNT_H", DMA1CNT_H, 16},
    {"DMA2SAD", DMA2SAD, 32},
    {"DMA2DAD", DMA2DAD, 32},
    {"DMA2CNT_L", DMA2CNT_L, 16},
    {"DMA2CNT_H", DMA2CNT_H, 16},
    {"DMA3SAD", DMA3SAD, 32},
    {"DMA3DAD", DMA3DAD, 32},
    {"DMA3CNT_L", DMA3CNT_L, 16},
    {"DMA3CNT_H", DMA3CNT_H, 16},
    {"TM0CNT_L", TM0CNT_L, 16},
    {"TM0CNT_H", TM0CNT_H, 16},
    {"TM1CNT_L", TM1CNT_L, 16},
    {"TM1CNT_H", TM1CNT_H, 16},
    {"TM2CNT_L", TM2CNT_L, 16},
    {"TM2CNT_H", TM2CNT_H, 16},
    {"TM3CNT_L", TM3CNT_L, 16},
    {"TM3CNT_H", TM3CNT_H, 16},
    {"SIOMULTI0", SIOMULTI0, 16},
    {"SIOMULTI1", SIOMULTI1, 16},
    {"SIOMULTI2", SIOMULTI2, 16},
    {"SIOMULTI3", SIOMULTI3, 16},
    {"SIOCNT", SIOCNT, 16},
    {"SIOMLT_SEND", SIOMLT_SEND, 16},
    {"KEYINPUT", KEYINPUT, 16},
    {"KEYCNT", KEYCNT, 16},
    {"RCNT", RCNT, 16},
    {"JOYCNT", JOYCNT, 16},
    {"JOY_RECV", JOY_RECV, 32},
    {"JOY_TRANS", JOY_TRANS, 32},
    {"JOYSTAT", JOYSTAT, 16},
    {"IE", IE, 16},
    {"IF", IF, 16},
    {"WAITCNT", WAITCNT, 16},
    {"IME", IME, 16},
    {"POSTFLG", POSTFLG, 8},
    {"HALTCNT", HALTCNT, 8},
};
static_assert(std::size(REGISTERS) == 97);

}  // namespace emu_gba::io

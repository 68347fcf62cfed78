// The four DMA channels: their registers, one unit of a transfer, and a run of the pending channels.

#include <algorithm>
#include <bit>

#include "bus.hpp"
#include "io_registers.hpp"

namespace emu_gba::bus {

// ---------------------------------------------------------------- DMA

void Bus::dma_write(uint32_t off, uint16_t v) {
    int n = static_cast<int>((off - io::DMA_START) / io::DMA_BLOCK);
    uint32_t base = io::dma_base(n);
    uint32_t r = off - base;
    DmaChannel& c = dma[n];
    auto raw32 = [&](uint32_t o) {
        return io[o] | (io[o + 1] << 8) | (io[o + 2] << 16) | (uint32_t{io[o + 3]} << 24);
    };
    if (r < io::DMA_DAD) c.sad = raw32(base + io::DMA_SAD);
    else if (r < io::DMA_CNT_L) c.dad = raw32(base + io::DMA_DAD);
    else if (r == io::DMA_CNT_L) c.count_reg = v;
    else {
        uint16_t old = c.control;
        c.control = n == 3 ? v : static_cast<uint16_t>(v & ~0x0800);
        if ((v & 0x8000) && !(old & 0x8000)) {
            uint32_t align = (v & 0x400) ? ~3u : ~1u;
            c.source = c.sad & (n == 0 ? 0x07FFFFFE : 0x0FFFFFFE) & align;
            c.dest = c.dad & (n == 3 ? 0x0FFFFFFE : 0x07FFFFFE) & align;
            uint32_t len = c.count_reg & (n == 3 ? 0xFFFF : 0x3FFF);
            if (len == 0) len = n == 3 ? 0x10000 : 0x4000;
            c.count = c.length = len;
            if (((v >> 12) & 3) == 0) schedule({EventKind::DmaStart, static_cast<uint8_t>(n)}, cycles + 2);
        }
        if (!(v & 0x8000)) {
            dma_pending &= static_cast<uint8_t>(~(1 << n));
            drop_events(EventKind::DmaStart, static_cast<uint8_t>(n));
        }
    }
}

void Bus::dma_unit(int n, bool& first) {
    DmaChannel& c = dma[n];
    uint32_t timing = (c.control >> 12) & 3;
    bool fifo = (n == 1 || n == 2) && timing == 3;
    bool word = fifo || (c.control & 0x400);
    if (c.count == c.length && (c.dest >> 24) == 0x0D && cart.backup.kind == emu_gba_cart::backup::Kind::Eeprom &&
        !cart.backup.address_bits && cart.eeprom_window(c.dest))
        cart.size_eeprom(c.length);
    auto kind_for = [&](uint32_t address) -> uint8_t {
        uint8_t k = access::BYPASS;
        if (address >= 0x08000000) {
            if (!first) k |= access::SEQUENTIAL;
        } else {
            k |= access::SEQUENTIAL;
        }
        return k;
    };
    // Read.
    uint32_t src = c.source;
    uint8_t rk = kind_for(src);
    wait_for_access(src, word, rk);
    uint32_t value;
    if (src < 0x02000000) {
        value = c.latch;
    } else {
        if (word) value = load_32(src & ~3u);
        else {
            uint32_t h = load_16(src & ~1u);
            value = h | (h << 16);
        }
        c.latch = value;
        dma_latch = value;
    }
    bool had_gamepak = src >= 0x08000000;
    uint32_t dst = c.dest;
    if (had_gamepak) first = false;
    uint8_t wk = kind_for(dst);
    wait_for_access(dst, word, wk);
    if (dst >= 0x08000000) first = false;
    if (fifo) {
        store_32(dst & ~3u, value);
    } else if (word) {
        store_32(dst & ~3u, value);
    } else {
        uint32_t h = value >> (8 * (dst & 2));
        store_16(dst & ~1u, static_cast<uint16_t>(h));
    }
    // Step.
    int32_t unit = word ? 4 : 2;
    uint32_t sc = (c.control >> 7) & 3, dc = (c.control >> 5) & 3;
    // Outside the sound FIFO mode a source in Game Pak ROM counts up whatever its control says.
    if (!fifo && src >= 0x08000000 && src < 0x0E000000) sc = 0;
    if (sc == 0 || sc == 3) c.source += unit;
    else if (sc == 1) c.source -= unit;
    if (!fifo) {
        if (dc == 0 || dc == 3) c.dest += unit;
        else if (dc == 1) c.dest -= unit;
    }
    --c.count;
}

uint32_t Bus::run_dma() {
    if (!dma_pending) return 0;
    uint64_t start = cycles;
    pass(1);
    while (dma_pending) {
        int n = std::countr_zero(dma_pending);
        DmaChannel& c = dma[n];
        bool first = true;
        bool preempted = false;
        while (c.count > 0) {
            dma_unit(n, first);
            if (c.count > 0 && (dma_pending & ((1 << n) - 1))) {
                preempted = true;
                break;
            }
        }
        if (preempted) continue;
        dma_pending &= static_cast<uint8_t>(~(1 << n));
        uint32_t timing = (c.control >> 12) & 3;
        if ((c.control & 0x200) && timing != 0) {
            uint32_t len = c.count_reg & (n == 3 ? 0xFFFF : 0x3FFF);
            if (len == 0) len = n == 3 ? 0x10000 : 0x4000;
            c.count = c.length = len;
            if (((c.control >> 5) & 3) == 3) c.dest = c.dad & (n == 3 ? 0x0FFFFFFE : 0x07FFFFFE);
        } else {
            c.control &= 0x7FFF;
        }
        if (c.control & 0x4000) request_interrupt(0x100u << n, cycles + 1);
    }
    pass(1);
    return static_cast<uint32_t>(std::min<uint64_t>(cycles - start, 0xFFFFFFFF));
}

}  // namespace emu_gba::bus

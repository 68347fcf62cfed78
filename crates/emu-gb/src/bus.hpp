#pragma once
// Every memory and device of the machine, advanced together one M-cycle at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "apu.hpp"
#include "cartridge.hpp"
#include "joypad.hpp"
#include "model.hpp"
#include "ppu.hpp"
#include "serial.hpp"
#include "timer.hpp"

namespace emu_gb::bus {

struct OamDma {
    uint8_t dma_register = 0xFF;
    std::optional<uint16_t> source;
    std::optional<uint16_t> pending_source;
    std::optional<uint8_t> bus_byte;
    bool bus_vram = false;
    // The address the transfer put on its bus in this M-cycle. Set with bus_byte, so it needs no
    // saving.
    uint16_t bus_address = 0;
};

struct Hdma {
    uint16_t source = 0;
    uint16_t dest = 0;
    uint8_t blocks = 0;
    bool hblank = false;
};

class Bus {
public:
    apu::Apu apu;
    serial::Serial serial;
    timer::Timer timer;
    cartridge::Cartridge cartridge;
    ppu::Ppu ppu;
    std::vector<uint8_t> wram = std::vector<uint8_t>(0x8000, 0);
    std::array<uint8_t, 127> hram{};
    std::shared_ptr<const std::vector<uint8_t>> boot_rom;
    uint64_t cycles = 0;
    OamDma oam_dma;
    uint8_t reg_ff72 = 0, reg_ff73 = 0, reg_ff74 = 0, reg_ff75 = 0;
    Hdma hdma;
    bool boot_mapped = false;
    bool double_speed = false;
    bool speed_armed = false;
    Model model = Model::Dmg;
    uint8_t wram_bank = 1;
    joypad::Joypad joypad;
    uint8_t interrupt_flag = 0x01;
    uint8_t interrupt_enable = 0;
    uint8_t rp = 0;

    bool cgb() const { return model == Model::Cgb; }

    // The processor's side (each call one M-cycle).
    uint8_t read(uint16_t address) {
        advance();
        hdma_check();
        if (address < 0x8000 && !boot_mapped && !oam_dma.bus_byte) return cartridge.read_rom(address);
        if (oam_dma.bus_byte) {
            if (address >= 0xFE00) {
                if (address < 0xFF00) return 0xFF;
            } else if (same_bus_as_dma(address)) {
                return *oam_dma.bus_byte;
            } else if (address >= 0xC000) {
                return read_beside_dma(address);
            }
        }
        if (locked(address)) return 0xFF;
        return peek(address);
    }
    void write(uint16_t address, uint8_t value) {
        advance();
        hdma_check();
        if (oam_dma.bus_byte && address < 0xFF00) {
            if (address >= 0xFE00 || same_bus_as_dma(address)) return;
        }
        if (address >= 0x8000 && address < 0xA000 && ppu.visible_mode == 3) return;
        if (address >= 0xFE00 && address < 0xFF00 &&
            (ppu.visible_mode == 3 || (ppu.visible_mode == 2 && ppu.mode == 2)))
            return;
        poke(address, value);
    }
    void tick() {
        advance();
        hdma_check();
    }
    // One M-cycle of a halted (or hung) processor: HBlank DMA waits, and the HBlank passes unused.
    // While halted, OAM DMA stands still too, except in the M-cycle whose request wakes the
    // processor.
    void wait_tick(bool halted) {
        dma_paused_ = halted;
        advance();
        dma_paused_ = false;
        ppu.hblank_started = false;
    }
    void stop();
    uint8_t pending() const { return interrupt_enable & interrupt_flag & 0x1F; }
    // The requests the processor's dispatch check sees at the end of an opcode fetch: the picture
    // unit's requests of that same M-cycle arrive after the check and wait for the next one.
    uint8_t pending_at_fetch() const {
        uint8_t p = pending();
        if (cycles == ppu_raised_at_) p &= static_cast<uint8_t>(~ppu_raised_);
        return p;
    }
    void acknowledge(uint8_t bit) { interrupt_flag &= static_cast<uint8_t>(~bit); }

    // One M-cycle of every device.
    void advance() {
        uint32_t s = double_speed ? 2 : 4;
        cycles += s;
        if (quiet_) {
            // A cycle in which no device crosses an edge: only the counters move.
            --quiet_;
            timer.counter = static_cast<uint16_t>(timer.counter + 4);
            apu.step(s);
            if (serial.countdown) --serial.countdown;
            if (ppu.lcdc & 0x80) ppu.dot = static_cast<uint16_t>(ppu.dot + s);
            cartridge.tick_clock(s);
            return;
        }
        advance_all(s);
        quiet_ = quiet_cycles(s);
    }
    // Up to n M-cycles of a waiting processor in one go (at least one); answers how many ran.
    uint32_t idle(uint32_t n, bool halted) {
        if (n > quiet_) n = quiet_;
        if (n == 0) {
            wait_tick(halted);
            return 1;
        }
        quiet_ -= n;
        uint32_t s = double_speed ? 2 : 4;
        cycles += static_cast<uint64_t>(n) * s;
        timer.counter = static_cast<uint16_t>(timer.counter + 4 * n);
        apu.steps(n, s);
        if (serial.countdown) serial.countdown = static_cast<uint16_t>(serial.countdown - n);
        if (ppu.lcdc & 0x80) ppu.dot = static_cast<uint16_t>(ppu.dot + n * s);
        cartridge.tick_clock(n * s);
        ppu.hblank_started = false;
        return n;
    }
    // Forgets the devices' quiet stretch after an outside change of their registers.
    void wake() { quiet_ = 0; }

    void advance_all(uint32_t s) {
        if (joypad_request_at_ && cycles >= joypad_request_at_) raise_joypad_request();
        uint16_t before = timer.step(interrupt_flag);
        uint16_t seq_bit = double_speed ? (1u << 13) : (1u << 12);
        if ((before & seq_bit) && !(timer.counter & seq_bit)) apu.clock_frame_sequencer();
        apu.step(s);
        if (serial.countdown) serial.step(interrupt_flag);
        if (ppu.lcdc & 0x80) {
            uint8_t before = interrupt_flag;
            ppu.advance(s, interrupt_flag);
            if (interrupt_flag != before) {
                ppu_raised_ = static_cast<uint8_t>(interrupt_flag & ~before);
                ppu_raised_at_ = cycles;
            }
        }
        cartridge.tick_clock(s);
        if (oam_dma.source || oam_dma.pending_source || oam_dma.bus_byte) {
            if (dma_paused_ && !pending()) oam_dma.bus_byte.reset();
            else dma_step();
        }
    }

    uint8_t peek(uint16_t address) const {
        switch (address >> 12) {
        case 0x0:
            if (boot_mapped && address < 0x100) return boot_byte(address);
            [[fallthrough]];
        case 0x1: case 0x2: case 0x3: case 0x4: case 0x5: case 0x6: case 0x7:
            if (boot_mapped && cgb() && address >= 0x200 && address < 0x900) return boot_byte(address);
            return cartridge.read_rom(address);
        case 0x8: case 0x9: return ppu.vram[ppu.vbk * 0x2000u + (address & 0x1FFF)];
        case 0xA: case 0xB: return cartridge.read_ram(address);
        case 0xC: case 0xE: return wram[address & 0xFFF];
        case 0xD: return wram[wram_bank * 0x1000u + (address & 0xFFF)];
        default:
            if (address < 0xFE00) return wram[wram_bank * 0x1000u + (address & 0xFFF)];
            if (address < 0xFEA0) return ppu.oam[address - 0xFE00];
            if (address < 0xFF00) return 0x00;
            if (address < 0xFF80) return io_read(address);
            if (address < 0xFFFF) return hram[address - 0xFF80];
            return interrupt_enable;
        }
    }
    void poke(uint16_t address, uint8_t value);
    // Raises a joypad request still on its way (before a state is saved: the delay is not kept).
    void raise_joypad_request() {
        if (!joypad_request_at_) return;
        interrupt_flag |= kIntJoypad;
        joypad_request_at_ = 0;
    }
    void copy_block(uint16_t source, uint16_t dest);
    uint8_t vram_dma_byte(uint16_t address) const;

private:
    // M-cycles from now in which no device reaches an edge (an event, a mode boundary, a
    // counter's falling bit), so that advance may only move their counters.
    uint32_t quiet_cycles(uint32_t s) const;

    uint32_t quiet_ = 0;
    // The M-cycle being run is one of a halted processor.
    bool dma_paused_ = false;
    // The cycle count at which a P1 line fall caused by a P1 write raises its request (0: none):
    // two M-cycles after the write.
    uint64_t joypad_request_at_ = 0;
    // The interrupt requests the picture unit raised in the M-cycle that ended at ppu_raised_at_.
    uint8_t ppu_raised_ = 0;
    uint64_t ppu_raised_at_ = ~0ull;

    uint8_t boot_byte(uint16_t address) const {
        if (!boot_rom || address >= boot_rom->size()) return 0xFF;
        return (*boot_rom)[address];
    }
    // The monochrome console has a video bus and an outer one; the colour console splits work RAM
    // off the cartridge's outer bus.
    bool same_bus_as_dma(uint16_t address) const {
        bool video = address >= 0x8000 && address < 0xA000;
        if (video || oam_dma.bus_vram) return video == oam_dma.bus_vram;
        if (model == Model::Dmg) return true;
        return (address >= 0xC000) == (oam_dma.bus_address >= 0xC000);
    }
    // A work RAM or echo read during OAM DMA on another bus. The monochrome console's echo area
    // then reaches video RAM, its low address byte the transfer's; the colour console's work RAM
    // takes address bit 12 from the transfer on the cartridge's bus.
    uint8_t read_beside_dma(uint16_t address) const {
        uint16_t dma = oam_dma.bus_address;
        if (model == Model::Dmg) {
            if (address >= 0xE000) return ppu.vram[(address & 0x1F00) | (dma & 0xFF)];
        } else if (!oam_dma.bus_vram) {
            return wram[((dma & 0x1000) ? wram_bank * 0x1000u : 0) + (address & 0xFFF)];
        }
        return peek(address);
    }
    bool locked(uint16_t address) const {
        if (address >= 0x8000 && address < 0xA000) return ppu.mode == 3 || ppu.visible_mode == 3;
        if (address >= 0xFE00 && address < 0xFF00) return ppu.oam_read_locked();
        return false;
    }
    void hdma_check() {
        if (!ppu.hblank_started) return;
        ppu.hblank_started = false;
        if (hdma.hblank && hdma.blocks) run_block();
    }
    void run_block();
    void dma_step();
    uint8_t io_read(uint16_t address) const;
    void io_write(uint16_t address, uint8_t value);
};

}  // namespace emu_gb::bus

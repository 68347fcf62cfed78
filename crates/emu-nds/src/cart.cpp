#include "emu_nds/cart.hpp"

namespace emu_nds::cart {

void Cart::write_half(uint32_t offset, uint16_t value, uint16_t mask) {
    auto merge = [&](uint16_t old) { return static_cast<uint16_t>((old & ~mask) | (value & mask)); };
    if (offset == 0x1A0) {
        auxspicnt = merge(auxspicnt);
    } else if (offset == 0x1A2) {
        if (mask & 0xFF) auxspidata = 0xFF;  // no save chip answers
    } else if (offset >= 0x1A8 && offset <= 0x1AE) {
        for (int i = 0; i < 2; ++i)
            if (mask & (0xFF << (8 * i))) command[offset - 0x1A8 + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint16_t Cart::read_half(uint32_t offset) const {
    switch (offset) {
    case 0x1A0: return static_cast<uint16_t>((auxspicnt & ~0x80) | (spi_busy ? 0x80 : 0));
    case 0x1A2: return auxspidata;
    case 0x1A4: return static_cast<uint16_t>(romctrl);
    case 0x1A6: return static_cast<uint16_t>(romctrl >> 16);
    default: return 0;
    }
}

RomEvent Cart::write_romctrl(uint32_t value, uint32_t mask) {
    uint32_t old = romctrl;
    romctrl = (romctrl & ~mask) | (value & mask);
    romctrl &= ~0x00800000u;
    if (!(romctrl & 0x80000000u) || (old & 0x80000000u)) return {};
    uint32_t size_field = (romctrl >> 24) & 7;
    transfer_length = size_field == 0 ? 0 : size_field == 7 ? 4 : (0x100u << size_field);
    delivered = 0;
    transfer_state = 0;
    return {RomEventKind::Schedule, 8 * 8, false};
}

uint32_t Cart::read_data(RomEvent& event) {
    event = {};
    if (transfer_state != 1) return romdata;
    romdata = 0xFFFFFFFF;  // an empty slot answers all ones
    delivered += 4;
    romctrl &= ~0x00800000u;
    transfer_state = 0;
    event = {RomEventKind::Schedule, 4 * 8, false};
    return romdata;
}

RomEvent Cart::step() {
    if (transfer_state == 2) return {};
    if (delivered < transfer_length) {
        transfer_state = 1;
        romctrl |= 0x00800000u;
        return {RomEventKind::WordReady, 0, false};
    }
    transfer_state = 2;
    romctrl &= ~0x80000000u;
    return {RomEventKind::Finished, 0, (auxspicnt & 0x4000) != 0};
}

}  // namespace emu_nds::cart

/*
 * Wraps the optional cartridge in the GBA slot. It reports the cartridge's backup data and
 * generation only when the cartridge has backup memory, and copies the logo out of the ROM header.
 * Saving writes presence as a tag ahead of the cartridge state, and two slots are compared by that
 * saved state.
 */
#include "emu_nds/gba_slot.hpp"

namespace emu_nds::gba_slot {

std::optional<uint64_t> GbaSlot::backup_generation() const {
    if (!cartridge || !cartridge->has_backup()) return std::nullopt;
    return cartridge->generation;
}

void GbaSlot::save_backup(std::vector<uint8_t>& out) const {
    if (!cartridge || !cartridge->has_backup()) return;
    // Appends to out without clearing what is already there.
    out.insert(out.end(), cartridge->backup.data.begin(), cartridge->backup.data.end());
}

std::vector<uint8_t> GbaSlot::logo() const {
    std::vector<uint8_t> out;
    if (!cartridge) return out;
    // Reads 78 halfwords, low byte first, which gives 0x9C logo bytes.
    for (uint32_t a = 0x08000004; a < 0x080000A0; a += 2) {
        uint16_t h = cartridge->rom_16(a);
        out.push_back(static_cast<uint8_t>(h));
        out.push_back(static_cast<uint8_t>(h >> 8));
    }
    // Image bytes 0xB8 and 0xBA (0x98 and 0x9A of the logo) keep only the bits the check compares.
    out[0x98] &= static_cast<uint8_t>(~0x84);
    out[0x9A] &= static_cast<uint8_t>(~0x03);
    return out;
}

void GbaSlot::save(emu_core::payload::Append& out) const {
    out.tag(cartridge.has_value());
    if (cartridge) cartridge->save(out);
}

GbaSlot GbaSlot::load(emu_core::payload::Reader& in) {
    GbaSlot s;
    if (in.tag()) s.cartridge = emu_gba_cart::cartridge::Cartridge::load(in);
    return s;
}

bool GbaSlot::operator==(const GbaSlot& o) const {
    if (present() != o.present()) return false;
    if (!cartridge) return true;
    std::vector<uint8_t> a, b;
    emu_core::payload::Append pa(a), pb(b);
    cartridge->save(pa);
    o.cartridge->save(pb);
    // The saved state is compared byte for byte, and the ROM is compared on top of it.
    return a == b && cartridge->rom == o.cartridge->rom;
}

}  // namespace emu_nds::gba_slot

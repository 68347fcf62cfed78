/*
 * Nine banks are mapped into address views by their control bytes. mapping_for decodes one control
 * byte, and rebuild recomputes, for each page of each view, the set of banks covering it and a
 * direct entry. A direct entry is either a single bank's offset with its index in the low 4 bits,
 * NO_BANK, or SEVERAL_BANKS. Reads take the direct path and otherwise OR every overlapping bank.
 * Writes go to every overlapping bank.
 */
#include "emu_nds/vram.hpp"

#include <algorithm>
#include <cstring>

namespace emu_nds::vram {

// These are the fixed offsets of banks 0 to 8 in the LCDC view.
static constexpr uint32_t LCDC_PLACES[BANKS] = {0x00000, 0x20000, 0x40000, 0x60000, 0x80000,
                                                0x90000, 0x94000, 0x98000, 0xA0000};

// Bit 7 enables the bank, bits 0-2 hold MST and bits 3-4 hold the offset. For banks 5 and 6,
// offset bit 0 adds 0x4000 and bit 1 adds 0x10000, so ofs 3 gives 0x14000. Disabled banks and
// unknown MST values map nowhere.
std::optional<BankMapping> mapping_for(unsigned bank, uint8_t control) {
    if (!(control & 0x80) || bank >= BANKS) return std::nullopt;
    unsigned mst = control & 7;
    unsigned ofs = (control >> 3) & 3;
    uint32_t ofs0 = ofs & 1, ofs1 = (ofs >> 1) & 1;
    uint32_t g = ofs0 * 0x4000 + ofs1 * 0x10000;
    if (mst == 0) return BankMapping{Lcdc, LCDC_PLACES[bank]};
    switch (bank) {
    case 0: case 1: case 2: case 3:
        switch (mst) {
        case 1: return BankMapping{BgA, ofs * 0x20000};
        case 2:
            if (bank < 2) return BankMapping{ObjA, ofs0 * 0x20000};
            return BankMapping{Arm7, ofs0 * 0x20000};
        case 3: return BankMapping{Texture, ofs * 0x20000};
        case 4:
            if (bank == 2) return BankMapping{BgB, 0};
            if (bank == 3) return BankMapping{ObjB, 0};
            return std::nullopt;
        default: return std::nullopt;
        }
    case 4:
        switch (mst) {
        case 1: return BankMapping{BgA, 0};
        case 2: return BankMapping{ObjA, 0};
        case 3: return BankMapping{TexturePalette, 0};
        case 4: return BankMapping{BgExtPaletteA, 0};
        default: return std::nullopt;
        }
    case 5: case 6:
        switch (mst) {
        case 1: return BankMapping{BgA, g};
        case 2: return BankMapping{ObjA, g};
        case 3: return BankMapping{TexturePalette, g};
        case 4: return BankMapping{BgExtPaletteA, ofs0 * 0x4000};
        case 5: return BankMapping{ObjExtPaletteA, 0};
        default: return std::nullopt;
        }
    case 7:
        switch (mst) {
        case 1: return BankMapping{BgB, 0};
        case 2: return BankMapping{BgExtPaletteB, 0};
        default: return std::nullopt;
        }
    default:
        switch (mst) {
        case 1: return BankMapping{BgB, 0x8000};
        case 2: return BankMapping{ObjB, 0};
        case 3: return BankMapping{ObjExtPaletteB, 0};
        default: return std::nullopt;
        }
    }
}

Vram::Vram() {
    for (unsigned i = 0; i < BANKS; ++i) banks[i].assign(BANK_SIZES[i], 0);
    rebuild();
}

// Page ranges round the bank's end up and are cut at the view's size. Offsets inside a bank are
// taken modulo the bank size, so a bank starting at 0x20000 gives a page at 0x24000 the entry
// 0x4000 | bank index.
void Vram::rebuild() {
    for (unsigned v = 0; v < VIEWS; ++v) pages[v].assign(VIEW_SIZES[v] / PAGE, 0);
    for (unsigned i = 0; i < BANKS; ++i) {
        if (!mapping[i] || mapping[i]->view >= VIEWS) continue;
        unsigned v = mapping[i]->view;
        uint32_t o = mapping[i]->offset;
        uint32_t end = std::min(VIEW_SIZES[v], o + BANK_SIZES[i]);
        for (uint32_t p = o / PAGE; p < (end + PAGE - 1) / PAGE && p < pages[v].size(); ++p)
            pages[v][p] |= uint16_t(1u << i);
    }
    for (unsigned v = 0; v < VIEWS; ++v) {
        direct[v].fill(NO_BANK);
        for (uint32_t p = 0; p < pages[v].size(); ++p) {
            const uint16_t set = pages[v][p];
            if (set == 0) continue;
            // Two or more bits set means overlapping banks. That page must be read as the OR of
            // all of them.
            if (set & (set - 1)) {
                direct[v][p] = SEVERAL_BANKS;
                continue;
            }
            const unsigned i = __builtin_ctz(set);
            direct[v][p] = ((p * PAGE - mapping[i]->offset) & (BANK_SIZES[i] - 1)) | i;
        }
    }
}

void Vram::set_control(unsigned bank, uint8_t value) {
    if (bank >= BANKS) return;
    control[bank] = value & 0x9F;
    mapping[bank] = mapping_for(bank, control[bank]);
    rebuild();
}

uint8_t Vram::read_8(unsigned view, uint32_t address) const {
    if (view >= VIEWS) return 0;
    address = wrap(view, address);
    const uint32_t d = direct[view][address / PAGE];
    // A direct entry whose low 4 bits name a real bank is a single bank. NO_BANK and SEVERAL_BANKS
    // fail this test and fall through to the set walk, which yields 0 for an empty page.
    if ((d & 15) < BANKS) return banks[d & 15][(d & ~15u) + address % PAGE];
    uint16_t set = pages[view][address / PAGE];
    uint8_t v = 0;
    while (set) {
        unsigned i = __builtin_ctz(set);
        set &= set - 1;
        v |= banks[i][(address - mapping[i]->offset) & (BANK_SIZES[i] - 1)];
    }
    return v;
}

uint16_t Vram::read_16(unsigned view, uint32_t address) const {
    if (view >= VIEWS) return 0;
    address = wrap(view, address & ~1u);
    const uint32_t d = direct[view][address / PAGE];
    if ((d & 15) < BANKS) {
        uint16_t v;
        std::memcpy(&v, banks[d & 15].data() + (d & ~15u) + address % PAGE, 2);
        return v;
    }
    // A page with more than one bank is assembled from byte reads so that each byte gets the OR of
    // its banks.
    if (d == NO_BANK) return 0;
    return static_cast<uint16_t>(read_8(view, address) | read_8(view, address + 1) << 8);
}

uint32_t Vram::read_32(unsigned view, uint32_t address) const {
    if (view >= VIEWS) return 0;
    // Four aligned bytes lie in one page and, banks being multiples of 16 KiB, in one run of a bank.
    address = wrap(view, address & ~3u);
    const uint32_t d = direct[view][address / PAGE];
    if ((d & 15) < BANKS) {
        uint32_t v;
        std::memcpy(&v, banks[d & 15].data() + (d & ~15u) + address % PAGE, 4);
        return v;
    }
    uint16_t set = pages[view][address / PAGE];
    uint32_t v = 0;
    while (set) {
        unsigned i = __builtin_ctz(set);
        set &= set - 1;
        uint32_t w;
        std::memcpy(&w, banks[i].data() + ((address - mapping[i]->offset) & (BANK_SIZES[i] - 1)), 4);
        v |= w;
    }
    return v;
}

// The view is not checked and the address is not wrapped here, so both must already be in range.
// Every bank covering the page receives the store.
void Vram::write_shared(unsigned view, uint32_t address, uint32_t value, int width) {
    uint16_t set = pages[view][address / PAGE];
    while (set) {
        unsigned i = __builtin_ctz(set);
        set &= set - 1;
        store(banks[i].data() + ((address - mapping[i]->offset) & (BANK_SIZES[i] - 1)), value, width);
    }
}

// Every bank mapped at the start address's page takes all the bytes, each wrapping within its own
// bank.
void Vram::write_page(unsigned view, uint32_t address, std::span<const uint8_t> bytes) {
    if (view >= VIEWS) return;
    address = wrap(view, address);
    uint16_t set = pages[view][address / PAGE];
    while (set) {
        unsigned i = __builtin_ctz(set);
        set &= set - 1;
        uint32_t off = address - mapping[i]->offset;
        for (size_t k = 0; k < bytes.size(); ++k) banks[i][(off + k) & (BANK_SIZES[i] - 1)] = bytes[k];
    }
}

// Empty pages read zeros.
static const std::array<uint8_t, PAGE> ZERO_PAGE{};

// The page pointers are captured from the direct table as it stands at construction. A pointer is
// bank data, the zero page for unmapped pages, or nullptr for shared pages.
ViewReader::ViewReader(const Vram& vram, unsigned view) : vram_(&vram), view_(view) {
    const uint32_t size = view < VIEWS ? VIEW_SIZES[view] : 0;
    if (size == 0 || (size & (size - 1)) != 0) {
        // No view, or the LCDC view, which wraps at no power of two: every read through `Vram`.
        mask_ = 0;
        pages_[0] = nullptr;
        return;
    }
    mask_ = size - 1;
    for (size_t p = 0; p < size / PAGE; ++p) {
        const uint32_t d = vram.direct[view][p];
        if ((d & 15) < BANKS) pages_[p] = vram.banks[d & 15].data() + (d & ~15u);
        else pages_[p] = d == Vram::NO_BANK ? ZERO_PAGE.data() : nullptr;
    }
}

std::array<uint8_t, 512> Vram::read_bytes(uint32_t address) const {
    std::array<uint8_t, 512> out{};
    // The address is aligned down to 512 bytes. A page held by one bank is copied whole; a shared
    // or empty page is read byte by byte so that overlaps OR together.
    address &= 0x7FE00;
    if (address >= VIEW_SIZES[Lcdc]) return out;
    uint16_t set = pages[Lcdc][address / PAGE];
    if (set != 0 && (set & (set - 1)) == 0) {
        unsigned i = __builtin_ctz(set);
        std::memcpy(out.data(), banks[i].data() + ((address - mapping[i]->offset) & (BANK_SIZES[i] - 1)), 512);
        return out;
    }
    for (uint32_t k = 0; k < 512; ++k) out[k] = read_8(Lcdc, address + k);
    return out;
}

}  // namespace emu_nds::vram

#pragma once
// The nine VRAM banks and the twelve views they can be mapped into. Each view is cut into 8 KiB
// pages that record which banks lie under them; reads OR the banks of a page, writes reach all.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emu_nds::vram {

enum View : uint8_t {
    Lcdc = 0,
    BgA = 1,
    ObjA = 2,
    BgB = 3,
    ObjB = 4,
    Arm7 = 5,
    Texture = 6,
    TexturePalette = 7,
    BgExtPaletteA = 8,
    BgExtPaletteB = 9,
    ObjExtPaletteA = 10,
    ObjExtPaletteB = 11,
    None = 12,
};

inline constexpr unsigned BANKS = 9;
inline constexpr unsigned VIEWS = 12;
inline constexpr uint32_t PAGE = 0x2000;
inline constexpr std::array<uint32_t, BANKS> BANK_SIZES = {0x20000, 0x20000, 0x20000, 0x20000, 0x10000,
                                                           0x4000,  0x4000,  0x8000,  0x4000};
inline constexpr std::array<uint32_t, VIEWS> VIEW_SIZES = {0xA4000, 0x80000, 0x40000, 0x20000, 0x20000, 0x40000,
                                                           0x80000, 0x18000, 0x8000,  0x8000,  0x2000,  0x2000};

struct BankMapping {
    View view = Lcdc;
    uint32_t offset = 0;
    bool operator==(const BankMapping&) const = default;
};

// Where a VRAMCNT value maps its bank (none when disabled or not a mapping of that bank).
std::optional<BankMapping> mapping_for(unsigned bank, uint8_t control);

class Vram {
public:
    std::array<std::vector<uint8_t>, BANKS> banks;
    std::array<uint8_t, BANKS> control{};
    std::array<std::optional<BankMapping>, BANKS> mapping{};
    std::array<std::vector<uint16_t>, VIEWS> pages;

    Vram();
    void rebuild();
    // Stores a VRAMCNT value (AND 0x9F) and remaps the bank.
    void set_control(unsigned bank, uint8_t value);

    static uint32_t wrap(unsigned view, uint32_t address) {
        uint32_t size = VIEW_SIZES[view];
        return (size & (size - 1)) == 0 ? (address & (size - 1)) : address % size;
    }
    uint16_t page_set(unsigned view, uint32_t address) const {
        if (view >= VIEWS) return 0;
        return pages[view][wrap(view, address) / PAGE];
    }
    uint8_t read_8(unsigned view, uint32_t address) const;
    uint16_t read_16(unsigned view, uint32_t address) const;
    // Four bytes at (address & ~3), byte n in bits 8n-8n+7: the same as four `read_8`.
    uint32_t read_32(unsigned view, uint32_t address) const;
    void write_page(unsigned view, uint32_t address, std::span<const uint8_t> bytes);
    // The low `width` bytes (1, 2 or 4) of `value` at (address & ~(width - 1)): the same as
    // `write_page` of those bytes.
    void write(unsigned view, uint32_t address, uint32_t value, int width);
    // 512 bytes of the LCDC view at (address & 0x7FE00), without wrapping.
    std::array<uint8_t, 512> read_bytes(uint32_t address) const;
    bool operator==(const Vram&) const = default;
};

}  // namespace emu_nds::vram

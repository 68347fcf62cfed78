#pragma once
// The nine VRAM banks and the twelve views they can be mapped into. Each view is cut into 8 KiB
// pages that record which banks lie under them; reads OR the banks of a page, writes reach all.

#include <array>
#include <cstdint>
#include <cstring>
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
    // Per view and page, worked out from `pages` by `rebuild`: the one bank under the page (its
    // index in bits 0-3, where the page starts in it above), or `NO_BANK` / `SEVERAL_BANKS`.
    static constexpr uint32_t NO_BANK = 14, SEVERAL_BANKS = 15;
    static constexpr size_t MAX_VIEW_PAGES = 0xA4000 / PAGE;
    std::array<std::array<uint32_t, MAX_VIEW_PAGES>, VIEWS> direct{};

    Vram();
    void rebuild();
    // Stores a VRAMCNT value (AND 0x9F) and remaps the bank.
    void set_control(unsigned bank, uint8_t value);

    static uint32_t wrap(unsigned view, uint32_t address) {
        uint32_t size = VIEW_SIZES[view];
        if (address < size) return address;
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
    void write(unsigned view, uint32_t address, uint32_t value, int width) {
        if (view >= VIEWS) return;
        // Aligned, the bytes lie in one page and in one run of each bank under it.
        address = wrap(view, address & ~uint32_t(width - 1));
        const uint32_t d = direct[view][address / PAGE];
        if ((d & 15) < BANKS) store(banks[d & 15].data() + (d & ~15u) + address % PAGE, value, width);
        else if (d == SEVERAL_BANKS) write_shared(view, address, value, width);
    }
    // The memory of the 8 KiB page at `address` (already wrapped to the view) when exactly one
    // bank lies under it, so that stores there may go straight in; null otherwise.
    uint8_t* single_bank_page(unsigned view, uint32_t address) {
        const uint32_t d = direct[view][address / PAGE];
        return (d & 15) < BANKS ? banks[d & 15].data() + (d & ~15u) : nullptr;
    }
    // 512 bytes of the LCDC view at (address & 0x7FE00), without wrapping.
    std::array<uint8_t, 512> read_bytes(uint32_t address) const;
    bool operator==(const Vram&) const = default;

private:
    // Fixed sizes, so that each store is one move.
    static void store(uint8_t* at, uint32_t value, int width) {
        if (width == 4) {
            std::memcpy(at, &value, 4);
        } else if (width == 2) {
            const auto half = static_cast<uint16_t>(value);
            std::memcpy(at, &half, 2);
        } else {
            *at = static_cast<uint8_t>(value);
        }
    }
    // `write` into every bank under a page shared by several (`address` wrapped and aligned).
    void write_shared(unsigned view, uint32_t address, uint32_t value, int width);
};

// One view resolved to bank memory, for the many reads of one drawn line while the mapping cannot
// change: a page with one bank reads it directly, a page without banks reads zeros and a page
// shared by several banks reads through `Vram`. The same values as the `Vram` reads of that view.
class ViewReader {
public:
    ViewReader(const Vram& vram, unsigned view);

    uint8_t read_8(uint32_t address) const {
        const uint32_t at = address & mask_;
        const uint8_t* page = pages_[at / PAGE];
        return page ? page[at % PAGE] : vram_->read_8(view_, address);
    }
    uint16_t read_16(uint32_t address) const { return read<uint16_t>(address); }
    // Four bytes at (address & ~3).
    uint32_t read_32(uint32_t address) const { return read<uint32_t>(address); }

private:
    static constexpr size_t MAX_PAGES = 0x80000 / PAGE;
    template <typename T>
    T read(uint32_t address) const {
        const uint32_t at = address & mask_ & ~uint32_t(sizeof(T) - 1);
        const uint8_t* page = pages_[at / PAGE];
        if (!page) {
            if constexpr (sizeof(T) == 2) return vram_->read_16(view_, address);
            else return vram_->read_32(view_, address);
        }
        T v;
        std::memcpy(&v, page + at % PAGE, sizeof(T));
        return v;
    }
    const Vram* vram_;
    unsigned view_;
    uint32_t mask_;
    std::array<const uint8_t*, MAX_PAGES> pages_;
};

}  // namespace emu_nds::vram

#pragma once
// The game cartridge: ROM, bank controller, RAM, ROM patches and the MBC3 clock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "emu_core/media.hpp"
#include "emu_core/payload.hpp"
#include "emu_core/result.hpp"
#include "emu_core/rom_patch.hpp"

namespace emu_gb::cartridge {

inline constexpr uint32_t kSecondDots = 0x400000;
// The longest catch-up after the game was closed: 512 days and one second.
inline constexpr uint64_t kLongestCatchUp = 44'236'801;

struct Rtc {
    int64_t time = 0;
    uint32_t clock_phase = 0;
    uint32_t time_phase = 0;
    uint16_t days = 0;
    uint8_t seconds = 0;
    uint8_t minutes = 0;
    uint8_t hours = 0;
    std::array<uint8_t, 5> latched{};
    bool halt = false;
    bool carry = false;
    bool latch_armed = false;

    uint8_t dl() const { return static_cast<uint8_t>(days & 0xFF); }
    uint8_t dh() const { return static_cast<uint8_t>(((days >> 8) & 1) | (halt ? 0x40 : 0) | (carry ? 0x80 : 0)); }
    // One second of the clock registers.
    void second();
    // s dot-clocks of running time.
    void advance(uint32_t s) {
        time_phase += s;
        if (time_phase >= kSecondDots) {
            time_phase -= kSecondDots;
            ++time;
        }
        if (!halt) {
            clock_phase += s;
            if (clock_phase >= kSecondDots) {
                clock_phase -= kSecondDots;
                second();
            }
        }
    }
    uint8_t read(uint8_t select) const;
    void write(uint8_t select, uint8_t value);
    void write_latch(uint8_t value);
    bool operator==(const Rtc&) const = default;
};

enum class MbcKind : uint8_t { None = 0, Mbc1 = 1, Mbc2 = 2, Mbc3 = 3, Mbc5 = 4 };

// The bank controller with its registers; which fields count depends on `kind`.
struct Mbc {
    MbcKind kind = MbcKind::None;
    bool ram_enable = false;  // Mbc3: enable (RAM and clock)
    uint8_t bank1 = 1;
    uint8_t bank2 = 0;
    bool mode = false;
    bool multicart = false;
    uint16_t rom_bank = 1;
    uint8_t select = 0;
    uint8_t ram_bank = 0;
    std::optional<Rtc> rtc;
    bool operator==(const Mbc&) const = default;
};

struct Header {
    MbcKind kind;
    bool battery;
    bool clock;
    size_t ram_size;
};

// The controller, battery and RAM of a header, or the refusal.
emu_core::Result<Header, emu_core::LoadError> parse_header(std::span<const uint8_t> rom);

class Cartridge {
public:
    Cartridge() = default;
    static emu_core::Result<Cartridge, emu_core::LoadError> create(std::span<const uint8_t> rom,
                                                                  std::optional<std::span<const uint8_t>> save,
                                                                  int64_t clock);

    uint8_t read_rom(uint16_t address) const {
        uint32_t offset = address < 0x4000 ? rom0_ + address : romx_ + (address & 0x3FFF);
        uint8_t b = (*rom_)[offset];
        if (!patches.empty()) return patched(address, b);
        return b;
    }
    uint8_t read_ram(uint16_t address) const;
    void write_rom(uint16_t address, uint8_t value);
    void write_ram(uint16_t address, uint8_t value);
    // Battery-kept RAM write for cheats: to `bank`, ignoring the controller's RAM bank.
    void poke_bank(uint8_t bank, uint16_t address, uint8_t value);
    void reset_registers();
    void tick_clock(uint32_t s) {
        if (mbc.rtc) mbc.rtc->advance(s);
    }
    bool has_clock() const { return mbc.rtc.has_value(); }
    // The battery save: RAM, then the 48-byte clock record for a clock cartridge.
    void save_backup(std::vector<uint8_t>& out) const;
    void set_patches(std::vector<emu_core::RomPatch> list);

    void save(emu_core::payload::Append& out) const;
    // Reads the stored form; ROM and patches come from `running`.
    static Cartridge load(emu_core::payload::Reader& in);
    void adopt_rom(const Cartridge& running) {
        rom_ = running.rom_;
        patches = running.patches;
        remap();
    }
    const std::vector<uint8_t>& rom() const { return *rom_; }

    Mbc mbc;
    std::vector<emu_core::RomPatch> patches;
    std::vector<uint8_t> ram;
    uint64_t generation = 0;
    bool battery = false;

    // Recomputes the ROM bank offsets after a register change.
    void remap();

private:
    uint8_t patched(uint16_t address, uint8_t b) const;
    // Where a RAM-area access lands: an index into ram, or -1 (disabled / none).
    int64_t ram_index(uint16_t address) const;

    std::shared_ptr<const std::vector<uint8_t>> rom_ = std::make_shared<std::vector<uint8_t>>(0x8000, 0xFF);
    uint32_t rom0_ = 0;
    uint32_t romx_ = 0x4000;
};

}  // namespace emu_gb::cartridge

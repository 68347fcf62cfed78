#pragma once
// The ARM946E-S system control coprocessor: control register, protection unit and the
// address windows of the tightly coupled memories.

#include <array>
#include <cstdint>
#include <vector>

namespace emu_arm::cp15 {

// Page permission bits, one byte per 4 KiB page.
namespace permission {
inline constexpr uint8_t READ = 0x01;
inline constexpr uint8_t WRITE = 0x02;
inline constexpr uint8_t EXECUTE = 0x04;
inline constexpr uint8_t USER_READ = 0x10;
inline constexpr uint8_t USER_WRITE = 0x20;
inline constexpr uint8_t USER_EXECUTE = 0x40;
}  // namespace permission

// An address window: A is inside for writes (and ITCM fetches) when A & mask == write_base,
// for data reads when A & mask == read_base. A base of 1 never matches.
struct TcmWindow {
    uint32_t mask = 0xFFFFFE00;
    uint32_t write_base = 1;
    uint32_t read_base = 1;
    bool operator==(const TcmWindow&) const = default;
};

// The registers and windows as a state keeps them.
struct Saved {
    uint32_t control = 0x00002078;
    std::array<uint32_t, 2> cachable{};
    uint32_t write_buffer = 0;
    std::array<uint32_t, 2> access_permissions{};
    std::array<uint32_t, 8> regions{};
    std::array<uint32_t, 2> cache_lockdown{};
    uint32_t dtcm_region = 0;
    uint32_t itcm_region = 0;
    uint32_t process_id = 0;
    TcmWindow itcm_window;
    TcmWindow dtcm_window;
    bool operator==(const Saved&) const = default;
};

inline constexpr uint32_t PAGES = 0x100000;

class Cp15 {
public:
    uint32_t control = 0x00002078;
    std::array<uint32_t, 2> cachable{};            // data, instruction
    uint32_t write_buffer = 0;
    std::array<uint32_t, 2> access_permissions{};  // data, instruction; 4 bits per region
    std::array<uint32_t, 8> regions{};
    std::array<uint32_t, 2> cache_lockdown{};
    uint32_t dtcm_region = 0;
    uint32_t itcm_region = 0;
    uint32_t process_id = 0;
    std::vector<uint8_t> page_permissions = std::vector<uint8_t>(PAGES, 0);
    TcmWindow itcm_window;
    TcmWindow dtcm_window;

    Cp15() = default;
    explicit Cp15(const Saved& saved);
    Saved saved() const;

    uint32_t read(uint32_t crn, uint32_t crm, uint32_t op2) const;
    void write(uint32_t crn, uint32_t crm, uint32_t op2, uint32_t value);

    // Rebuilds the page table from the regions while protection is on; does nothing while off.
    void map_protection();
    void set_dtcm_region(uint32_t value);
    void set_itcm_region(uint32_t value);
    // Recomputes both windows from `control` and the two region registers.
    void update_windows();

    bool protection_on() const { return control & 1; }
    bool high_vectors() const { return control & (1u << 13); }
    uint8_t page(uint32_t address) const { return page_permissions[address >> 12]; }

    // How many times the page table was rebuilt (for tests of the change detection).
    uint64_t rebuilds = 0;
};

}  // namespace emu_arm::cp15

/*
 * Holds the coprocessor 15 registers and two values derived from them: the TCM windows, recomputed
 * when the control register or a TCM region changes, and a table of permissions for each 4 KiB
 * page, rebuilt by map_protection. Accesses are dispatched by crn, crm and op2; unlisted
 * combinations read 0 and ignore writes. Saved omits the page table, so restoring rebuilds it.
 */
#include "emu_arm/cp15.hpp"

#include <algorithm>

namespace emu_arm::cp15 {

namespace {

// Each table maps a 4-bit permission nibble to flag bits, and map_protection ORs the data and
// execute entries for a region; nibbles 7 to 15 give 0.
constexpr uint8_t DATA_BITS[16] = {0x00, 0x03, 0x13, 0x33, 0x00, 0x01, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t EXECUTE_BITS[16] = {0x00, 0x04, 0x44, 0x44, 0x00, 0x04, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TcmWindow window(uint32_t region, bool enabled, bool load_mode) {
    // For example, size 5 gives 0xFFFFFE00 << 5 = 0xFFFFC000, a 16 KiB window; sizes above 22 give
    // mask 0.
    uint32_t size = (region >> 1) & 0x1F;
    TcmWindow w;
    w.mask = size > 22 ? 0 : 0xFFFFFE00u << size;
    uint32_t base = region & w.mask & 0xFFFFF000u;
    // A disabled window, and reads in load mode, get base 1, which no enabled base can equal
    // because those have the low 12 bits clear.
    w.write_base = enabled ? base : 1;
    w.read_base = enabled && !load_mode ? base : 1;
    return w;
}

// Keeps the low two bits of each nibble: extended 0x31 becomes basic 0x0D, and extended_form turns
// 0x0D back into 0x31, losing the upper two bits of every nibble.
uint32_t basic_form(uint32_t extended) {
    uint32_t v = 0;
    for (uint32_t n = 0; n < 8; ++n) v |= ((extended >> (4 * n)) & 3) << (2 * n);
    return v;
}

uint32_t extended_form(uint32_t basic) {
    uint32_t v = 0;
    for (uint32_t n = 0; n < 8; ++n) v |= ((basic >> (2 * n)) & 3) << (4 * n);
    return v;
}

}  // namespace

Cp15::Cp15(const Saved& s)
    : control(s.control),
      cachable(s.cachable),
      write_buffer(s.write_buffer),
      access_permissions(s.access_permissions),
      regions(s.regions),
      cache_lockdown(s.cache_lockdown),
      dtcm_region(s.dtcm_region),
      itcm_region(s.itcm_region),
      process_id(s.process_id),
      itcm_window(s.itcm_window),
      dtcm_window(s.dtcm_window) {
    map_protection();
}

Saved Cp15::saved() const {
    return Saved{control, cachable, write_buffer, access_permissions, regions, cache_lockdown,
                 dtcm_region, itcm_region, process_id, itcm_window, dtcm_window};
}

uint32_t Cp15::read(uint32_t crn, uint32_t crm, uint32_t op2) const {
    switch (crn) {
        case 0:
            if (crm != 0) return 0;
            if (op2 == 1) return 0x0F0D2112;
            if (op2 == 2) return 0x00140180;
            return 0x41059461;
        case 1: return crm == 0 && op2 == 0 ? control : 0;
        case 2: return crm == 0 && op2 <= 1 ? cachable[op2] : 0;
        case 3: return crm == 0 && op2 == 0 ? write_buffer : 0;
        case 5:
            if (crm != 0) return 0;
            if (op2 <= 1) return basic_form(access_permissions[op2]);
            if (op2 <= 3) return access_permissions[op2 - 2];
            return 0;
        case 6: return crm <= 7 && op2 <= 1 ? regions[crm] : 0;
        case 9:
            if (crm == 0 && op2 <= 1) return cache_lockdown[op2];
            if (crm == 1 && op2 == 0) return dtcm_region;
            if (crm == 1 && op2 == 1) return itcm_region;
            return 0;
        case 13: return crm <= 1 && op2 == 1 ? process_id : 0;
        default: return 0;
    }
}

void Cp15::write(uint32_t crn, uint32_t crm, uint32_t op2, uint32_t value) {
    switch (crn) {
        case 1:
            if (crm == 0 && op2 == 0) {
                uint32_t old = control;
                // Only the bits in 0x000FF085 are kept, and the 0x78 bits are always set.
                control = (value & 0x000FF085u) | 0x78;
                update_windows();
                // Together with the early return in map_protection, this rebuilds the table
                // exactly when bit 0 goes from 0 to 1; while the bit stays set, region and
                // permission writes keep the table current.
                if (!(old & 1)) map_protection();
            }
            break;
        case 2:
            if (crm == 0 && op2 <= 1) cachable[op2] = value & 0xFF;
            break;
        case 3:
            if (crm == 0 && op2 == 0) write_buffer = value & 0xFF;
            break;
        case 5: {
            if (crm != 0 || op2 > 3) break;
            // The basic form written through op2 0 or 1 is widened first, and op2 & 1 sends both
            // forms to the same slot.
            uint32_t stored = op2 <= 1 ? extended_form(value) : value;
            uint32_t& reg = access_permissions[op2 & 1];
            if (stored != reg) {
                reg = stored;
                map_protection();
            }
            break;
        }
        case 6:
            if (crm <= 7 && op2 <= 1) {
                uint32_t masked = value & 0xFFFFF03Fu;
                if (masked != regions[crm]) {
                    regions[crm] = masked;
                    map_protection();
                }
            }
            break;
        case 9:
            if (crm == 0 && op2 <= 1) cache_lockdown[op2] = value;
            else if (crm == 1 && op2 == 0) set_dtcm_region(value);
            else if (crm == 1 && op2 == 1) set_itcm_region(value);
            break;
        case 13:
            if (crm <= 1 && op2 == 1) process_id = value;
            break;
        default: break;
    }
}

void Cp15::update_windows() {
    dtcm_window = window(dtcm_region, control & (1u << 16), control & (1u << 17));
    itcm_window = window(itcm_region, control & (1u << 18), control & (1u << 19));
}

void Cp15::set_dtcm_region(uint32_t value) {
    dtcm_region = value & 0xFFFFF03Eu;
    update_windows();
}

void Cp15::set_itcm_region(uint32_t value) {
    // Only the size bits are kept, so this window's base is always 0.
    itcm_region = value & 0x3Eu;
    update_windows();
}

void Cp15::map_protection() {
    if (!(control & 1)) return;
    ++rebuilds;
    std::fill(page_permissions.begin(), page_permissions.end(), uint8_t{0});
    for (uint32_t n = 0; n < 8; ++n) {
        uint32_t r = regions[n];
        // Regions are applied from 0 to 7, so on overlap a higher-numbered region overwrites a
        // lower one; disabled regions and size fields below 11 leave pages untouched.
        if (!(r & 1)) continue;
        uint32_t size = (r >> 1) & 0x1F;
        if (size < 11) continue;
        // Size field s covers 2^(s-11) pages of 4 KiB (s 11 is one page, s 14 is eight), and the
        // start page is rounded down to a multiple of that count.
        uint32_t pages = 1u << (size - 11);
        uint32_t start = (r >> 12) & ~(pages - 1);
        uint8_t bits = DATA_BITS[(access_permissions[0] >> (4 * n)) & 0xF] |
                       EXECUTE_BITS[(access_permissions[1] >> (4 * n)) & 0xF];
        std::fill(page_permissions.begin() + start, page_permissions.begin() + start + pages, bits);
    }
}

}  // namespace emu_arm::cp15

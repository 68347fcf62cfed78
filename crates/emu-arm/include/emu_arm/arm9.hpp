#pragma once
// The ARMv5TE model of the DS's ARM9: CP15 with its protection unit, the instruction and data
// tightly coupled memories, the wait-for-interrupt flag and the pending data abort.

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "emu_arm/bus.hpp"
#include "emu_arm/cp15.hpp"
#include "emu_arm/model.hpp"

namespace emu_arm::arm9 {

inline constexpr uint32_t ITCM_SIZE = 0x8000;
inline constexpr uint32_t DTCM_SIZE = 0x4000;

// TCM hits and refused accesses cost one ARM9 cycle each, charged through the bus's `idle`.
class Arm946es {
public:
    static constexpr bool ARMV5 = true;

    cp15::Cp15 cp15;
    std::vector<uint8_t> itcm = std::vector<uint8_t>(ITCM_SIZE, 0);
    std::vector<uint8_t> dtcm = std::vector<uint8_t>(DTCM_SIZE, 0);
    bool waiting_for_interrupt = false;  // set by the CP15 wait-for-interrupt operations
    bool abort_pending = false;          // set by a refused data access, cleared by take_abort

    // ---- data accesses ----
    template <Bus B>
    uint32_t read_8(B& bus, uint32_t address, bool unprivileged) {
        return read<1>(bus, address, 0, unprivileged);
    }
    template <Bus B>
    uint32_t read_16(B& bus, uint32_t address, bool unprivileged) {
        return read<2>(bus, address, 0, unprivileged);
    }
    template <Bus B>
    uint32_t read_32(B& bus, uint32_t address, uint8_t kind, bool unprivileged) {
        return read<4>(bus, address, kind, unprivileged);
    }
    template <Bus B>
    void write_8(B& bus, uint32_t address, uint32_t value, uint8_t kind, bool unprivileged) {
        write<1>(bus, address, value, kind, unprivileged);
    }
    template <Bus B>
    void write_16(B& bus, uint32_t address, uint32_t value, uint8_t kind, bool unprivileged) {
        write<2>(bus, address, value, kind, unprivileged);
    }
    template <Bus B>
    void write_32(B& bus, uint32_t address, uint32_t value, uint8_t kind, bool unprivileged) {
        write<4>(bus, address, value, kind, unprivileged);
    }

    // ---- fetches (after can_execute allowed them) ----
    template <Bus B>
    uint32_t fetch_16(B& bus, uint32_t address, uint8_t kind) {
        if ((address & cp15.itcm_window.mask) == cp15.itcm_window.write_base) {
            bus.idle();
            return load<2>(itcm, address);
        }
        return bus.read_16(address, kind);
    }
    template <Bus B>
    uint32_t fetch_32(B& bus, uint32_t address, uint8_t kind) {
        if ((address & cp15.itcm_window.mask) == cp15.itcm_window.write_base) {
            bus.idle();
            return load<4>(itcm, address);
        }
        return bus.read_32(address, kind);
    }

    // The page holding `address` as code fetches see it, when its fetches need no check beyond
    // the page: execution allowed there with this privilege, and the page wholly inside the
    // instruction TCM window (one cycle a fetch) or wholly outside it (the bus's page).
    template <Bus B>
    CodePage code_page(B& bus, uint32_t address, bool unprivileged) {
        if (!can_execute(address, unprivileged)) return {};
        const cp15::TcmWindow& w = cp15.itcm_window;
        if (w.write_base != 1 && (w.mask & 0xFFF) != 0) return {};  // a window finer than a page
        if ((address & w.mask) == w.write_base) return {itcm.data() + (address & (ITCM_SIZE - 1) & ~0xFFFu), 1};
        if constexpr (ServesCodePages<B>) return bus.code_page(address);
        else return {};
    }

    // The page holding `address` as data accesses of one direction see it, when they need no check
    // beyond the page: allowed there with this privilege, and the page wholly inside a TCM window
    // (one cycle an access) or wholly outside both (the bus's page). An abort already pending is
    // the caller's to test.
    template <Bus B>
    DataPage data_page(B& bus, uint32_t address, bool write, bool unprivileged) {
        if (cp15.protection_on()) {
            uint8_t bit = write ? cp15::permission::WRITE : cp15::permission::READ;
            if (unprivileged) bit = static_cast<uint8_t>(bit << 4);
            if (!(cp15.page(address) & bit)) return {};
        }
        for (auto [w, memory] : {std::pair{&cp15.itcm_window, &itcm}, std::pair{&cp15.dtcm_window, &dtcm}}) {
            const uint32_t base = write ? w->write_base : w->read_base;
            if (base == 1) continue;
            if ((w->mask & 0xFFF) != 0) return {};  // a window finer than a page
            if ((address & w->mask) == base)
                return {memory->data() + (address & static_cast<uint32_t>(memory->size() - 1) & ~0xFFFu), 1};
        }
        if constexpr (ServesDataPages<B>) return bus.data_page(address);
        else return {};
    }

    bool take_abort() {
        bool a = abort_pending;
        abort_pending = false;
        return a;
    }
    bool can_execute(uint32_t address, bool unprivileged) const {
        if (!cp15.protection_on()) return true;
        return cp15.page(address) & (unprivileged ? cp15::permission::USER_EXECUTE : cp15::permission::EXECUTE);
    }
    uint32_t vector_base() const { return cp15.high_vectors() ? 0xFFFF0000u : 0; }
    bool load_interworking() const { return !(cp15.control & (1u << 15)); }

    std::optional<uint32_t> coprocessor_read(uint32_t instruction) const;
    bool coprocessor_write(uint32_t instruction, uint32_t value);

    // The TCM bytes as the windows see them: offset = address & (length - 1), aligned to the width.
    template <int N>
    static uint32_t load(const std::vector<uint8_t>& m, uint32_t address) {
        uint32_t off = address & static_cast<uint32_t>(m.size() - 1) & ~static_cast<uint32_t>(N - 1);
        if constexpr (N == 1) return m[off];
        else if constexpr (N == 2) {
            uint16_t v;
            std::memcpy(&v, m.data() + off, 2);
            return v;
        } else {
            uint32_t v;
            std::memcpy(&v, m.data() + off, 4);
            return v;
        }
    }
    template <int N>
    static void store(std::vector<uint8_t>& m, uint32_t address, uint32_t value) {
        uint32_t off = address & static_cast<uint32_t>(m.size() - 1) & ~static_cast<uint32_t>(N - 1);
        if constexpr (N == 1) m[off] = static_cast<uint8_t>(value);
        else if constexpr (N == 2) {
            uint16_t v = static_cast<uint16_t>(value);
            std::memcpy(m.data() + off, &v, 2);
        } else {
            std::memcpy(m.data() + off, &value, 4);
        }
    }

private:
    bool refused(uint32_t address, bool unprivileged, uint8_t privileged_bit) const {
        if (abort_pending) return true;
        if (!cp15.protection_on()) return false;
        uint8_t bit = unprivileged ? static_cast<uint8_t>(privileged_bit << 4) : privileged_bit;
        return !(cp15.page(address) & bit);
    }

    template <int N, Bus B>
    uint32_t read(B& bus, uint32_t address, uint8_t kind, bool unprivileged) {
        if (refused(address, unprivileged, cp15::permission::READ)) [[unlikely]] {
            abort_pending = true;
            bus.idle();
            return 0;
        }
        if ((address & cp15.itcm_window.mask) == cp15.itcm_window.read_base) {
            bus.idle();
            uint32_t v = load<N>(itcm, address);
            note_data(bus, address, N, v, false);
            return v;
        }
        if ((address & cp15.dtcm_window.mask) == cp15.dtcm_window.read_base) {
            bus.idle();
            uint32_t v = load<N>(dtcm, address);
            note_data(bus, address, N, v, false);
            return v;
        }
        if constexpr (N == 1) return bus.read_8(address, kind);
        else if constexpr (N == 2) return bus.read_16(address, kind);
        else return bus.read_32(address, kind);
    }

    template <int N, Bus B>
    void write(B& bus, uint32_t address, uint32_t value, uint8_t kind, bool unprivileged) {
        if (refused(address, unprivileged, cp15::permission::WRITE)) [[unlikely]] {
            abort_pending = true;
            bus.idle();
            return;
        }
        if ((address & cp15.itcm_window.mask) == cp15.itcm_window.write_base) {
            bus.idle();
            store<N>(itcm, address, value);
            note_data(bus, address, N, value, true);
            return;
        }
        if ((address & cp15.dtcm_window.mask) == cp15.dtcm_window.write_base) {
            bus.idle();
            store<N>(dtcm, address, value);
            note_data(bus, address, N, value, true);
            return;
        }
        if constexpr (N == 1) bus.write_8(address, value, kind);
        else if constexpr (N == 2) bus.write_16(address, value, kind);
        else bus.write_32(address, value, kind);
    }
};

static_assert(model::hooks::Hooks<Arm946es>);

}  // namespace emu_arm::arm9

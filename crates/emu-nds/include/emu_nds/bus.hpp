#pragma once
// The buses the two processors run on. Plain memory (main RAM, ARM7 work RAM) is served
// inline; everything else goes through the hardware's mapped accesses. The pages they hand out
// are the hardware's own memory: they outlive the bus objects, and hold while the work RAM
// mapping stays (the machine watches it between slices).

#include <cstdint>
#include <cstring>

#include "emu_arm/arm9.hpp"
#include "emu_arm/bus.hpp"
#include "emu_nds/hardware.hpp"

namespace emu_nds::bus {

namespace detail {
template <int N>
inline uint32_t load(const uint8_t* p) {
    if constexpr (N == 1) return *p;
    else if constexpr (N == 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    } else {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
}
template <int N>
inline void store(uint8_t* p, uint32_t value) {
    if constexpr (N == 1) *p = static_cast<uint8_t>(value);
    else if constexpr (N == 2) {
        uint16_t v = static_cast<uint16_t>(value);
        std::memcpy(p, &v, 2);
    } else {
        std::memcpy(p, &value, 4);
    }
}
}  // namespace detail

class Arm9Bus {
public:
    explicit Arm9Bus(hardware::Hardware& hw) : hw(hw) {}
    hardware::Hardware& hw;

    template <int N>
    uint32_t read(uint32_t address, uint8_t kind) {
        if ((address >> 24) == 0x02 && !(kind & emu_arm::access::BYPASS)) [[likely]] {
            hw.arm9.clock += 2;
            return detail::load<N>(hw.main_ram.data() + (address & 0x3FFFFF & ~uint32_t(N - 1)));
        }
        return hw.arm9_mapped_read(address, N, kind);
    }
    template <int N>
    void write(uint32_t address, uint32_t value, uint8_t kind) {
        if ((address >> 24) == 0x02 && !(kind & emu_arm::access::BYPASS)) [[likely]] {
            hw.arm9.clock += 2;
            ++hw.effects[0];
            detail::store<N>(hw.main_ram.data() + (address & 0x3FFFFF & ~uint32_t(N - 1)), value);
            return;
        }
        if ((address >> 24) == 0x06 && !(kind & emu_arm::access::BYPASS)) {
            hw.arm9_vram_write(address, value, N, kind);
            return;
        }
        hw.arm9_mapped_write(address, value, N, kind);
    }
    uint32_t read_8(uint32_t a, uint8_t k) { return read<1>(a, k); }
    uint32_t read_16(uint32_t a, uint8_t k) { return read<2>(a, k); }
    uint32_t read_32(uint32_t a, uint8_t k) { return read<4>(a, k); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { write<1>(a, v, k); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { write<2>(a, v, k); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { write<4>(a, v, k); }
    void idle() { hw.arm9.clock += 1; }
    void charge(uint32_t cycles) { hw.arm9.clock += cycles; }
    // A CP15 write may begin a wait for interrupt or move a TCM: the slice loop looks again.
    void coprocessor_written() { hw.arm9.fast_step = false; }
    // Main RAM is the one plain memory outside the processor.
    emu_arm::CodePage code_page(uint32_t address) {
        if ((address >> 24) != 0x02) return {};
        return {hw.main_ram.data() + (address & 0x3FF000), 2};
    }
    // Main RAM serves data pages as well: its accesses cost the same at every width and kind.
    emu_arm::DataPage data_page(uint32_t address) {
        if ((address >> 24) != 0x02) return {};
        return {hw.main_ram.data() + (address & 0x3FF000), 2};
    }
    // Stores into the tightly coupled memories and into served data pages.
    void note_data(uint32_t, uint32_t, uint32_t, bool write) {
        if (write) ++hw.effects[0];
    }
};

class Arm7Bus {
public:
    explicit Arm7Bus(hardware::Hardware& hw) : hw(hw) {}
    hardware::Hardware& hw;

    template <int N>
    uint32_t read(uint32_t address, uint8_t kind) {
        if ((address >> 24) == 0x03 && !(kind & emu_arm::access::BYPASS)) [[likely]] {
            hw.arm7.clock += 1;
            uint32_t mask;
            uint8_t* base = hw.arm7_wram_base(address, mask);
            return detail::load<N>(base + (address & mask & ~uint32_t(N - 1)));
        }
        if ((address >> 24) == 0x02 && !(kind & emu_arm::access::BYPASS)) {
            hw.arm7.clock += hardware::Hardware::arm7_main_ram_wait(N, kind);
            return detail::load<N>(hw.main_ram.data() + (address & 0x3FFFFF & ~uint32_t(N - 1)));
        }
        return hw.arm7_mapped_read(address, N, kind);
    }
    template <int N>
    void write(uint32_t address, uint32_t value, uint8_t kind) {
        if ((address >> 24) == 0x03 && !(kind & emu_arm::access::BYPASS)) [[likely]] {
            hw.arm7.clock += 1;
            uint32_t mask;
            uint8_t* base = hw.arm7_wram_base(address, mask);
            ++hw.effects[1];
            detail::store<N>(base + (address & mask & ~uint32_t(N - 1)), value);
            return;
        }
        if ((address >> 24) == 0x02 && !(kind & emu_arm::access::BYPASS)) {
            hw.arm7.clock += hardware::Hardware::arm7_main_ram_wait(N, kind);
            ++hw.effects[1];
            detail::store<N>(hw.main_ram.data() + (address & 0x3FFFFF & ~uint32_t(N - 1)), value);
            return;
        }
        hw.arm7_mapped_write(address, value, N, kind);
    }
    uint32_t read_8(uint32_t a, uint8_t k) { return read<1>(a, k); }
    uint32_t read_16(uint32_t a, uint8_t k) { return read<2>(a, k); }
    uint32_t read_32(uint32_t a, uint8_t k) { return read<4>(a, k); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { write<1>(a, v, k); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { write<2>(a, v, k); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { write<4>(a, v, k); }
    void idle() { hw.arm7.clock += 1; }
    void charge(uint32_t cycles) { hw.arm7.clock += cycles; }
    // The work RAM pages, as the fast path above maps them.
    emu_arm::CodePage code_page(uint32_t address) {
        if ((address >> 24) != 0x03) return {};
        uint32_t mask;
        uint8_t* base = hw.arm7_wram_base(address, mask);
        return {base + (address & mask & ~0xFFFu), 1};
    }
};

// The ARM9 view that also knows the tightly coupled memories, for the native BIOS routines.
// Each byte of a halfword or word comes from the TCM that covers that byte's own address.
class Arm9TcmBus {
public:
    Arm9TcmBus(emu_arm::arm9::Arm946es& model, hardware::Hardware& hw) : model(model), hw(hw) {}
    emu_arm::arm9::Arm946es& model;
    hardware::Hardware& hw;

    // The TCM byte for an address, null when no window covers it.
    uint8_t* tcm_byte(uint32_t address, bool write) {
        const auto& iw = model.cp15.itcm_window;
        const auto& dw = model.cp15.dtcm_window;
        if ((address & iw.mask) == (write ? iw.write_base : iw.read_base))
            return &model.itcm[address & (model.itcm.size() - 1)];
        if ((address & dw.mask) == (write ? dw.write_base : dw.read_base))
            return &model.dtcm[address & (model.dtcm.size() - 1)];
        return nullptr;
    }
    bool in_tcm(uint32_t address, bool write) { return tcm_byte(address, write) != nullptr; }

    template <int N>
    uint32_t read(uint32_t address, uint8_t kind) {
        address &= ~uint32_t(N - 1);
        if (in_tcm(address, false)) {
            hw.arm9.clock += 1;
            uint32_t v = 0;
            for (int i = 0; i < N; ++i) {
                uint8_t* b = tcm_byte(address + i, false);
                v |= uint32_t(b ? *b : 0) << (8 * i);
            }
            return v;
        }
        return Arm9Bus(hw).read<N>(address, kind);
    }
    template <int N>
    void write(uint32_t address, uint32_t value, uint8_t kind) {
        address &= ~uint32_t(N - 1);
        if (tcm_write(address, value, N)) return;
        Arm9Bus(hw).write<N>(address, value, kind);
    }
    // Writes the bytes into whichever TCM covers each; false (nothing charged) when the first
    // byte lies in neither.
    bool tcm_write(uint32_t address, uint32_t value, int length) {
        if (!in_tcm(address, true)) return false;
        for (int i = 0; i < length; ++i)
            if (uint8_t* b = tcm_byte(address + i, true)) *b = static_cast<uint8_t>(value >> (8 * i));
        hw.arm9.clock += 1;
        return true;
    }
    uint32_t read_8(uint32_t a, uint8_t k) { return read<1>(a, k); }
    uint32_t read_16(uint32_t a, uint8_t k) { return read<2>(a, k); }
    uint32_t read_32(uint32_t a, uint8_t k) { return read<4>(a, k); }
    void write_8(uint32_t a, uint32_t v, uint8_t k) { write<1>(a, v, k); }
    void write_16(uint32_t a, uint32_t v, uint8_t k) { write<2>(a, v, k); }
    void write_32(uint32_t a, uint32_t v, uint8_t k) { write<4>(a, v, k); }
    void idle() { hw.arm9.clock += 1; }
};

static_assert(emu_arm::Bus<Arm9Bus>);
static_assert(emu_arm::Bus<Arm7Bus>);
static_assert(emu_arm::ServesCodePages<Arm9Bus> && emu_arm::ServesCodePages<Arm7Bus>);
static_assert(emu_arm::ServesDataPages<Arm9Bus>);
static_assert(emu_arm::Bus<Arm9TcmBus>);

}  // namespace emu_nds::bus

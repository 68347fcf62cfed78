#pragma once
// CPU models: what differs between the processors the interpreter runs.

#include <concepts>
#include <cstdint>
#include <optional>

#include "emu_arm/bus.hpp"

namespace emu_arm::model {

namespace hooks {

// A do-nothing bus, used to state the model's requirements.
struct ProbeBus {
    uint32_t read_8(uint32_t, uint8_t) { return 0; }
    uint32_t read_16(uint32_t, uint8_t) { return 0; }
    uint32_t read_32(uint32_t, uint8_t) { return 0; }
    void write_8(uint32_t, uint32_t, uint8_t) {}
    void write_16(uint32_t, uint32_t, uint8_t) {}
    void write_32(uint32_t, uint32_t, uint8_t) {}
    void idle() {}
};

// What the interpreter asks of its model. Data accesses take the bus, the address, the value
// for stores, the access kind (words and stores) and whether the access is unprivileged.
// Fetches go through `fetch_16` / `fetch_32` after `can_execute` allowed them. An ARMv5 model
// also holds the flag `waiting_for_interrupt`, read and cleared by `step`.
template <class M>
concept Hooks = requires(M& m, const M& cm, ProbeBus& bus, uint32_t address, uint32_t value, uint8_t kind,
                         bool unprivileged) {
    { M::ARMV5 } -> std::convertible_to<bool>;
    { m.read_8(bus, address, unprivileged) } -> std::convertible_to<uint32_t>;
    { m.read_16(bus, address, unprivileged) } -> std::convertible_to<uint32_t>;
    { m.read_32(bus, address, kind, unprivileged) } -> std::convertible_to<uint32_t>;
    m.write_8(bus, address, value, kind, unprivileged);
    m.write_16(bus, address, value, kind, unprivileged);
    m.write_32(bus, address, value, kind, unprivileged);
    { m.fetch_16(bus, address, kind) } -> std::convertible_to<uint32_t>;
    { m.fetch_32(bus, address, kind) } -> std::convertible_to<uint32_t>;
    { m.take_abort() } -> std::convertible_to<bool>;
    { cm.can_execute(address, unprivileged) } -> std::convertible_to<bool>;
    { cm.vector_base() } -> std::convertible_to<uint32_t>;
    { cm.load_interworking() } -> std::convertible_to<bool>;
    { m.coprocessor_read(value) } -> std::same_as<std::optional<uint32_t>>;
    { m.coprocessor_write(value, value) } -> std::same_as<bool>;
};

}  // namespace hooks

// ARMv4T: the DS's ARM7 and the GBA's processor. Holds no state; every access goes straight
// to the bus with its access kind.
struct Arm7tdmi {
    static constexpr bool ARMV5 = false;

    template <Bus B>
    static uint32_t read_8(B& bus, uint32_t address, bool) { return bus.read_8(address, 0); }
    template <Bus B>
    static uint32_t read_16(B& bus, uint32_t address, bool) { return bus.read_16(address, 0); }
    template <Bus B>
    static uint32_t read_32(B& bus, uint32_t address, uint8_t kind, bool) { return bus.read_32(address, kind); }
    template <Bus B>
    static void write_8(B& bus, uint32_t address, uint32_t value, uint8_t kind, bool) { bus.write_8(address, value, kind); }
    template <Bus B>
    static void write_16(B& bus, uint32_t address, uint32_t value, uint8_t kind, bool) { bus.write_16(address, value, kind); }
    template <Bus B>
    static void write_32(B& bus, uint32_t address, uint32_t value, uint8_t kind, bool) { bus.write_32(address, value, kind); }
    template <Bus B>
    static uint32_t fetch_16(B& bus, uint32_t address, uint8_t kind) { return bus.read_16(address, kind); }
    template <Bus B>
    static uint32_t fetch_32(B& bus, uint32_t address, uint8_t kind) { return bus.read_32(address, kind); }

    template <ServesCodePages B>
    static CodePage code_page(B& bus, uint32_t address, bool) { return bus.code_page(address); }

    static constexpr bool take_abort() { return false; }
    static constexpr bool can_execute(uint32_t, bool) { return true; }
    static constexpr bool waiting_for_interrupt = false;
    static constexpr uint32_t vector_base() { return 0; }
    static constexpr bool load_interworking() { return false; }
    static std::optional<uint32_t> coprocessor_read(uint32_t) { return std::nullopt; }
    static bool coprocessor_write(uint32_t, uint32_t) { return false; }

    bool operator==(const Arm7tdmi&) const = default;
};

static_assert(hooks::Hooks<Arm7tdmi>);

}  // namespace emu_arm::model

#include "emu_nds/wifi.hpp"

namespace emu_nds::wifi {

Wifi Wifi::create(std::span<const uint8_t>) { return Wifi{}; }

void Wifi::advance(uint64_t time) {
    if (time > advanced_to) advanced_to = time;
}

std::optional<uint64_t> Wifi::next_timer() const { return std::nullopt; }

uint16_t Wifi::register_value(uint32_t offset, uint64_t) const { return registers[(offset & 0xFFE) >> 1]; }

void Wifi::write_register(uint32_t offset, uint16_t value, uint64_t) { registers[(offset & 0xFFE) >> 1] = value; }

}  // namespace emu_nds::wifi

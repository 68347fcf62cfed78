#include "emu_nds/rtc.hpp"

namespace emu_nds::rtc {

void Rtc::write(uint16_t value, uint16_t mask, uint64_t) { io = static_cast<uint16_t>((io & ~mask) | (value & mask)); }

}  // namespace emu_nds::rtc

// The interrupt pipeline: requests, and the staged sync of IE, IF and IME.

#include "bus.hpp"

namespace emu_gba::bus {

void Bus::request_interrupt(uint32_t bit, uint64_t sync_time) {
    irq.if_written |= static_cast<uint16_t>(bit);
    schedule({EventKind::InterruptSync, 0}, sync_time);
}

void Bus::interrupt_sync(uint64_t t) {
    irq.ie = irq.ie_written;
    irq.if_flags = irq.if_written;
    irq.ime = irq.ime_written;
    bool req = (irq.ie & irq.if_flags) != 0;
    bool line = irq.ime && req;
    if (req != irq.requested) schedule({EventKind::InterruptRequested, req}, t + 1);
    if (line != irq.line_next) schedule({EventKind::InterruptLine, line}, t + 2);
    irq.line_next = line;
}

}  // namespace emu_gba::bus

/*
 * Formats processor status words as short readable text.
 */
#include "emu_arm/describe.hpp"

namespace emu_arm::describe {

const char* mode_name(uint32_t mode) {
    // Only the low 5 bits count, and every value not listed, including 0x10, is named User.
    switch (mode & 0x1F) {
        case 0x11: return "FIQ";
        case 0x12: return "IRQ";
        case 0x13: return "Supervisor";
        case 0x17: return "Abort";
        case 0x1B: return "Undefined";
        case 0x1F: return "System";
        default: return "User";
    }
}

// For example, 0x6000001F gives "-ZC- --- ARM System".
std::string describe_psr(uint32_t psr) {
    std::string s;
    s += (psr >> 31) & 1 ? 'N' : '-';
    s += (psr >> 30) & 1 ? 'Z' : '-';
    s += (psr >> 29) & 1 ? 'C' : '-';
    s += (psr >> 28) & 1 ? 'V' : '-';
    s += ' ';
    s += (psr >> 7) & 1 ? 'I' : '-';
    s += (psr >> 6) & 1 ? 'F' : '-';
    s += (psr >> 5) & 1 ? 'T' : '-';
    s += (psr >> 5) & 1 ? " Thumb " : " ARM ";
    s += mode_name(psr);
    return s;
}

}  // namespace emu_arm::describe

/*
 * Routes coprocessor register transfers to the cp15 member, answering nullopt or false when the
 * coprocessor number in bits 8-11 is not 15.
 */
#include "emu_arm/arm9.hpp"

namespace emu_arm::arm9 {

std::optional<uint32_t> Arm946es::coprocessor_read(uint32_t instruction) const {
    if (((instruction >> 8) & 0xF) != 15) return std::nullopt;
    uint32_t opcode1 = (instruction >> 21) & 7;
    // Any nonzero opcode1 in bits 21-23 is treated as register 15.
    uint32_t crn = opcode1 ? 15 : (instruction >> 16) & 0xF;
    return cp15.read(crn, instruction & 0xF, (instruction >> 5) & 7);
}

bool Arm946es::coprocessor_write(uint32_t instruction, uint32_t value) {
    if (((instruction >> 8) & 0xF) != 15) return false;
    uint32_t opcode1 = (instruction >> 21) & 7;
    uint32_t crn = opcode1 ? 15 : (instruction >> 16) & 0xF;
    uint32_t crm = instruction & 0xF;
    uint32_t op2 = (instruction >> 5) & 7;
    // These two crn 7 encodings set waiting_for_interrupt instead of reaching cp15, and still
    // count as handled.
    if (crn == 7 && ((crm == 0 && op2 == 4) || (crm == 8 && op2 == 2))) {
        waiting_for_interrupt = true;
        return true;
    }
    cp15.write(crn, crm, op2, value);
    return true;
}

}  // namespace emu_arm::arm9

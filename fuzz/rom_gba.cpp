// Loading a ROM and battery save into the Game Boy Advance core.
#include "emu_cores/emu_cores.hpp"
#include "fuzz.hpp"

#define SYSTEM Gba
#include "rom.inc"

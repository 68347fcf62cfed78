// Loading a ROM and battery save into the Game Boy core.
#include "emu_cores/emu_cores.hpp"
#include "fuzz.hpp"

#define SYSTEM Gb
#include "rom.inc"

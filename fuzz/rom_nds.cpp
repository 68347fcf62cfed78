// Loading a ROM and battery save into the DS core.
#include "emu_cores/emu_cores.hpp"
#include "fuzz.hpp"

#define SYSTEM Nds
#include "rom.inc"

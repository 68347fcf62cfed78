// A Game Boy core's state payload loaded into a running game.
#include "emu_cores/emu_cores.hpp"
#include "fuzz.hpp"

#define SYSTEM Gb
#define ROM "testroms/gb/cgb-acid2/cgb-acid2.gbc"
#include "state_payload.inc"

// A Game Boy Advance core's state payload loaded into a running game.
#include "emu_cores/emu_cores.hpp"
#include "fuzz.hpp"

#define SYSTEM Gba
#define ROM "testroms/gba/fuzzarm/FuzzARM.gba"
#include "state_payload.inc"

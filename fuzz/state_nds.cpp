// A DS core's state payload loaded into a running game.
#include "emu_cores/emu_cores.hpp"
#include "fuzz.hpp"

#define SYSTEM Nds
#define ROM "testroms/nds/armwrestler-fixed/armwrestler.nds"
#include "state_payload.inc"

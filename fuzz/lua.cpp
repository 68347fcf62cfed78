// Lua source run in the sandbox for a few frames, with the instruction budget and memory ceiling on.
#include "emu_script/script.hpp"
#include "fake_core.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake::Driver d;
    if (!d.start(std::string_view(reinterpret_cast<const char*>(data), size), "f.lua")) return 0;
    for (int i = 0; i < 3 && !d.failure && !d.script->finished(); ++i) d.frame();
    return 0;
}

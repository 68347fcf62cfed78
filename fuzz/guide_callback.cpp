// A request that reaches the sign-in's loopback callback.
#include "emu_guide/login.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto code = emu_guide::login::read_callback(std::string_view(reinterpret_cast<const char*>(data), size));
    if (code && *code && (*code)->empty()) __builtin_trap();
    return 0;
}

// Cheat files and codes of every device: the first byte picks the system.
#include "emu_cheats/cheats.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static constexpr emu_core::System systems[] = {emu_core::System::Gb, emu_core::System::Gba, emu_core::System::Nds};
    auto system = systems[data[0] % 3];
    (void)emu_cheats::parse(system, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    return 0;
}

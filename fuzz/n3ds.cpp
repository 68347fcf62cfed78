// 3DS titles recognised by their header: cartridge images, executables, CIA packages, 3DSX and
// the compressed forms, as a file of each kind (the first byte picks the kind).
#include <filesystem>

#include "emu_3ds/header.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const std::filesystem::path root = fuzz::scratch("3ds");
    static constexpr const char* kinds[] = {"3ds", "cci", "cxi", "cia", "3dsx", "zcci", "zcxi", "z3dsx"};
    std::filesystem::path file = root / (std::string("game.") + kinds[data[0] % 8]);
    fuzz::write(file, data + 1, size - 1);
    (void)emu_3ds::header::read(file);
    (void)emu_3ds::header::identity(file);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return 0;
}

// RPG Maker game folders: the Game.ini title and a randomizer run's run.json. The input is the
// two files' texts, split at its first NUL byte.
#include <cstring>
#include <filesystem>

#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/run.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = fuzz::scratch("rpg-maker");
    const void* nul = std::memchr(data, 0, size);
    size_t ini = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
    fuzz::write(folder / "Game.ini", data, ini);
    size_t rest = ini < size ? ini + 1 : size;
    fuzz::write(folder / "run.json", data + rest, size - rest);
    (void)emu_mkxp::title(folder);
    (void)emu_mkxp::run::Run::read(folder);
    (void)emu_mkxp::game_folder(folder);
    return 0;
}

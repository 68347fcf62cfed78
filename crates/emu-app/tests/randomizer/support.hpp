#pragma once
// Fixtures of the randomizer tests: synthetic game headers, Essentials game folders and a fake FVX.
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "../common/temp_dir.hpp"

namespace randomizer_test {

namespace fs = std::filesystem;
using kivrel_test::read_file;
using kivrel_test::write_file;

inline const fs::path SOURCE = fs::path(KIVREL_SOURCE_DIR) / "crates/emu-app/tests/randomizer";

// A file of `size` bytes holding `text` at `offset` (and `extra` after the header, for the fake).
inline void rom(const fs::path& p, size_t size, size_t offset, std::string_view text, std::string_view extra = {}) {
    std::string bytes(size, '\0');
    if (offset < size) std::memcpy(bytes.data() + offset, text.data(), std::min(text.size(), size - offset));
    bytes += extra;
    write_file(p, bytes);
}

inline void gba(const fs::path& p, std::string_view code, std::string_view extra = {}) { rom(p, 512, 0xAC, code, extra); }

// An RPG Maker game folder: "Game.ini" with the title and a player app.
inline void rpg_game(const fs::path& folder, std::string_view title) {
    write_file(folder / "Game.ini", std::string("[Game]\nTitle=") + std::string(title) + "\n");
    fs::create_directories(folder / "Game.app");
}

// A Pokémon Essentials game: an RPG Maker game with a "PBS" folder and its save settings.
inline void essentials_game(const fs::path& folder, std::string_view title, std::string_view app = "Essentials Saves") {
    rpg_game(folder, title);
    fs::create_directories(folder / "PBS");
    write_file(folder / "mkxp.json", std::string("{\"dataPathOrg\": \"Org\", \"dataPathApp\": \"") + std::string(app) + "\"}");
}

// An installed fake FVX in `randomizer_dir`; answers its folder.
inline fs::path fake_fvx(const fs::path& randomizer_dir) {
    fs::path folder = randomizer_dir / "upr-fvx-1.6.2";
    write_file(folder / "UPR-FVX.jar", "jar");
    fs::create_directories(folder / "java/bin");
    fs::copy_file(SOURCE / "fake_fvx.py", folder / "java/bin/java", fs::copy_options::overwrite_existing);
    ::chmod((folder / "java/bin/java").c_str(), 0755);
    return folder;
}

}  // namespace randomizer_test

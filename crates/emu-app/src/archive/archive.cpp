// Archive recognition, the two folders and the user's texts of an unpack.
#include "archive/archive.hpp"

#include <set>

#include <fmt/format.h>

#include "emu_cores/emu_cores.hpp"
#include "emu_os/folders.hpp"
#include "game_db/unicode.hpp"
#include "game_path/game_path.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::archive {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

std::string shown(const fs::path& p) { return unicode::lossy(p.native()); }

}  // namespace

bool wanted(const fs::path& inner) {
    auto first = inner.begin();
    if (first != inner.end() && first->native() == "__MACOSX") return false;
    return emu_cores::system_for_path(inner).has_value() || game_path::is_patch(inner);
}

std::optional<fs::path> games_dir() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "Games";
}

emu_core::Result<fs::path, IoError> patches_path() {
    auto tmp = emu_os::temp_dir();
    if (!tmp) return err(std::move(tmp).error());
    return *tmp / "kivrel-patches";
}

emu_core::Result<fs::path, IoError> patches_dir() {
    auto path = patches_path();
    if (!path) return path;
    // TMPDIR may name a folder others can write: ours inside it is checked like the private one.
    return emu_os::private_folder(*path);
}

std::vector<size_t> chosen(const Paths& wanted_paths, bool first_only) {
    std::vector<size_t> out;
    std::set<fs::path> seen;
    bool game = false, patch = false;
    for (size_t i = 0; i < wanted_paths.size(); ++i) {
        if (!seen.insert(wanted_paths[i]).second) continue;
        if (first_only) {
            bool& taken = game_path::is_patch(wanted_paths[i]) ? patch : game;
            if (taken) continue;
            taken = true;
        }
        out.push_back(i);
    }
    return out;
}

emu_core::Result<Paths, IoError> unpack_any(const fs::path& archive, const fs::path& games, const fs::path& patches,
                                            Progress& progress, const Take& take) {
    auto ext = extension(archive);
    if (ext && lower(*ext) == "zip") return unpack_zip(archive, games, patches, progress, take);
    return unpack_held(archive, games, patches, progress, take);
}

emu_core::Result<Paths, std::string> unpack(const fs::path& archive, Progress& progress, const Take& take) {
    auto games = games_dir();
    if (!games) return err(std::string("There is no folder to unpack games into"));
    auto patches = patches_path();
    if (!patches) return err(fmt::format("Cannot unpack {}: {}", shown(archive), patches.error().message()));
    auto placed = unpack_any(archive, *games, *patches, progress, take);
    if (!placed) return err(fmt::format("Cannot unpack {}: {}", shown(archive), placed.error().message()));
    if (placed->empty())
        return err(fmt::format("{} holds no .gb, .gbc, .gba, .nds or .3ds game, or patch for one", shown(archive)));
    return std::move(placed).value();
}

}  // namespace kivrel::archive

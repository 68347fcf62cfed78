// Archive recognition, the two folders and the user's texts of an unpack.
#include "archive/archive.hpp"

#include <fmt/format.h>

#include "emu_cores/emu_cores.hpp"
#include "emu_os/folders.hpp"
#include "game_db/unicode.hpp"
#include "romhack/romhack.hpp"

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

Unpacker Unpacker::tar() { return {"/usr/bin/bsdtar", "tar"}; }

std::optional<std::string> extension(const fs::path& path) {
    std::string last = path.filename().native();
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    auto dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = last.substr(dot + 1);
    if (!unicode::valid_utf8(ext)) return std::nullopt;
    return ext;
}

bool is_archive(const fs::path& path) {
    auto ext = extension(path);
    if (!ext) return false;
    std::string e = lower(*ext);
    return e == "zip" || e == "7z" || e == "rar";
}

bool wanted(const fs::path& inner) {
    auto first = inner.begin();
    if (first != inner.end() && first->native() == "__MACOSX") return false;
    return emu_cores::system_for_path(inner).has_value() || romhack::is_patch(inner);
}

std::optional<fs::path> games_dir() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "Games";
}

emu_core::Result<fs::path, IoError> patches_dir() {
    auto tmp = emu_os::temp_dir();
    if (!tmp) return err(std::move(tmp).error());
    return *tmp / "kivrel-patches";
}

emu_core::Result<Paths, IoError> unpack_any(const fs::path& archive, const fs::path& games, const fs::path& patches,
                                            Progress& progress) {
    auto ext = extension(archive);
    if (ext && lower(*ext) == "zip") return unpack_zip(archive, games, patches, progress);
    return unpack_held(Unpacker::tar(), archive, games, patches, progress);
}

emu_core::Result<Paths, std::string> unpack(const fs::path& archive, Progress& progress) {
    auto games = games_dir();
    if (!games) return err(std::string("There is no folder to unpack games into"));
    auto patches = patches_dir();
    if (!patches) return err(fmt::format("Cannot unpack {}: {}", shown(archive), patches.error().message()));
    auto placed = unpack_any(archive, *games, *patches, progress);
    if (!placed) return err(fmt::format("Cannot unpack {}: {}", shown(archive), placed.error().message()));
    if (placed->empty())
        return err(fmt::format("{} holds no .gb, .gbc, .gba, .nds or .3ds game, or patch for one", shown(archive)));
    return std::move(placed).value();
}

}  // namespace kivrel::archive

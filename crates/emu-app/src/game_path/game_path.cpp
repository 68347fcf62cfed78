/*
 * Answers what a path is. It gives each system's size limit and over-size message, the name's
 * extension, and whether that extension marks an archive or a patch. `classify` runs each name
 * check and disk lookup once and keeps every answer in one record.
 */
#include "game_path/game_path.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "emu_3ds/header.hpp"
#include "emu_cores/emu_cores.hpp"
#include "emu_mkxp/folders.hpp"
#include "game_db/unicode.hpp"

namespace fs = std::filesystem;

namespace kivrel::game_path {

std::optional<Largest> largest_game(emu_core::System system) {
    switch (system) {
        // The limits are shifted powers of two: 8 << 20 is 8 MiB and 4 << 30 is 4 GiB. A system
        // without a limit gets none.
        case emu_core::System::Gb: return Largest{uint64_t{8} << 20, "Game Boy"};
        case emu_core::System::Gba: return Largest{uint64_t{32} << 20, "Game Boy Advance"};
        case emu_core::System::Nds: return Largest{uint64_t{512} << 20, "DS"};
        case emu_core::System::N3ds: return Largest{uint64_t{4} << 30, "3DS"};
        default: return std::nullopt;
    }
}

std::string too_large(std::string_view shown, uint64_t size, const Largest& largest) {
    // The file's size rounds up to whole MB, so 33554433 bytes (32 MiB plus one) shows as 33. The
    // limit is shown rounded down.
    return fmt::format("{} is {} MB, too large for a {} game: the largest cartridge holds {} MB", shown,
                       (size >> 20) + ((size & ((1 << 20) - 1)) ? 1 : 0), largest.system, largest.bytes >> 20);
}

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

std::optional<std::string> extension(const fs::path& path) {
    std::string last = path.filename().native();
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    auto dot = last.rfind('.');
    // A leading dot alone, as in ".profile", gives no extension; "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = last.substr(dot + 1);
    if (!unicode::valid_utf8(ext)) return std::nullopt;
    return ext;
}

bool is_archive(const fs::path& path) {
    auto ext = extension(path);
    if (!ext) return false;
    return std::find(ARCHIVE_EXTENSIONS.begin(), ARCHIVE_EXTENSIONS.end(), lower(*ext)) != ARCHIVE_EXTENSIONS.end();
}

bool is_patch(const fs::path& path) {
    auto ext = extension(path);
    if (!ext) return false;
    return std::find(PATCH_EXTENSIONS.begin(), PATCH_EXTENSIONS.end(), lower(*ext)) != PATCH_EXTENSIONS.end();
}

Classified classify(const fs::path& path) {
    Classified c;
    c.path = path;
    c.archive = is_archive(path);
    c.patch = is_patch(path);
    c.rpg_maker = emu_mkxp::game_folder(path);
    c.system = emu_cores::system_for_path(path);
    std::error_code ec;
    c.regular_file = fs::is_regular_file(path, ec);
    c.n3ds = emu_3ds::is_game(path);
    // Game.ini is looked for only when the path is not a regular file, so a file never counts as a
    // folder game.
    if (!c.regular_file) c.game_ini = fs::is_regular_file(path / "Game.ini", ec);
    return c;
}

}  // namespace kivrel::game_path

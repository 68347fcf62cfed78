/*
 * Turns a path chosen by the player into a library record. read_game tries an RPG Maker game
 * folder first, then a 3DS file, then a ROM read whole and judged by its lowercased extension,
 * taking a title, a serial and a CRC-32 from fixed header offsets. A DS banner found inside the
 * ROM gives a better title and an icon written to the cache. The short form of read_game fills in
 * the patched-games folder from the data folder, and cached_pictures looks up what the cache
 * already holds for a CRC-32. Failures come back as messages naming the path.
 */
#include "library/files.hpp"

#include <cerrno>
#include <cstring>
#include <emu_3ds/header.hpp>
#include <emu_mkxp/folders.hpp>
#include <emu_os/file.hpp>
#include <emu_os/folders.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "library/pictures.hpp"
#include "game_db/unicode.hpp"
#include "rom_info/rom_info.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::library {

namespace {

// Paths go through a lossy conversion, so a path that is not valid text still makes a readable
// message.
std::string display(const fs::path& p) { return unicode::lossy(p.native()); }

// Starting from zlib's initial value makes the result the plain CRC-32 of the bytes; an empty span
// gives 0.
uint32_t crc_of(std::span<const uint8_t> bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most 4 GiB per call; the game cap keeps files far below that.
    crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
    return static_cast<uint32_t>(crc);
}

// Reads a ROM file whole, refusing one above the game cap before reading it.
emu_core::Result<std::vector<uint8_t>, std::string> read_rom(const fs::path& path) {
    auto opened = emu_os::file::File::open_regular(path);
    if (!opened) return err(fmt::format("Cannot read {}: {}", display(path), opened.error().message()));
    // The read is capped at kGameCap, and an EFBIG error from it is reported as a file too big to
    // be a game rather than as a read failure.
    auto bytes = opened->read_to_end(kGameCap);
    if (!bytes && bytes.error().code == EFBIG) return err(fmt::format("{} is too big to be a game", display(path)));
    if (!bytes) return err(fmt::format("Cannot read {}: {}", display(path), bytes.error().message()));
    return std::move(bytes).value();
}

// Example: "Game.GBA" gives "gba", while "rom" and ".gb" give "" because a leading dot starts the
// name rather than an extension. Only ASCII letters are lowered.
std::string lower_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return ext;
}

// The first line of the banner's English title.
std::optional<std::string> banner_title(std::span<const uint8_t> banner) {
    std::string text;
    // Reads up to 128 little-endian 16-bit units from offset 0x340 and stops at a zero unit. A
    // high surrogate followed by a low one joins into one code point, and any surrogate left on
    // its own becomes U+FFFD.
    for (size_t i = 0; i < 128; ++i) {
        char32_t u = static_cast<char32_t>(banner[0x340 + 2 * i] | banner[0x341 + 2 * i] << 8);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < 128) {
            char32_t lo = static_cast<char32_t>(banner[0x342 + 2 * i] | banner[0x343 + 2 * i] << 8);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                unicode::append(text, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        unicode::append(text, u);
    }
    // Only the text before the first newline is kept, without a trailing carriage return, and then
    // it is trimmed; a blank line gives no title.
    std::string_view line = text;
    if (auto nl = line.find('\n'); nl != std::string_view::npos) {
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    line = unicode::trim(line);
    if (line.empty()) return std::nullopt;
    return std::string(line);
}

// A plain prefix test on the two path keys, so the folder itself also counts as inside.
bool inside(const fs::path& path, const fs::path& folder) {
    std::string p = path_key(path), f = path_key(folder);
    return p.size() >= f.size() && p.compare(0, f.size(), f) == 0;
}

}  // namespace

emu_core::Result<Game, std::string> read_game(const fs::path& path, const std::optional<fs::path>& cache,
                                              const std::optional<fs::path>& hacks) {
    // A path inside an RPG Maker game folder is read as that folder's game. Its CRC-32 comes from
    // the bytes of the folder's path, not from any file, and the record is marked looked up, so
    // replace in library.cpp keeps its title.
    if (auto folder = emu_mkxp::game_folder(path)) {
        Game g;
        g.path = *folder;
        g.platform = Platform::RpgMaker;
        if (auto t = emu_mkxp::title(*folder)) g.title = *t;
        else g.title = unicode::lossy(final_name(*folder));
        const std::string& bytes = folder->native();
        g.crc32 = crc_of({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
        g.looked_up = true;
        // The player app's icon is saved under the CRC-32 only when there is a cache, an icon
        // saver and a player app.
        if (cache)
            if (auto saver = app_icon_saver())
                if (auto app = emu_mkxp::player_app(*folder)) saver(*app, icon_path(*cache, g.crc32));
        return g;
    }

    RomInfo info;
    if (emu_3ds::is_game(path)) {
        // For a 3DS game the CRC-32 is the header identity. A header that cannot be read still
        // gives a game, only without a serial or banner title.
        auto id = emu_3ds::header::identity(path);
        if (!id) return err(fmt::format("Cannot read {}: {}", display(path), id.error().message()));
        info.crc32 = *id;
        if (auto h = emu_3ds::header::read(path)) {
            info.serial = h->product_code;
            info.banner_title = h->title;
        }
        info.platform = Platform::N3ds;
        return Game::create(path, info);
    }

    auto read = read_rom(path);
    if (!read) return err(std::move(read).error());
    const std::vector<uint8_t>& rom = *read;
    std::string name = final_name(path);
    std::string ext = lower_extension(name);
    if (ext == "gb" || ext == "gbc" || ext == "cgb") {
        // When bit 0x80 of byte 0x143 is set, the game is taken as a colour game and its header
        // title ends one byte earlier, at 0x143 instead of 0x144.
        bool colour = rom.size() > 0x143 && (rom[0x143] & 0x80);
        info.platform = colour ? Platform::Gbc : Platform::Gb;
        info.header_title = rom_info::ascii(rom, 0x134, colour ? 0x143 : 0x144);
    } else if (ext == "gba" || ext == "agb") {
        info.platform = Platform::Gba;
        info.header_title = rom_info::ascii(rom, 0xA0, 0xAC);
        info.serial = rom_info::ascii(rom, 0xAC, 0xB0);
    } else if (ext == "nds" || ext == "srl") {
        info.platform = Platform::Nds;
        info.header_title = rom_info::ascii(rom, 0x00, 0x0C);
        info.serial = rom_info::ascii(rom, 0x0C, 0x10);
    } else {
        return err(fmt::format("{} is not a .gb, .gbc, .gba, .nds or .3ds game", display(path)));
    }
    // A serial of any length other than four characters is dropped.
    if (info.serial && info.serial->size() != 4) info.serial.reset();
    info.crc32 = crc_of(rom);

    if (info.platform == Platform::Nds && rom.size() >= 0x6C) {
        // The banner offset is a little-endian 32-bit value at 0x68, held in 64 bits so adding the
        // banner size cannot wrap. A zero offset, or a banner running past the end of the ROM,
        // leaves no banner title and no icon. The result of saving the icon is ignored.
        uint64_t offset = uint32_t(rom[0x68]) | uint32_t(rom[0x69]) << 8 | uint32_t(rom[0x6A]) << 16 |
                          uint32_t(rom[0x6B]) << 24;
        if (offset != 0 && offset + rom_info::kBannerSize <= rom.size()) {
            std::span<const uint8_t> banner(rom.data() + offset, rom_info::kBannerSize);
            info.banner_title = banner_title(banner);
            if (cache) (void)save_icon(*cache, info.crc32, rom_info::icon_in_banner(banner));
        }
    }

    Game g = Game::create(path, info);
    std::error_code ec;
    // Games inside the patched-games folder, when that folder exists, take their file name without
    // its extension as title, with underscores kept. They are also marked looked up, which replace
    // honours by keeping that title while the CRC-32 stays the same.
    if (hacks && fs::is_directory(*hacks, ec) && inside(path, *hacks)) {
        g.title = unicode::lossy(stem_of(name));
        g.looked_up = true;
    }
    return g;
}

emu_core::Result<Game, std::string> read_game(const fs::path& path, const std::optional<fs::path>& cache) {
    std::optional<fs::path> hacks;
    // The patched-games folder is set only when the data folder is known; without it, no file is
    // treated as patched.
    if (auto data = emu_os::data_dir()) hacks = *data / "kivrel" / "Hacks";
    return read_game(path, cache, hacks);
}

CachedPictures cached_pictures(const std::optional<fs::path>& cache, uint32_t crc32) {
    CachedPictures pictures;
    if (!cache) return pictures;
    fs::path art = art_path(*cache, crc32);
    // Box art counts only when it is a PNG, while the icon only has to exist, as checked with
    // stat.
    if (is_png(art)) pictures.boxart = art;
    fs::path icon = icon_path(*cache, crc32);
    struct stat st;
    if (::stat(icon.c_str(), &st) == 0) pictures.icon = icon;
    return pictures;
}

}  // namespace kivrel::library

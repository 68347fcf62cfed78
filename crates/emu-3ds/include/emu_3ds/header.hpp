#pragma once
// What a 3DS title file says about itself, read without running it, and the file's identity.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_3ds/io.hpp"

namespace emu_3ds {

// True when the last component's extension (after a dot that is not its first character) is one of
// 3ds, cci, cxi, cia, 3dsx, zcci, zcxi, z3dsx, ASCII case ignored. Looks at the name only.
bool is_game(const std::filesystem::path& path);

}  // namespace emu_3ds

namespace emu_3ds::header {

enum class Kind : uint8_t { CartridgeImage, Executable, Cia, Homebrew, Compressed };

struct Header {
    std::optional<uint64_t> title_id;
    std::optional<uint64_t> extdata_id;
    std::optional<std::string> title;         // short title from the icon data, English first
    std::optional<std::string> product_code;  // printable ASCII from the executable's header
    bool encrypted = false;
    Kind kind = Kind::Executable;

    bool operator==(const Header&) const = default;
};

// Reads a 3DS title's header (cartridge image, executable, CIA package, 3DSX, or a compressed form by name).
IoResult<Header> read(const std::filesystem::path& path);

// Up to `most` bytes at `offset`; fewer when the file ends first.
IoResult<std::vector<uint8_t>> read_at(const File& file, uint64_t offset, size_t most);

// The header of the NCCH whose first bytes are `first`, found at `ncch_offset` in the file.
IoResult<Header> executable(const File& file, std::span<const uint8_t> first, uint64_t ncch_offset, Kind kind);

// The short title of the icon data (SMDH) at `offset`.
IoResult<std::optional<std::string>> icon_title(const File& file, uint64_t offset, uint64_t size);

// One title text of 64 UTF-16 units: up to the first 0, words joined by single spaces; empty gives none.
std::optional<std::string> utf16_text(std::span<const uint16_t, 64> units);

// CRC-32 of the whole file, or for files over 64 MiB of the first MiB followed by the size (8 bytes, LE).
IoResult<uint32_t> identity(const std::filesystem::path& path);

}  // namespace emu_3ds::header

#pragma once
// CIA packages: where the title's executable lies in the package.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "emu_3ds/io.hpp"

namespace emu_3ds::cia {

struct Layout {
    std::optional<uint64_t> title_id;
    uint64_t offset = 0;  // the executable's offset in the file
    uint64_t size = 0;    // and its size in bytes
    bool encrypted = false;
};

struct CiaError {
    enum class Kind : uint8_t { Encrypted, Invalid, Io };
    Kind kind = Kind::Invalid;
    std::filesystem::path path;
    std::string why;     // Invalid: the fixed reason
    std::string action;  // Io: "read" or "write"
    IoError source;      // Io

    // "{} is encrypted: ...", "{} is not a 3DS title the app can open: {}" or "cannot {} {}".
    std::string message() const;
    // Io gives its source; the others an invalid-data error with the message.
    IoError to_io() const;
};

bool is_cia(const std::filesystem::path& path);

emu_core::Result<Layout, CiaError> layout(const File& package, const std::filesystem::path& path);

// Writes the package's executable into `folder` as "<stem>.cxi" (or "<stem> (n).cxi" when that name
// holds another file), or finds it there already; the written file's path.
emu_core::Result<std::filesystem::path, CiaError> extract(const std::filesystem::path& path,
                                                          const std::filesystem::path& folder);
// Copies `size` bytes from `offset` of the package into `target`, atomically.
IoResult<void> write_out(const File& package, uint64_t offset, uint64_t size, const std::filesystem::path& target);

}  // namespace emu_3ds::cia

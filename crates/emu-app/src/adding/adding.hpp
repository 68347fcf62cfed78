#pragma once
// The add-games worker: one dropped or chosen path turned into library games (archives unpacked,
// patches made into patched games) or messages for the player.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "archive/archive.hpp"
#include "library/library.hpp"

namespace kivrel::adding {

// A game ready for Library::add_all, or a message.
using Added = std::variant<library::Game, std::string>;

// What one call adds; it only looks at the library's checksums during the call, without copying them.
struct Request {
    std::filesystem::path path;                                               // absolute
    std::span<const std::pair<uint32_t, std::filesystem::path>> checksums;  // the library's (CRC-32, path)
    std::optional<std::filesystem::path> cache;                               // box art and icons
};

// Results in order: the non-patch files as found, then the patches.
std::vector<Added> add_games(const Request& request, archive::Progress& progress);

// The library's checksum list.
std::vector<std::pair<uint32_t, std::filesystem::path>> checksums(const library::Library& library);

}  // namespace kivrel::adding

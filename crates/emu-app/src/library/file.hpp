#pragma once
// library.toml: reading, writing, and the merge with games another running copy added.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "library/library.hpp"

namespace kivrel::library {

struct LibraryError {
    enum class Kind : uint8_t { Io, Syntax, UnknownPlatform, Unwritable, BadChecksum };
    Kind kind = Kind::Io;
    std::string text;

    // "cannot read the library: {}", "invalid library file: {}", "unknown platform \"{}\" in the library",
    // "cannot write the library: {}", "bad checksum \"{}\" in the library".
    std::string message() const;
};

inline constexpr const char* kFileHeader = "# Saved by kivrel whenever the library changes.";

// "library.toml" in the folder "kivrel" of the configuration folder, when there is one.
std::optional<std::filesystem::path> library_path();

// Reads the library file; a missing file is an empty library.
emu_core::Result<Library, LibraryError> load(const std::filesystem::path& file);
// The file's text for the games whose paths are valid UTF-8 (header comment, blank line, document).
emu_core::Result<std::string, LibraryError> to_text(const Library& library);

// Which version of a file is on the disk: its inode, size and modification time. A file replaced
// (as every copy of the program writes the library) or rewritten has another.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

// What the library window keeps for saving: the file (absent when the library must not be written),
// the paths the file held when this copy last read or wrote it, the paths already warned about, and
// the file's version then (while it is still on the disk no other copy has written since, and the
// file is not read again before writing).
struct SaveState {
    std::optional<std::filesystem::path> file;
    PathSet saved;
    PathSet warned;
    std::optional<FileStamp> stamp = std::nullopt;
};

struct SaveReport {
    std::vector<std::string> toasts;  // notices for the player, in order
    size_t taken_over = 0;            // games another copy added, now in memory
    bool written = false;
};

// Merges the games another copy added since, then writes the library whole (atomically).
SaveReport save(Library& library, SaveState& state);

}  // namespace kivrel::library

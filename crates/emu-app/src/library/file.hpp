#pragma once
// library.toml: reading, writing, and the merge with games another running copy added.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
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
emu_core::Result<std::string, LibraryError> to_text(const std::vector<Game>& games);
// The same for the games of several lists, one after the other.
emu_core::Result<std::string, LibraryError> to_text(std::initializer_list<std::span<const Game>> lists);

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

// The library read from the file, with the file's version when it stayed the same while it was read.
struct Loaded {
    Library library;
    std::optional<FileStamp> stamp;
};
emu_core::Result<Loaded, LibraryError> load_stamped(const std::filesystem::path& file);

// Reads the library file a piece at a time, from the disk as it goes: `piece` gets the games in file
// order, about `bytes` of the file's text at a time, the first piece a smaller one, and answers false
// to stop the reading. Ends with the file's version as load_stamped gives it, or the error load
// gives; pieces handed over before an error are not taken back.
emu_core::Result<std::optional<FileStamp>, LibraryError> load_in_pieces(
    const std::filesystem::path& file, size_t bytes, const std::function<bool(std::vector<Game>)>& piece);

// What the owner of the writes keeps: the file (absent when the library must not be written), the
// paths the file held when this copy last read or wrote it, the paths already warned about, and the
// file's version then (while it is still on the disk no other copy has written since, and the file
// is not read again before writing).
struct SaveState {
    std::optional<std::filesystem::path> file;
    PathSet saved;
    PathSet warned;
    std::optional<FileStamp> stamp = std::nullopt;
};

struct SaveReport {
    std::vector<std::string> toasts;  // notices for the player, in order
    bool written = false;
};

}  // namespace kivrel::library

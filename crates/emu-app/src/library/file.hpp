#pragma once
// library.toml: reading, writing, and the merge with games another running copy added.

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

// What the library window keeps for saving: the file (absent when the library must not be written),
// the paths the file held when this copy last read or wrote it, and the paths already warned about.
struct SaveState {
    std::optional<std::filesystem::path> file;
    PathSet saved;
    PathSet warned;
};

struct SaveReport {
    std::vector<std::string> toasts;  // notices for the player, in order
    size_t taken_over = 0;            // games another copy added, now in memory
    bool written = false;
};

// Merges the games another copy added since, then writes the library whole (atomically).
SaveReport save(Library& library, SaveState& state);

}  // namespace kivrel::library

#pragma once
// Games and patches taken out of archives (ZIP by our own reader, 7z, RAR, tar and others through
// libarchive, both in-process) and placed into the games folder and the patches folder.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "game_path/game_path.hpp"
#include "emu_os/error.hpp"

namespace kivrel::archive {

using emu_os::IoError;
using Paths = std::vector<std::filesystem::path>;

// Error kinds that decide behaviour are errno values: ENOENT, EXDEV, EINTR, EFBIG; the readers'
// messages about the archive have the kind kOther.
inline constexpr int kOther = 0;
IoError other(std::string text);

// Bytes unpacked so far and bytes expected (0 when unknown); relaxed atomics shared with the UI.
struct Progress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
};

// Whether the name's extension is zip, 7z or rar; the text after the last dot of a name.
using game_path::extension;
using game_path::is_archive;
// Whether an entry's path inside an archive, made plain (`Name::path`), is a game or patch worth
// taking (not under "__MACOSX").
bool wanted(std::string_view inner);

// "Games" in the folder "kivrel" of the data folder.
std::optional<std::filesystem::path> games_dir();
// "kivrel-patches" in the system's temporary folder, made (private to this user) if missing.
emu_core::Result<std::filesystem::path, IoError> patches_dir();
// Its path alone: the folder is made when the first patch is kept there.
emu_core::Result<std::filesystem::path, IoError> patches_path();

// What an unpack takes, and what it tells of what it wrote. Every game and patch it takes is
// checked against its cap before anything is written.
struct Take {
    bool first_only = false;  // the first game and the first patch alone: what an opening opens
    // Gets each file this unpack wrote (not those it found already there) as it writes it, also
    // when a later entry then fails, so that the caller can take back what it no longer needs.
    Paths* wrote = nullptr;
};

// Unpacks into the games folder and the patches folder; the error is a message for the player.
emu_core::Result<Paths, std::string> unpack(const std::filesystem::path& archive, Progress& progress,
                                            const Take& take = {});
// Unpacks a ZIP with our reader, anything else with libarchive.
emu_core::Result<Paths, IoError> unpack_any(const std::filesystem::path& archive, const std::filesystem::path& games,
                                            const std::filesystem::path& patches, Progress& progress,
                                            const Take& take = {});
emu_core::Result<Paths, IoError> unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& games,
                                            const std::filesystem::path& patches, Progress& progress,
                                            const Take& take = {});
// Reads the headers whole first (the limits below, the entries taken, each held to its cap), then
// writes only the taken entries' data, checked by the archive's own checks, and stops after the
// last; any damage the reader finds refuses the whole archive and places nothing.
emu_core::Result<Paths, IoError> unpack_held(const std::filesystem::path& archive, const std::filesystem::path& games,
                                             const std::filesystem::path& patches, Progress& progress,
                                             const Take& take = {});

// The wanted entries an unpack takes, by their plain paths inside the archive in the order it
// handles them: the first entry of each path (a later entry of a path already taken is passed
// over), or with `first_only` the first game and the first patch.
std::vector<size_t> chosen(std::span<const std::string_view> wanted_paths, bool first_only);
// Whether an entry of the size may be taken: "{entry} is too big to be a game" for a patch over
// kCap, the system's "too large" sentence for a game over its system's largest (kind EFBIG).
emu_core::Result<void, IoError> within_cap(std::string_view inner, uint64_t size);


// ---- placing ----

inline constexpr uint64_t kCap = 512ull << 20;      // patches, and files of no known system
inline constexpr uint64_t kCap3ds = 4ull << 30;     // 3DS games
// The largest game or patch read whole into memory.
inline constexpr uint64_t kReadCap = 512ull << 20;
// The whole file, refused with `message` (kind other) above kReadCap; anything but a regular file
// is refused before it is read.
emu_core::Result<std::vector<uint8_t>, IoError> read_capped(const std::filesystem::path& path,
                                                            const std::string& message);
// The cap of a game by its file name: its system's largest game (game_path::largest_game).
uint64_t cap_of(const std::filesystem::path& name);

emu_core::Result<uint32_t, IoError> file_crc32(const std::filesystem::path& path);
// "{} is too big to be a game", kind EFBIG.
IoError too_big(const std::string& name);
// Copies at most cap bytes from `source` (taken over and closed) through "<destination>.partial".
emu_core::Result<void, IoError> write_capped(const std::filesystem::path& destination, int source,
                                             const std::string& name, uint64_t cap);
// Flushes and renames the source; across volumes a capped copy that leaves the source.
emu_core::Result<void, IoError> move_capped(const std::filesystem::path& source, const std::filesystem::path& destination,
                                            const std::string& name);
// Stores a patch in the patches folder (made private to this user first, if missing) under a name
// no other patch of that name holds: a patch of the same name and other bytes gets
// "{stem} ({n}).{ext}"; identical bytes reuse the file.
emu_core::Result<std::filesystem::path, IoError> keep_patch(std::span<const uint8_t> bytes,
                                                            const std::filesystem::path& folder,
                                                            const std::string& name, bool* wrote = nullptr);
// Free-name search then a capped copy from `source` (taken over and closed).
emu_core::Result<std::filesystem::path, IoError> store_with(const std::filesystem::path& folder,
                                                            const std::string& name, uint32_t crc, int source);

// The n-th candidate name for a file name: the name itself, then "{stem} ({n}).{ext}".
std::string candidate(const std::string& name, uint64_t n);
// The free-name search: a candidate holding the same CRC-32 is the answer; the first missing
// candidate is placed with `place` (after the folder is created).
// `placed` tells whether the game was placed (not found already there).
using Place = std::function<emu_core::Result<void, IoError>(const std::filesystem::path&)>;
emu_core::Result<std::filesystem::path, IoError> place_free(const std::filesystem::path& folder, const std::string& name,
                                                            uint32_t crc, const Place& place, bool* placed = nullptr);

// An entry's name made plain, once: its components without "." and empty ones, each ".." taking
// away the component before it ("./a.gb" and "d//a.gb" are "a.gb" and "d/a.gb").
struct Name {
    std::string path;           // the components left, joined by '/'
    uint32_t parts = 0;         // how many
    bool rooted = false;        // the name begins with '/'
    bool climbs = false;        // a ".." found no component before it to take away
    bool ends_in_file = false;  // the name's last component is a file name, not "", "." or ".."

    // Whether it is a path inside the archive: not absolute, not climbing out of the archive's
    // root, and ending in a file name.
    bool inside() const { return !rooted && !climbs && parts > 0 && ends_in_file; }
    // The folders it lies in, and the folder itself for a folder entry (a root and ".." that climb
    // do not count).
    uint32_t depth(bool folder) const { return folder || parts == 0 ? parts : parts - 1; }
};
Name plain(std::string_view name);
// The last component of a plain path inside an archive: the name the entry is placed under.
inline std::string_view file_of(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// ---- what an archive's headers may hold ----

inline constexpr uint64_t kMostEntries = 100'000;     // files, folders, links…: 100,000 pass
inline constexpr uint32_t kDeepest = 64;              // folders below the archive's root
inline constexpr uint64_t kMostBytes = 32ull << 30;   // the sizes of all entries
inline constexpr uint64_t kMostNameBytes = 64u << 20; // the names of all entries
// An archive's headers counted as they are read: each entry is refused (kind EFBIG) once the
// entries, their depth (`Name::depth`), their sizes or their names' bytes pass their limits,
// before anything is written.
class Tally {
public:
    emu_core::Result<void, IoError> add(uint64_t name_bytes, uint32_t depth, uint64_t size);

private:
    uint64_t entries_ = 0;
    uint64_t bytes_ = 0;
    uint64_t name_bytes_ = 0;
};

}  // namespace kivrel::archive

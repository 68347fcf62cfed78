#pragma once
// The files a game keeps beside it, named from one base path: the battery save (".sav"),
// cheats (".cht"), per-game bindings (".bindings.toml"), state slots (".ss<n>", ".ls<n>"
// for linked consoles) with their pictures (".png") and saves records (".saves"), the
// copies of a battery save kept before a state load (".before-load", ".before-load2" ...),
// the names files in the way are set aside under (".bak", ".bak2" ...) and captures.
// Everything here is a plain function of paths and the file system.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_core/system.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace kivrel::persist {

namespace fs = std::filesystem;
using IoError = emu_os::IoError;
template <class T>
using IoResult = emu_core::Result<T, IoError>;

// The base a game's files are named from: the game's path without its extension, or with it
// when the short name could be shared with another game or is already used under the long one.
struct GameFiles {
    fs::path base;

    static GameFiles of(const fs::path& game);
    // base + "." + suffix.
    static fs::path named(const fs::path& base, std::string_view suffix);
    // Whether any of the game's own files named from the base exists.
    static bool any_exist(const fs::path& base);
};

// What a file in a state slot's place is.
enum class StateFound : uint8_t {
    Missing,  // no such file
    Ours,     // a state of this game
    Other,    // not a state, or a state of another system or another ROM
};

// How one session names and recognises its state files.
struct StateFiles {
    fs::path base;
    // One console playing two games: the second game's file stem, which keeps states made
    // with and without the second cartridge apart.
    std::optional<std::string> name;
    uint32_t rom = 0;
    bool linked = false;  // "ls" in place of "ss"
    emu_core::System system = emu_core::System::Gb;

    fs::path path(uint8_t slot) const;
    // The file to load for a slot: a state saved before the second cartridge went in is
    // still offered while the named one does not exist.
    fs::path to_read(uint8_t slot) const;
    // Looks at the first 20 bytes only.
    static IoResult<StateFound> found(const fs::path& state, uint32_t rom, uint8_t system);
    IoResult<StateFound> found(const fs::path& state) const {
        return found(state, rom, static_cast<uint8_t>(system));
    }
};

// Slots of `base + ".ss" + n` for n in [first, last] that are regular files (".ls" not counted).
uint32_t count_states(const fs::path& base, uint8_t first, uint8_t last);

// The key two save paths share when they name the same file: the canonical folder joined with
// the file name, lower-cased.
std::string backup_key(const fs::path& save);

// One line per save: its file name, a space, the CRC-32 of its content as 8 upper-case hex
// digits or "none" when it does not exist. Fails on the first other read error.
IoResult<std::string> saves_fingerprint(std::span<const fs::path> saves);

fs::path saves_record_path(const fs::path& state);
fs::path state_picture_path(const fs::path& state);

// A new file beside the game, "<stem> <stamp>.<ext>", or "<stem> <stamp> <n>.<ext>" from n = 2
// while the name is taken; an existing file is never opened.
struct Capture {
    fs::path path;
    emu_os::file::File file;
};
IoResult<Capture> create_capture(const fs::path& game, std::string_view stamp, std::string_view extension);

// Renames a file in the way to the first free name of path + ".bak", ".bak2", ...; none when
// there was no file.
IoResult<std::optional<fs::path>> set_aside(const fs::path& path);

// Copy 1 (the newest, also for n = 0) is save + ".before-load"; copy n >= 2 has n appended.
fs::path before_load_path(const fs::path& save, uint32_t n);
// save + ".before-load.new" holding the save's current content: a hard link where possible,
// else a synced copy. Leaves nothing behind on failure.
IoResult<fs::path> fresh_copy_before_load(const fs::path& save);
// Makes the fresh copy copy 1, shifting the newer copies up; `drop` removes that copy first,
// otherwise the oldest of five falls off. Removes the fresh copy on failure.
IoResult<fs::path> place_newest_before_load(const fs::path& save, const fs::path& fresh,
                                            std::optional<uint32_t> drop);

// An open lock file holding an exclusive advisory lock; dropping it releases the lock.
// A held lock on a game's battery save. Its file is removed when the lock is let go (while it is still
// held), so ended runs leave no lock files; openers check that the file they locked is still the one
// at its path.
class GameLock {
public:
    GameLock(emu_os::file::File file, fs::path path) : file_(std::move(file)), path_(std::move(path)) {}
    GameLock(GameLock&& o) noexcept : file_(std::move(o.file_)), path_(std::move(o.path_)) { o.path_.clear(); }
    GameLock& operator=(GameLock&& o) noexcept;
    ~GameLock();
    const fs::path& path() const { return path_; }

private:
    emu_os::file::File file_;
    fs::path path_;
};

// Whether the open file is the one at path (it was not removed or replaced since it was opened).
bool still_at(const emu_os::file::File& file, const fs::path& path);

// Where the games' lock files are: "Locks" in the folder "kivrel" of the data folder.
std::optional<fs::path> lock_folder();

// Removes the lock files in folder that no running copy holds (left by runs that crashed). Answers
// how many went.
size_t remove_stale_locks(const fs::path& folder);

// The most of each kind of file beside a game that is read whole; a larger file is refused with
// "it is too big to be {what}" before it is read.
using Cap = emu_os::file::Cap;
// Four times the largest save chip a core picks by a save's size (8 MiB of DS flash), with room for
// the footer other emulators append.
inline constexpr Cap kSaveCap{32ull << 20, "a battery save"};
// One line per battery save of a state's session.
inline constexpr Cap kSavesRecordCap{1ull << 20, "a record of the saves"};
// A picture beside a state: the screens as the player saw them, at most a few thousand pixels a side.
inline constexpr Cap kStatePictureCap{64ull << 20, "a picture"};
// A state of a game of the system: the machine, its save chips (kSaveCap each) and a thumbnail, for
// two linked consoles; the RPG Maker player's and the 3DS core's states are the largest their links
// carry.
Cap state_cap(emu_core::System system);
// The largest state of any system, for a state read before its system is known.
Cap largest_state_cap();

// Small helpers shared with the session.
// The whole file, at most the cap; the I/O error (not found included) otherwise. Anything but a
// regular file is refused before it is read (a named pipe without waiting for a writer).
IoResult<std::vector<uint8_t>> read_file(const fs::path& path, Cap cap);
// The last component as text (invalid UTF-8 replaced), or the whole path when it has none.
std::string file_name(const fs::path& path);
// The path as text, invalid UTF-8 replaced.
std::string text(const fs::path& path);
// path + suffix, as bytes.
fs::path appended(const fs::path& path, std::string_view suffix);
uint32_t crc32(std::span<const uint8_t> bytes);

}  // namespace kivrel::persist

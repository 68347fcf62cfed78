#pragma once
// Games and patches taken out of archives (ZIP in-process, 7z/RAR and others through the system's
// tar) and placed into the games folder and the patches folder.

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

// Error kinds that decide behaviour are errno values: ENOENT, EXDEV, EINTR, EFBIG; messages of
// outside programs and of the ZIP reader have the kind kOther.
inline constexpr int kOther = 0;
IoError other(std::string text);

// Bytes unpacked so far and bytes expected (0 when unknown); relaxed atomics shared with the UI.
struct Progress {
    std::atomic<uint64_t> done{0};
    std::atomic<uint64_t> total{0};
};

// The outside unpacking program: its path and its name for messages.
struct Unpacker {
    std::string program;
    std::string name;
    // The system's tar: bsdtar here, which reads ZIP, 7z and RAR; named "tar" in messages.
    static Unpacker tar();
};

// Whether the name's extension is zip, 7z or rar; the text after the last dot of a name.
using game_path::extension;
using game_path::is_archive;
// Whether an entry's path inside an archive is a game or patch worth taking (not under "__MACOSX").
bool wanted(const std::filesystem::path& inner);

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
// Unpacks a ZIP in-process, anything else through the system's tar.
emu_core::Result<Paths, IoError> unpack_any(const std::filesystem::path& archive, const std::filesystem::path& games,
                                            const std::filesystem::path& patches, Progress& progress,
                                            const Take& take = {});
emu_core::Result<Paths, IoError> unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& games,
                                            const std::filesystem::path& patches, Progress& progress,
                                            const Take& take = {});
emu_core::Result<Paths, IoError> unpack_held(const Unpacker& unpacker, const std::filesystem::path& archive,
                                             const std::filesystem::path& games, const std::filesystem::path& patches,
                                             Progress& progress, const Take& take = {});

// The wanted entries an unpack takes, by their paths inside the archive in the order it handles
// them: the first entry of each path (a later entry of a path already taken is passed over), or
// with `first_only` the first game and the first patch.
std::vector<size_t> chosen(const Paths& wanted_paths, bool first_only);
// Whether an entry of the size may be taken: "{entry} is too big to be a game" for a patch over
// kCap, the system's "too large" sentence for a game over its system's largest (kind EFBIG).
emu_core::Result<void, IoError> within_cap(const std::filesystem::path& inner, uint64_t size);


// ---- placing ----

inline constexpr uint64_t kCap = 512ull << 20;      // patches, and files of no known system
inline constexpr uint64_t kCap3ds = 4ull << 30;     // 3DS games
// The largest game or patch read whole into memory.
inline constexpr uint64_t kReadCap = 512ull << 20;
// The whole file, refused with `message` (kind other) above kReadCap.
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

// Regular files below the folder, relative to it.
emu_core::Result<Paths, IoError> find_files(const std::filesystem::path& folder);

// The work-folder measurement and its limits.
struct Limits {
    uint64_t bytes = 0;
    uint64_t listed = 0;
    uint64_t entries = 100'000;
    uint32_t depth = 64;
    // Twice the listed size and 16 MiB, at most 32 GiB; 8 GiB when nothing is listed.
    static Limits for_listed(uint64_t listed);
};
emu_core::Result<uint64_t, IoError> measure_unpacked(const std::filesystem::path& folder, const Limits& limits);
// The listed size of a verbose tar listing: the fifth field of lines starting with "-".
uint64_t listed_size(std::string_view listing);
// The regular files of a verbose tar listing: the size (fifth field) and the name after the eighth
// (empty when the line has none).
struct Listed {
    std::string name;
    uint64_t size = 0;
};
std::vector<Listed> listed_files(std::string_view listing);
// The regular files of a verbose tar listing, in the archive's order, by the names the archive
// holds them under (the listing's escapes undone); a line whose size or name cannot be read is
// passed over. Links, folders and other entries are not listed here.
std::vector<Listed> listed_members(std::string_view listing);
// The user's text from an unpacking program's error output, line by line without the program's
// prefixes and its "(null)" and "Error exit delayed" noise; "{} stopped: {}" when nothing is left.
std::string failure_text(const Unpacker& unpacker, std::string_view error_output, int wait_status);
// The same text, empty when nothing is left.
std::string said_text(const Unpacker& unpacker, std::string_view error_output);
// The path an entry name stands for inside the archive, written plainly ("./a.gb" and "d//a.gb"
// are "a.gb" and "d/a.gb"); none for a name that is absolute, climbs out of the archive's root or
// does not end in a file name.
std::optional<std::filesystem::path> inner_path(std::string_view name);

// The entries of an archive as the unpacking program writes them out: a tar stream in the GNU
// format (long names in entries of their own), read piece by piece as it arrives.
class TarStream {
public:
    struct Entry {
        std::string name;   // as the archive holds it
        char type = '0';    // the header's type: '1' a hard link, '2' a symbolic link, '5' a folder…
        uint64_t size = 0;  // the bytes of data that follow
        bool regular() const { return type == '0' || type == '\0' || type == '7'; }
    };
    enum class Next : uint8_t { Skip, Take, Stop };
    struct Events {
        virtual ~Events() = default;
        // An entry's header: whether its data goes to `data`.
        virtual Next entry(const Entry& entry) = 0;
        // A piece of a taken entry's data; false stops the reading.
        virtual bool data(std::span<const uint8_t> piece) = 0;
        // All of a taken entry's data has come; false stops the reading.
        virtual bool taken() = 0;
    };
    // The longest name read, and the zero bytes allowed after the end of the archive (its last record).
    static constexpr size_t kLongestName = 1 << 20;
    static constexpr size_t kRecord = 10240;

    explicit TarStream(Events& events) : events_(events) {}
    // Reads the next piece; false once the reading stops: an event said so, or the stream is
    // damaged (`damage` then says how).
    bool feed(std::span<const uint8_t> piece);
    const std::optional<std::string>& damage() const { return damage_; }
    // The bytes of entries' data read so far, taken or passed over.
    uint64_t data_read() const { return data_read_; }

private:
    enum class State : uint8_t { Header, Data, Padding, Ended };
    enum class Use : uint8_t { Skip, Take, LongName };
    bool header();
    bool fail(std::string why);

    Events& events_;
    State state_ = State::Header;
    Use use_ = Use::Skip;
    uint8_t block_[512] = {};
    size_t filled_ = 0;
    uint64_t left_ = 0;     // the current entry's data still to come
    uint64_t padding_ = 0;  // then the rest of its last block
    uint64_t data_read_ = 0;
    uint64_t trailing_ = 0;  // zero bytes read after the end of the archive
    bool counted_ = false;   // the current entry's data counts in `data_read`
    std::string long_name_;
    std::optional<std::string> next_name_;
    std::optional<std::string> damage_;
};

}  // namespace kivrel::archive

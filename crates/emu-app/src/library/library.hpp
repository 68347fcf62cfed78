#pragma once
// The game library: one record per game file (or RPG Maker game folder).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "emu_core/result.hpp"
#include "library/paths.hpp"
#include "rom_info/rom_info.hpp"

namespace kivrel::library {

using rom_info::Platform;
using rom_info::RomInfo;

// A randomized run of a game, played instead of it while `on` is set.
struct Randomized {
    std::filesystem::path image;
    std::optional<std::string> settings;
    uint32_t seed = 0;
    bool on = false;

    bool operator==(const Randomized&) const = default;
};

struct Game {
    std::filesystem::path path;  // the game file, or the game folder of an RPG Maker game
    Platform platform = Platform::Gb;
    uint32_t crc32 = 0;
    std::optional<std::string> serial;
    std::string title;
    std::optional<std::string> name;  // the game database's name
    bool looked_up = false;
    std::chrono::nanoseconds play_time{0};
    std::optional<Randomized> randomized;

    // A fresh record for a game file: the title is the banner title, else the display title of the
    // file name, else the header title, else the file name.
    static Game create(const std::filesystem::path& path, const RomInfo& info);
    // True when the path is the game's own or its randomized image's, compared component by component.
    bool is_at(const std::filesystem::path& p) const;

    bool operator==(const Game&) const = default;
};


class PathSet {
public:
    void insert(const std::filesystem::path& p) { keys_.insert(path_key(p)); }
    bool contains(const std::filesystem::path& p) const { return keys_.count(path_key(p)) != 0; }
    // The same by a path_key worked out already.
    void insert_key(std::string key) { keys_.insert(std::move(key)); }
    bool contains_key(const std::string& key) const { return keys_.count(key) != 0; }
    size_t size() const { return keys_.size(); }
    bool operator==(const PathSet&) const = default;

private:
    std::unordered_set<std::string> keys_;
};

struct LibraryError;

// One change to the games, in the order they were made.
struct Change {
    enum class Kind : uint8_t { Replaced, Appended, Removed, Inserted };
    Kind kind = Kind::Replaced;
    size_t at = 0;     // the record's index; for Appended the first new record's
    size_t count = 1;  // Appended: how many records

    bool operator==(const Change&) const = default;
};

// The changes since some version, replayed: the inserts and removals in order (what moves the
// records that follow them), then the records whose contents are new since, by their index now.
struct Replay {
    std::vector<Change> moves;  // Appended, Removed and Inserted, in order
    std::vector<size_t> fresh;  // ascending: changed, appended or inserted records
};

// What a copy of the games needs to catch up with the library: the whole list when the changes
// since it was made are no longer known, else the moves and then the records new since.
struct Delta {
    std::optional<std::vector<Game>> all;
    std::vector<Change> moves;
    std::vector<std::pair<size_t, Game>> fresh;
};
// Brings a copy up to date.
void apply(std::vector<Game>& copy, Delta delta);

// The games, in library order, with everything that changes them: each change is counted and kept
// in a log, so what is worked out from the games (an index, a copy being written) follows what
// changed instead of starting again. Records are found by their paths' keys.
class Library {
public:
    Library() = default;
    explicit Library(std::vector<Game> games);
    Library(const Library&) = default;
    Library(Library&&) noexcept = default;
    Library& operator=(const Library&) = default;
    Library& operator=(Library&&) noexcept = default;

    const std::vector<Game>& games() const noexcept { return games_; }
    size_t size() const noexcept { return games_.size(); }
    bool empty() const noexcept { return games_.empty(); }
    const Game& operator[](size_t i) const { return games_[i]; }

    // Reads the library file (see library/file.hpp); a missing file is an empty library.
    static emu_core::Result<Library, LibraryError> load(const std::filesystem::path& file);

    // The first record of the path (compared as same_path does).
    std::optional<size_t> find(const std::filesystem::path& p) const;
    // The first record that is_at the path: its own, or its randomized run's image.
    std::optional<size_t> find_at(const std::filesystem::path& p) const;
    // The first record whose path has this path_key.
    std::optional<size_t> find_key(const std::string& key) const;
    // No two records share a path.
    bool unique_paths() const noexcept { return duplicates_ == 0; }

    // Adds each record in turn: a record of a path already held replaces it in place (keeping a
    // looked-up title of an unchanged file, the larger play time and an existing randomized run),
    // others are appended. Answers where each record now is.
    std::vector<size_t> add_all(std::vector<Game> batch);
    // Appends records as they are, duplicates kept (a file read, another copy's games).
    void append(std::vector<Game> games);
    void insert(size_t at, Game game);
    Game remove(size_t at);
    // Replaces every record (what was worked out from the old ones starts again).
    void assign(std::vector<Game> games);
    // Changes one record in place; a change that leaves it as it was is no change. Answers whether
    // it changed.
    template <class F>
    bool edit(size_t at, F&& change) {
        Game before = games_[at];
        change(games_[at]);
        if (games_[at] == before) return false;
        rekey(at, before);
        log({Change::Kind::Replaced, at, 1});
        return true;
    }

    // Moves at every change.
    uint64_t version() const noexcept { return log_base_ + log_.size(); }
    // The changes made since `version`, oldest first; none when the log no longer reaches back so
    // far (everything is then to be taken as changed).
    std::optional<Replay> changes_since(uint64_t version) const;

    // What a copy made at `version` (none: at no known version) needs to catch up.
    Delta delta_since(std::optional<uint64_t> version) const;

    // The own path of every record (randomized images are not included).
    PathSet paths() const;

private:
    void log(Change c);
    void key_in(size_t at);
    void key_out(size_t at, const Game& g);
    void rekey(size_t at, const Game& before);
    void shift_keys(size_t from, std::ptrdiff_t by);

    std::vector<Game> games_;
    // The first record of each path key, and of each randomized image's key.
    std::unordered_map<std::string, size_t> first_;
    std::unordered_map<std::string, size_t> images_;
    size_t duplicates_ = 0;        // records whose path key an earlier record has
    size_t image_duplicates_ = 0;  // the same for randomized images
    std::vector<Change> log_;
    uint64_t log_base_ = 0;  // the version before log_'s first change
};

// The last normal component of a path ("" when it has none, as for "/" or "a/..").
std::string final_name(const std::filesystem::path& p);
// The name without its extension: before its last dot, or the whole name when its only dot leads.
std::string_view stem_of(std::string_view name);

// The base from which a game's side files are named: the game folder of an RPG Maker game (or of the
// randomized run being played), else the played file without its extension.
std::filesystem::path files_of(const Game& game);

// A title made usable as a file name.
std::string file_title(std::string_view title);

struct RandomName {
    std::string title;
    uint32_t seed = 0;
    bool operator==(const RandomName&) const = default;
};
// The title and seed of a stand-alone randomized copy named "{title} (Random {seed})".
std::optional<RandomName> random_name(const std::filesystem::path& path);

}  // namespace kivrel::library

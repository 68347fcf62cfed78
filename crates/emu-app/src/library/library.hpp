#pragma once
// The game library: one record per game file (or RPG Maker game folder).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "emu_core/result.hpp"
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

// Game paths compared component by component: repeated separators, inner "." components and a
// trailing separator do not count; letter case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// A text that is equal for exactly the paths `same_path` calls equal.
std::string path_key(const std::filesystem::path& p);

class PathSet {
public:
    void insert(const std::filesystem::path& p) { keys_.insert(path_key(p)); }
    bool contains(const std::filesystem::path& p) const { return keys_.count(path_key(p)) != 0; }
    size_t size() const { return keys_.size(); }
    bool operator==(const PathSet&) const = default;

private:
    std::unordered_set<std::string> keys_;
};

struct LibraryError;

struct Library {
    std::vector<Game> games;  // library order

    // Reads the library file (see library/file.hpp); a missing file is an empty library.
    static emu_core::Result<Library, LibraryError> load(const std::filesystem::path& file);

    // Adds a record, or replaces the record of the same path in place (keeping a looked-up title of an
    // unchanged file, the larger play time and an existing randomized run).
    void add(Game game);
    // The same for each record in turn, finding records by their paths' keys; answers where each
    // record now is.
    std::vector<size_t> add_all(std::vector<Game> batch);
    // The own path of every record (randomized images are not included).
    PathSet paths() const;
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

#pragma once
// Randomized copies ("runs") of Pokémon games: which games can be randomized, the outside FVX
// randomizer (installed on first use, run as a child program), the making of a run in the Hacks
// folder, and the Ruby script that randomizes Pokémon Essentials fan games.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "emu_os/install.hpp"
#include "leftovers/leftovers.hpp"
#include "library/library.hpp"

namespace kivrel::randomizer {

namespace fs = std::filesystem;

// ---- Games the randomizer takes ----

// Which randomizer takes a game: FVX (a cartridge image or 3DS title of a Pokémon generation) or
// the Essentials script.
struct Rom {
    uint8_t generation = 0;
    bool operator==(const Rom&) const = default;
};
struct Essentials {
    bool operator==(const Essentials&) const = default;
};
using Kind = std::variant<Rom, Essentials>;

// Reads at most the first 336 bytes of the file; none when no randomizer takes the game.
std::optional<Kind> kind(const fs::path& path);
// The same with the Hacks folder given (none: no Hacks folder is known).
std::optional<Kind> kind_in(const fs::path& path, const std::optional<fs::path>& hacks);

// The generation of a DS game code's first three characters: 4 or 5, else none.
std::optional<uint8_t> generation_of(std::string_view code);
// The generation of a 3DS title id (6 or 7), else none.
std::optional<uint8_t> generation_of_title(uint64_t title_id);

namespace essentials {
// The path leads to an RPG Maker game folder of a Pokémon Essentials game that is not a run.
bool is_game(const fs::path& path);
// The folder holds a readable run record.
bool is_run(const fs::path& folder);
// Where the game keeps its saves, under the data folder.
std::optional<fs::path> game_saves(const fs::path& path, const fs::path& data);
// Where a run keeps its saves, under the data folder.
std::optional<fs::path> run_saves(const fs::path& run, const fs::path& data);
// The save files directly in the folder ("rxdata", "rvdata", "rvdata2", any case), in listing order.
std::vector<fs::path> saves_in(const fs::path& folder);
// Removes a run folder (and its save folder when empty); whether the run folder went.
bool remove(const fs::path& run);
}  // namespace essentials

// One offered game of the Randomize window.
struct Candidate {
    fs::path path;
    std::string title;
    std::optional<uint32_t> seed;
    bool essentials = false;
    uint8_t generation = 0;
    bool has_save = false;
    bool operator==(const Candidate&) const = default;
};

// One library game as offered to the candidate step.
struct LibraryGame {
    fs::path path;
    std::string title;
    std::optional<uint32_t> seed;
    bool operator==(const LibraryGame&) const = default;
};

// The library game behind one (crc32, path) pair: the game with that path, else the first whose
// randomized image is at it; none drops the pair.
std::optional<LibraryGame> match(const fs::path& path, const std::vector<library::Game>& games);
// The candidate of one library game, or none when no randomizer takes it.
std::optional<Candidate> candidate(const LibraryGame& game);
// The cartridge's battery save holds at least one byte other than 0x00 and 0xFF.
bool battery_has_save(const fs::path& game);
// Sorted by (generation, or 255 for Essentials; the lower-cased title), stable.
void sort_candidates(std::vector<Candidate>& list);
// The row's detail text: "GBA · Gen 3", "PC · Fan game", with " · Seed {}" for a game with a run.
std::string row_detail(const Candidate& c);

// ---- FVX ----

inline constexpr const char* FVX_VERSION = "1.6.2";
inline constexpr const char* FVX_FOLDER = "upr-fvx-1.6.2";
// The download's size in MB, as the Randomize window tells it.
inline constexpr int FVX_MEGABYTES = 41;

// An installed FVX: its "upr-fvx-1.6.2" folder.
struct Randomizer {
    fs::path folder;
    bool operator==(const Randomizer&) const = default;
};

// "Randomizer" in the "kivrel" folder of the data folder.
std::optional<fs::path> randomizer_dir();
// FVX when "UPR-FVX.jar" and "java/bin/java" are regular files in its folder.
std::optional<Randomizer> installed(const fs::path& randomizer_dir);

// Where the archive comes from and what it must be. The built-in pin is empty on this platform;
// KIVREL_RANDOMIZER_PIN names a TOML file with `url` and `sha256` that replaces it.
struct Pin {
    std::string url;
    emu_os::install::Pinned pinned;
};
// The pin in force, or a message saying why there is none.
emu_core::Result<Pin, std::string> pin();
// Reads a pin file.
emu_core::Result<Pin, std::string> read_pin(const fs::path& file);

// Installs FVX (download, digest check, unpack) unless installed; the message says why not.
emu_core::Result<Randomizer, std::string> install(const fs::path& randomizer_dir);
// The same with a given pin (none: there is no download for this platform).
emu_core::Result<Randomizer, std::string> install_with(const fs::path& randomizer_dir,
                                                       const emu_core::Result<Pin, std::string>& pin);
// One download to a file (https only, 128 MiB, 1,200 s, slow-link settings); the error text.
emu_core::Result<void, std::string> curl(const std::string& url, const fs::path& to);

// FVX's command line for one run (working folder: the FVX folder; Java's option variables cleared).
emu_core::Result<leftovers::Command, std::string> fvx(const fs::path& fvx_folder, const fs::path& input,
                                                      const fs::path& output, const std::string& settings,
                                                      uint32_t seed, const std::optional<fs::path>& launcher);
// The variables removed from the child's environment.
inline constexpr const char* JAVA_VARIABLES[] = {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"};

struct Output {
    int status = 0;  // the wait status
    std::vector<uint8_t> out;
    std::vector<uint8_t> err;
};
// Runs the command as a worker of the work folder and collects the newest MiB of each output;
// the pipes are read for half a second at most once the program has ended.
emu_core::Result<Output, std::string> run(leftovers::WorkFolder& work, const leftovers::Command& command);
// The sentence for a failed run.
std::string failure(const Output& output);

// The 3DS launcher's class and source as stored in the program.
std::span<const uint8_t> launcher_class();
std::span<const uint8_t> launcher_source();
// Writes the launcher into "launcher" beside the FVX folder unless it is there unchanged; the folder.
emu_core::Result<fs::path, std::string> prepare_launcher(const fs::path& fvx_folder);

// The spoiler log beside a run: its whole path with ".log" appended.
fs::path log_path(const fs::path& image);
// "{title} (Random {seed}).{ext}" with the game's extension lower-cased.
std::string run_name(std::string_view title, uint32_t seed, const fs::path& game);

// ---- Runs ----

struct Made {
    fs::path image;
    std::optional<fs::path> log;
    bool operator==(const Made&) const = default;
};

enum class RunKind : uint8_t { Rom, EssentialsWild, EssentialsClassic };

// What one run is made from.
struct Job {
    fs::path game;
    std::string title;
    std::string settings;  // FVX settings string, or "essentials:wild" / "essentials:classic"
    uint32_t seed = 0;
    bool copy = false;
    RunKind kind = RunKind::Rom;
    fs::path hacks;
    std::optional<fs::path> data;  // the data folder (Essentials saves)
};

// The make step: FVX for cartridge games (3DS titles are refused), the script for Essentials.
emu_core::Result<Made, std::string> make(const Job& job, const std::optional<Randomizer>& fvx);
// Copies the game's cheats and bindings (and with `copy` its battery save or Essentials saves)
// to the run without overwriting anything there.
emu_core::Result<void, std::string> copy_own_files(const Job& job, const fs::path& image);
// Keeps FVX's mod of a 3DS title as the run: a new console holding the mod at `console` and the
// title linked (or copied) to `image`.
emu_core::Result<void, emu_os::IoError> keep_3ds_run(const fs::path& playable, const fs::path& image,
                                                     const fs::path& console, const fs::path& default_console,
                                                     const fs::path& mod);
// The make step of a 3DS title, with FVX in the work folder.
emu_core::Result<Made, std::string> randomize_3ds_in(leftovers::WorkFolder& work, const Job& job,
                                                     const Randomizer& fvx);
// Removes an earlier run in the Hacks folder unless it was played; whether it went.
bool remove_unplayed_in(const fs::path& image, const fs::path& hacks, const std::optional<fs::path>& data);

// A seed from 100000 to 999999, from the clock hashed under a per-process random key.
uint32_t draw_seed();

// ---- Essentials script ----

// "randomizer.rb": the settings header and the stored script.
std::string script(uint32_t seed, bool classic, const fs::path& log);
// The stored script without its header.
std::string_view stored_script();
// A text as a Ruby single-quoted literal's inside (backslashes doubled, quotes escaped).
std::string ruby_quoted(std::string_view text);

}  // namespace kivrel::randomizer

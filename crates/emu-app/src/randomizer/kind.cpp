// Which games the randomizer takes, where Essentials games keep their saves, and the facts the
// Randomize window lists.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "emu_3ds/consoles.hpp"
#include "emu_3ds/header.hpp"
#include "emu_core/utf8.hpp"
#include "emu_mkxp/config.hpp"
#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/run.hpp"
#include "emu_os/folders.hpp"
#include "persist/persist.hpp"
#include "randomizer/randomizer.hpp"
#include "romhack/romhack.hpp"

namespace kivrel::randomizer {

namespace {

// Long enough to cover every header field read below. A shorter file yields fewer bytes, and the
// size checks then refuse it.
constexpr size_t HEADER_BYTES = 336;

// The path lies inside the folder (component-wise prefix).
bool inside(const fs::path& path, const fs::path& folder) {
    // Both paths are normalised and compared component by component. So "/a/bc" is not inside
    // "/a/b", while "/a/b/c" and "/a/b" itself are.
    auto a = path.lexically_normal();
    auto b = folder.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
        ++ai;
    }
    return true;
}

// The extension of the final component, lower-cased ASCII: after its last dot, which is not the
// first character; none when it is not UTF-8.
std::optional<std::string> extension_of(const fs::path& path) {
    std::string name = path.filename().string();
    // ".." contains a dot but has no extension, and neither does a name whose only dot comes
    // first, such as ".gb". "Game.GBA" gives "gba".
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!emu_core::utf8::valid(ext)) return std::nullopt;
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

std::vector<uint8_t> head_of(const fs::path& path) {
    // Reads at most 336 bytes, retrying any read cut short by a signal. A file that cannot be
    // opened gives no bytes and a short file gives fewer, so callers must check the size.
    std::vector<uint8_t> bytes(HEADER_BYTES);
    auto opened = emu_os::file::File::open_regular(path);
    if (!opened) return {};
    const int fd = opened->fd();
    size_t n = 0;
    while (n < bytes.size()) {
        ssize_t r = ::read(fd, bytes.data() + n, bytes.size() - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    bytes.resize(n);
    return bytes;
}

// Checks the bounds before comparing, so a header that is too short never matches.
bool holds(const std::vector<uint8_t>& bytes, size_t offset, std::string_view text) {
    return bytes.size() >= offset + text.size() && std::memcmp(bytes.data() + offset, text.data(), text.size()) == 0;
}

// The extension picks the cartridge family and a header field picks the generation. A title or
// code not in the lists means no generation.
std::optional<uint8_t> cartridge_generation(const fs::path& path) {
    auto ext = extension_of(path);
    if (!ext) return std::nullopt;
    bool gb = *ext == "gb" || *ext == "gbc";
    if (!gb && *ext != "gba" && *ext != "nds") return std::nullopt;
    auto bytes = head_of(path);
    if (gb) {
        // 308 is 0x134, the offset of the title; holds then checks the length of each title
        // itself.
        if (bytes.size() < 308) return std::nullopt;
        for (auto t : {"POKEMON RED", "POKEMON BLUE", "POKEMON GREEN", "POKEMON YELLOW", "POKEMON YELAPS"})
            if (holds(bytes, 0x134, t)) return 1;
        for (auto t : {"POKEMON_GLD", "POKEMON_SLV", "PM_CRYSTAL"})
            if (holds(bytes, 0x134, t)) return 2;
        return std::nullopt;
    }
    if (*ext == "gba") {
        // 175 is 0xAC + 3, the end of the three-byte game code.
        if (bytes.size() < 175) return std::nullopt;
        std::string_view code(reinterpret_cast<const char*>(bytes.data()) + 0xAC, 3);
        for (auto c : {"AXV", "AXP", "BPE", "BPR", "BPG"})
            if (code == c) return 3;
        return std::nullopt;
    }
    // 15 is 0x0C + 3, the end of the DS game code, which generation_of maps to 4 or 5.
    if (bytes.size() < 15) return std::nullopt;
    return generation_of(std::string_view(reinterpret_cast<const char*>(bytes.data()) + 0x0C, 3));
}

}  // namespace

std::optional<uint8_t> generation_of(std::string_view code) {
    for (auto c : {"ADA", "APA", "CPU", "IPK", "IPG"})
        if (code == c) return 4;
    for (auto c : {"IRB", "IRA", "IRE", "IRD"})
        if (code == c) return 5;
    return std::nullopt;
}

// Only the eight listed title IDs count: four of them give 6 and four give 7.
std::optional<uint8_t> generation_of_title(uint64_t id) {
    for (uint64_t t : {0x0004000000055D00ull, 0x0004000000055E00ull, 0x000400000011C400ull, 0x000400000011C500ull})
        if (id == t) return 6;
    for (uint64_t t : {0x0004000000164800ull, 0x0004000000175E00ull, 0x00040000001B5000ull, 0x00040000001B5100ull})
        if (id == t) return 7;
    return std::nullopt;
}

// Inside the hacks folder only Essentials games count, and a cartridge there gets no kind.
// Elsewhere a 3DS game is judged by its title ID and any other file by its cartridge header. A
// file matching neither still gets Essentials if it is one.
std::optional<Kind> kind_in(const fs::path& path, const std::optional<fs::path>& hacks) {
    if (hacks && inside(path, *hacks)) {
        if (essentials::is_game(path)) return Kind{Essentials{}};
        return std::nullopt;
    }
    if (emu_3ds::is_game(path)) {
        if (auto header = emu_3ds::header::read(path); header && header->title_id) {
            if (auto g = generation_of_title(*header->title_id)) return Kind{Rom{*g}};
        }
    } else if (auto g = cartridge_generation(path)) {
        return Kind{Rom{*g}};
    }
    if (essentials::is_game(path)) return Kind{Essentials{}};
    return std::nullopt;
}

std::optional<Kind> kind(const fs::path& path) { return kind_in(path, romhack::hacks_dir()); }

namespace essentials {

bool is_run(const fs::path& folder) { return emu_mkxp::run::Run::read(folder).has_value(); }

// A game folder counts when it holds PBS, Data/species.dat or Data/dexdata.dat and is not itself a
// run. This keeps randomized runs from being offered as sources.
bool is_game(const fs::path& path) {
    auto folder = emu_mkxp::game_folder(path);
    if (!folder) return false;
    std::error_code ec;
    bool essentials = fs::is_directory(*folder / "PBS", ec) || fs::is_regular_file(*folder / "Data/species.dat", ec) ||
                      fs::is_regular_file(*folder / "Data/dexdata.dat", ec);
    return essentials && !is_run(*folder);
}

std::optional<fs::path> game_saves(const fs::path& path, const fs::path& data) {
    auto folder = emu_mkxp::game_folder(path);
    if (!folder) return std::nullopt;
    auto settings = emu_mkxp::game_settings(*folder);
    if (!settings) return std::nullopt;
    return emu_mkxp::run::save_folder(*settings, data);
}

std::optional<fs::path> run_saves(const fs::path& run, const fs::path& data) {
    auto record = emu_mkxp::run::Run::read(run);
    if (!record) return std::nullopt;
    auto settings = emu_mkxp::game_settings(record->game);
    // When the game's settings cannot be read, save_folder is passed a null pointer in their
    // place.
    return record->save_folder(settings ? &*settings : nullptr, data);
}

// Collects regular files that are not links and whose extension is rxdata, rvdata or rvdata2, in
// any letter case. An error while listing ends the scan and returns what was found so far.
std::vector<fs::path> saves_in(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code tec;
        if (!it->is_regular_file(tec) || it->is_symlink(tec)) continue;
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        std::string_view ext = std::string_view(name).substr(dot + 1);
        using emu_core::utf8::ascii_iequal;
        if (ascii_iequal(ext, "rxdata") || ascii_iequal(ext, "rvdata") || ascii_iequal(ext, "rvdata2"))
            found.push_back(it->path());
    }
    return found;
}

// Refuses anything that is not a run. The run's save folder is removed only when it is empty, so
// existing saves are kept. Returns true only if removing the run gave no error and nothing remains
// at the path.
bool remove(const fs::path& run) {
    if (!is_run(run)) return false;
    if (auto data = emu_os::data_dir()) {
        if (auto saves = run_saves(run, *data)) {
            std::error_code ec;
            if (fs::is_directory(*saves, ec) && fs::is_empty(*saves, ec)) fs::remove(*saves, ec);
        }
    }
    std::error_code ec;
    fs::remove_all(run, ec);
    return !ec && !fs::exists(fs::symlink_status(run, ec));
}

}  // namespace essentials

// An exact same_path match wins over is_at, and each pass takes its first hit. The seed comes from
// the game's randomized record when it has one.
std::optional<LibraryGame> match(const fs::path& path, const std::vector<library::Game>& games) {
    const library::Game* found = nullptr;
    for (auto& g : games)
        if (library::same_path(g.path, path)) { found = &g; break; }
    if (!found)
        for (auto& g : games)
            if (g.is_at(path)) { found = &g; break; }
    if (!found) return std::nullopt;
    std::optional<uint32_t> seed;
    if (found->randomized) seed = found->randomized->seed;
    return LibraryGame{path, found->title, seed};
}

// A save counts only if some byte is neither 0x00 nor 0xFF, so an all-blank battery file counts as
// no save.
bool battery_has_save(const fs::path& game) {
    auto base = persist::GameFiles::of(game).base;
    auto bytes = persist::read_file(persist::GameFiles::named(base, "sav"), persist::kSaveCap);
    if (!bytes) return false;
    return std::any_of(bytes->begin(), bytes->end(), [](uint8_t b) { return b != 0x00 && b != 0xFF; });
}

// has_save comes from the Essentials save folder, the 3DS save data, or the battery file,
// depending on the kind of game. generation stays 0 for Essentials.
std::optional<Candidate> candidate(const LibraryGame& game) {
    auto k = kind(game.path);
    if (!k) return std::nullopt;
    bool has_save = false;
    if (essentials::is_game(game.path)) {
        if (auto data = emu_os::data_dir())
            if (auto saves = essentials::game_saves(game.path, *data)) has_save = !essentials::saves_in(*saves).empty();
    } else if (emu_3ds::is_game(game.path)) {
        if (auto three_ds = emu_3ds::data_dir())
            has_save = !emu_3ds::SaveData::of(game.path, emu_3ds::console_of(game.path, *three_ds)).files().empty();
    } else {
        has_save = battery_has_save(game.path);
    }
    Candidate c{game.path, game.title, game.seed, std::holds_alternative<Essentials>(*k), 0, has_save};
    if (auto* rom = std::get_if<Rom>(&*k)) c.generation = rom->generation;
    return c;
}

// Orders by generation, with Essentials last at 255, then by lower-cased title. The sort is
// stable, so ties keep library order.
void sort_candidates(std::vector<Candidate>& list) {
    auto key = [](const Candidate& c) {
        return std::pair<int, std::string>(c.essentials ? 255 : c.generation, emu_core::utf8::to_lower(c.title));
    };
    std::stable_sort(list.begin(), list.end(), [&](const Candidate& a, const Candidate& b) { return key(a) < key(b); });
}

// Generations 6 and 7, and any other value, fall through to 3DS. Generation 3 with seed 12 gives
// "GBA · Gen 3 · Seed 12".
std::string row_detail(const Candidate& c) {
    std::string text;
    if (c.essentials) {
        text = "PC · Fan game";
    } else {
        const char* platform = "3DS";
        switch (c.generation) {
            case 1: platform = "GB"; break;
            case 2: platform = "GBC"; break;
            case 3: platform = "GBA"; break;
            case 4:
            case 5: platform = "DS"; break;
            default: break;
        }
        text = fmt::format("{} · Gen {}", platform, c.generation);
    }
    if (c.seed) text = fmt::format("{} · Seed {}", text, *c.seed);
    return text;
}

}  // namespace kivrel::randomizer

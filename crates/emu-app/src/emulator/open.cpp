/*
 * Turns the paths the user chose into a loaded session. open_with classifies the games, takes one
 * lock per battery save, and sends a lone RPG Maker folder or 3DS game to its own core. Otherwise
 * it reads each ROM and its battery save, picks where each game's files live, and asks the
 * CoreMaker for a single, NDS-with-GBA, or linked core. It then refuses two games that would share
 * a save, derives an identity from the ROM CRCs, clears stale temporary files and attaches a
 * warning about unwritable folders.
 */
#include "emulator/open.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "emu_3ds/cia.hpp"
#include "emu_3ds/consoles.hpp"
#include "emu_3ds/header.hpp"
#include "emu_3ds/three_ds.hpp"
#include "emu_cores/emu_cores.hpp"
#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/mkxp.hpp"
#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"
#include "emu_os/lock.hpp"

namespace kivrel::emulator {

namespace fs = std::filesystem;
using emu_core::System;

namespace {

Error refusal(std::string text) { return Error(std::move(text)); }

Error caused(std::string text, const persist::IoError& e) { return Error(std::move(text), e.message()); }

// Local wall-clock seconds since 1970 as if local time were UTC.
int64_t local_clock() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_gmtoff is the local zone's offset east of UTC in seconds, so at UTC+2 the result is the
    // epoch count plus 7200.
    return static_cast<int64_t>(now) + local.tm_gmtoff;
}

// The battery save's path: for an RPG Maker game its folder path with ".sav" appended, otherwise
// the game's base named with "sav".
fs::path save_of(const game_path::Classified& game) {
    if (game.rpg_maker) return persist::appended(*game.rpg_maker, ".sav");
    return persist::GameFiles::named(persist::GameFiles::of(game.path).base, "sav");
}

// One lock per distinct battery save. Refuses when another opener holds one.
emu_core::Result<void, Error> take_locks(const std::vector<game_path::Classified>& games, const fs::path& folder,
                                         std::vector<persist::GameLock>& locks) {
    // Save keys already handled in this call; two games with the same key share one lock, found by
    // a linear scan.
    std::vector<std::string> keys;
    for (const auto& game : games) {
        const fs::path& path = game.path;
        std::string key = persist::backup_key(save_of(game));
        bool seen = false;
        for (const auto& k : keys) seen = seen || k == key;
        if (seen) continue;
        keys.push_back(key);

        // A lock folder that cannot be made only costs the lock: the game still opens, with a note
        // on standard error.
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) {
            std::fprintf(stderr, "kivrel: no lock on %s: %s; playing without\n", persist::file_name(path).c_str(),
                         ec.message().c_str());
            continue;
        }
        fs::path key_path(key);
        // The lock file is named after the key's last component (the whole key when it has none)
        // plus the CRC-32 of the whole key, so keys with the same last component still get
        // distinct files; a CRC of 0x1a2b is written as "00001a2b".
        std::string last = key_path.filename().empty() ? key : key_path.filename().string();
        auto crc = persist::crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
        fs::path file = folder / fmt::format("{}-{:08x}.lock", last, crc);

        // Retries every 5 ms; a lock still held by someone else after 250 ms refuses the open.
        auto first = std::chrono::steady_clock::now();
        while (true) {
            auto taken = emu_os::lock::try_lock(file);
            // A lock only counts when the locked file is still the one at the path; otherwise the
            // loop locks again.
            if (taken && persist::still_at(taken.value(), file)) {
                locks.push_back(persist::GameLock{std::move(taken.value()), file});
                break;
            }
            // Locked a file its holder removed meanwhile: try again on the one at the path now.
            if (!taken && taken.error().code != EWOULDBLOCK) {
                std::fprintf(stderr, "kivrel: no lock on %s: %s; playing without\n",
                             persist::file_name(path).c_str(), taken.error().message().c_str());
                break;
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= first && now - first >= std::chrono::milliseconds(250))
                return emu_core::err(refusal(fmt::format(
                    "{} is already open. If another copy of Corvane Emulator is playing it, close it there first.",
                    persist::file_name(path))));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return emu_core::ok;
}

}  // namespace

namespace {

// A bare file name has an empty parent, so "." stands for the working folder.
fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Why a new file cannot be made in the folder, or nothing when it can.
std::optional<persist::IoError> cannot_write(const fs::path& folder) {
    // Named like an atomic write's temporary file, so a probe cut short is cleaned up like one.
    fs::path probe = emu_os::file::temporary_name(folder / ".kivrel-probe");
    // O_EXCL makes an existing file at the name fail the open instead of reusing it; the probe is
    // removed straight after.
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return persist::IoError::last();
    ::close(fd);
    ::unlink(probe.c_str());
    return std::nullopt;
}

// Where the game's own files go. Beside the game as a rule; in the per-user folder
// "<data>/kivrel/Saves/<title>-<CRC-32>" when that already holds them, or when the game's folder
// cannot be written (the folder is then made, and `note` tells the user once).
fs::path saves_base(const fs::path& path, const fs::path& base, uint32_t crc, std::optional<std::string>& note) {
    // Without a per-user data folder the game's own base is kept.
    auto data = emu_os::data_dir();
    if (!data) return base;
    std::string title = persist::text(path.stem());
    fs::path folder = *data / "kivrel" / "Saves" / fmt::format("{}-{:08X}", title, crc);
    fs::path elsewhere = folder / title;
    // Files already in the per-user folder win even when the game's folder is writable again, so
    // saves moved there earlier are still found.
    if (persist::GameFiles::any_exist(elsewhere)) return elsewhere;
    auto refused = cannot_write(folder_of(path));
    if (!refused) return base;
    std::error_code ec;
    bool made = fs::create_directories(folder, ec);
    // If the per-user folder cannot be made or written either, the game's own base is kept.
    if (ec || cannot_write(folder)) return base;  // the warning about the game's folder stands
    // The note is set only when this call created the folder and no earlier game set one, so the
    // message appears once per open.
    if (made && !note)
        note = fmt::format("{} cannot be written to ({}), so this game's saves and save states are kept in {}",
                           persist::text(folder_of(path)), refused->message(), persist::text(folder));
    return elsewhere;
}

}  // namespace

// Returns the warning for the first folder that cannot be written, or none when every folder can
// be.
std::optional<std::string> unwritable_folder_warning(const std::vector<fs::path>& paths) {
    std::optional<fs::path> previous;
    for (const auto& path : paths) {
        fs::path folder = folder_of(path);
        // Only consecutive paths in the same folder are skipped; a folder that comes back later is
        // probed again.
        if (previous && *previous == folder) continue;
        previous = folder;
        if (auto e = cannot_write(folder))
            return fmt::format(
                "{} cannot be written to ({}), so the app cannot keep this game's saves or save states there. "
                "Move the game to a folder you can write to.",
                persist::text(folder), e->message());
    }
    return std::nullopt;
}

namespace {

// One cartridge as read from disk, with its battery save when one exists.
struct RomFile {
    std::vector<uint8_t> rom;
    std::optional<std::vector<uint8_t>> save;
    System system = System::Gb;
    uint32_t crc = 0;  // CRC-32 of rom
};

// The save is viewed as a span of f's bytes, so f must outlive the returned Media; both Game Boy
// options are copied in as given.
emu_core::Media media_of(const RomFile& f, int64_t clock, std::array<uint8_t, 2> gb) {
    emu_core::Media m;
    m.rom = f.rom;
    if (f.save) m.save = std::span<const uint8_t>(*f.save);
    m.clock = clock;
    m.gb_colours[0] = gb[0];
    m.gb_colours[1] = gb[1];
    return m;
}

// Opens the folder with the mkxp core; the core's audio tap and save folders are captured into the
// Loaded's callbacks. The identity is the CRC-32 of the folder's native path text, so the same
// game in another folder gets another identity.
emu_core::Result<Opened, Error> rpg_maker(const fs::path& folder, Opened opened) {
    auto players = emu_mkxp::data_dir();
    if (!players) return emu_core::err(refusal("there is no folder to keep the game's player in"));
    auto core = emu_mkxp::Mkxp::open(folder, *players);
    if (!core) return emu_core::err(refusal(core.error().message()));
    std::shared_ptr<emu_mkxp::audio::Tap> tap = core.value()->tap();
    // An empty listener is passed to the tap as no listener at all.
    opened.loaded.audio_tap = [tap](audio::LiveConsumer listener) {
        tap->listen(listener ? std::optional<emu_mkxp::audio::Listener>(std::move(listener)) : std::nullopt);
    };
    opened.loaded.own_saves.files = [saves = emu_mkxp::SaveFolders{core.value()->save_folders()}] {
        return saves.files();
    };
    opened.loaded.paths = {folder};
    opened.loaded.bases = {folder};
    const std::string& text = folder.native();
    opened.loaded.rom_identity =
        persist::crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    opened.loaded.core = std::move(core.value());
    opened.warning = unwritable_folder_warning(opened.loaded.paths);
    return opened;
}

// The 3DS core is started with this app's own executable, found through /proc/self/exe; the
// identity comes from the game's header, and a CIA is first turned into a playable file by
// playable_3ds.
emu_core::Result<Opened, Error> three_ds(const fs::path& path, Opened opened) {
    auto data = emu_3ds::data_dir();
    if (!data) return emu_core::err(refusal("there is no folder to keep the 3DS core in"));
    fs::path console = emu_3ds::console_of(path, *data);
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return emu_core::err(Error("cannot find the app to start the 3DS core", ec.message()));
    auto identity = emu_3ds::header::identity(path);
    if (!identity) return emu_core::err(caused(fmt::format("cannot read {}", persist::text(path)), identity.error()));
    auto playable = playable_3ds(path);
    if (!playable) return emu_core::err(std::move(playable).error());
    auto core = emu_3ds::ThreeDs::open(*playable, *data, console, self);
    if (!core) return emu_core::err(refusal(core.error().message()));
    opened.loaded.paths = {path};
    opened.loaded.bases = {persist::GameFiles::of(path).base};
    // One SaveData is shared by both callbacks below through the shared pointer.
    auto saves = std::make_shared<emu_3ds::SaveData>(emu_3ds::SaveData::of(path, console));
    opened.loaded.own_saves.files = [saves] { return saves->files(); };
    opened.loaded.own_saves.folders = [saves] { return saves->folders(); };
    opened.loaded.rom_identity = *identity;
    opened.loaded.core = std::move(core).value();
    opened.warning = unwritable_folder_warning({path});
    return opened;
}

}  // namespace

// Wraps the emu_cores factories in the CoreMaker's function members, so open_with can also be
// given other makers.
CoreMaker CoreMaker::registry() {
    CoreMaker m;
    m.create = [](System s, const emu_core::Media& media) { return emu_cores::create(s, media); };
    m.create_linked = [](System s, std::span<const emu_core::Media> media) {
        return emu_cores::create_linked(s, media);
    };
    return m;
}

bool loadable(const fs::path& path) { return game_path::classify(path).loadable(); }

std::optional<fs::path> default_lock_folder() {
    return persist::lock_folder();
}

// A file that is not a CIA is played as it is; a CIA is extracted into the per-user games folder
// and the extracted path is returned.
emu_core::Result<fs::path, Error> playable_3ds(const fs::path& path) {
    if (!emu_3ds::cia::is_cia(path)) return path;
    auto data = emu_os::data_dir();
    if (!data) return emu_core::err(refusal("there is no folder to keep the game's executable in"));
    // The library's games folder.
    auto extracted = emu_3ds::cia::extract(path, *data / "kivrel" / "Games");
    if (!extracted) return emu_core::err(refusal(extracted.error().message()));
    return *extracted;
}

emu_core::Result<Opened, Error> open_with(const std::vector<fs::path>& paths, std::array<uint8_t, 2> gb_options,
                                          const std::optional<fs::path>& lock_folder, const CoreMaker& cores) {
    std::vector<game_path::Classified> games;
    games.reserve(paths.size());
    // Each path is classified, then the classified overload does the work.
    for (const auto& p : paths) games.push_back(game_path::classify(p));
    return open_with(games, gb_options, lock_folder, cores);
}

emu_core::Result<Opened, Error> open_with(const std::vector<game_path::Classified>& games,
                                          std::array<uint8_t, 2> gb_options, const std::optional<fs::path>& lock_folder,
                                          const CoreMaker& cores) {
    int64_t clock = local_clock();
    Opened opened;
    std::vector<fs::path> paths;
    paths.reserve(games.size());
    for (const auto& g : games) paths.push_back(g.path);

    // Locks are taken only when a lock folder is given and every game is loadable; a failure to
    // lock refuses the whole open.
    bool all_loadable = true;
    for (const auto& g : games) all_loadable = all_loadable && g.loadable();
    if (lock_folder && all_loadable) {
        auto locked = take_locks(games, *lock_folder, opened.locks);
        if (!locked) return emu_core::err(std::move(locked).error());
    }

    // RPG Maker folders and 3DS games go to their own cores only when opened alone; a 3DS game
    // among others is refused just below.
    if (games.size() == 1) {
        if (games[0].rpg_maker) return rpg_maker(*games[0].rpg_maker, std::move(opened));
        if (games[0].n3ds) return three_ds(games[0].path, std::move(opened));
    }
    for (const auto& g : games)
        if (g.n3ds) return emu_core::err(refusal("A 3DS game plays on its own: open it without another game"));

    std::vector<fs::path> bases;
    for (const auto& p : paths) bases.push_back(persist::GameFiles::of(p).base);

    std::vector<RomFile> roms;
    std::optional<std::string> moved_note;
    for (size_t i = 0; i < paths.size(); ++i) {
        const auto& path = paths[i];
        if (games[i].game_ini)
            return emu_core::err(refusal(fmt::format(
                "{} is an RPG Maker game for Windows: it needs an mkxp-z player app in its folder", persist::text(path))));
        const auto& system = games[i].system;
        if (!system)
            return emu_core::err(refusal(fmt::format(
                "{} is not a .gb, .gbc, .gba, .nds or .3ds file, or an RPG Maker game", persist::text(path))));
        RomFile f;
        f.system = *system;
        // A file already larger than its system's largest game is refused by size before it is
        // read.
        auto largest = game_path::largest_game(*system);
        if (largest) {
            std::error_code size_ec;
            uint64_t size = fs::file_size(path, size_ec);
            if (!size_ec && size > largest->bytes)
                return emu_core::err(refusal(game_path::too_large(persist::text(path), size, *largest)));
        }
        // A file that grew past its system's largest game since it was looked at is refused as read;
        // every cartridge system has a largest game, the 512 MiB of a DS one at most.
        auto rom = persist::read_file(path, {largest ? largest->bytes : uint64_t{512} << 20, "a game"});
        if (!rom) return emu_core::err(caused(fmt::format("cannot read {}", persist::text(path)), rom.error()));
        f.rom = std::move(rom.value());
        f.crc = persist::crc32(f.rom);
        // saves_base may move this game's files to the per-user folder; moved_note is shared
        // across all the games, so only the first move's message is kept.
        bases[i] = saves_base(path, bases[i], f.crc, moved_note);
        fs::path save = persist::GameFiles::named(bases[i], "sav");
        // A missing save is normal for a game never played; any other read error refuses the open.
        auto bytes = persist::read_file(save, persist::kSaveCap);
        if (bytes)
            f.save = std::move(bytes.value());
        else if (!bytes.error().not_found())
            return emu_core::err(caused(fmt::format("cannot read {}", persist::text(save)), bytes.error()));
        roms.push_back(std::move(f));
    }

    // Starts as an error; each branch below assigns the maker's result.
    emu_core::Result<CoreMaker::Box, emu_core::LoadError> made = emu_core::err(emu_core::LoadError{});
    if (roms.empty()) return emu_core::err(refusal("no ROM given"));
    // One ROM gets its own core; an NDS game followed by a GBA one becomes one NDS core with the
    // GBA cartridge and its save as the second ROM. The order counts: a GBA game followed by an
    // NDS one takes the linked path and is refused there as mixed systems.
    if (roms.size() == 1) {
        made = cores.create(roms[0].system, media_of(roms[0], clock, gb_options));
    } else if (roms.size() == 2 && roms[0].system == System::Nds && roms[1].system == System::Gba) {
        auto media = media_of(roms[0], clock, gb_options);
        media.second_rom = std::span<const uint8_t>(roms[1].rom);
        if (roms[1].save) media.second_save = std::span<const uint8_t>(*roms[1].save);
        made = cores.create(System::Nds, media);
    } else {
        for (const auto& r : roms)
            if (r.system != roms[0].system) return emu_core::err(refusal("linked games must be for the same system"));
        std::vector<emu_core::Media> media;
        for (const auto& r : roms) media.push_back(media_of(r, clock, gb_options));
        made = cores.create_linked(roms[0].system, media);
    }
    if (!made) return emu_core::err(refusal(made.error().message()));
    auto core = std::move(made.value());

    // Only games whose core reports a backup generation are compared; two of them with equal save
    // keys are refused, naming the first pair found.
    std::vector<std::pair<size_t, std::string>> noted;  // path index, its save's key
    for (size_t i = 0; i < paths.size(); ++i)
        if (core->backup_generation(static_cast<uint32_t>(i)))
            noted.emplace_back(i, persist::backup_key(persist::GameFiles::named(bases[i], "sav")));
    for (size_t j = 1; j < noted.size(); ++j)
        for (size_t i = 0; i < j; ++i)
            if (noted[i].second == noted[j].second)
                return emu_core::err(refusal(fmt::format(
                    "{} and {} would both save to {}; rename one of them", persist::file_name(paths[noted[i].first]),
                    persist::file_name(paths[noted[j].first]),
                    persist::file_name(persist::GameFiles::named(bases[noted[j].first], "sav")))));

    // One ROM's identity is its CRC; several ROMs' identity is the CRC-32 of each CRC's four
    // bytes, low byte first, so CRCs 0x11223344 and 0xAABBCCDD hash the bytes 44 33 22 11 DD CC BB
    // AA.
    uint32_t identity = 0;
    if (roms.size() == 1) {
        identity = roms[0].crc;
    } else {
        std::vector<uint8_t> crcs;
        for (const auto& r : roms) {
            uint32_t c = r.crc;
            for (int s = 0; s < 32; s += 8) crcs.push_back(static_cast<uint8_t>(c >> s));
        }
        identity = persist::crc32(crcs);
    }

    // Temporary files of writes that a killed session left beside the game's files.
    for (size_t i = 0; i < bases.size(); ++i)
        if (i == 0 || folder_of(bases[i]) != folder_of(bases[i - 1]))
            emu_os::file::remove_stale_temporaries(folder_of(bases[i]));

    // The Loaded keeps the original paths, while bases may point into the per-user folder.
    opened.loaded.paths = paths;
    opened.loaded.bases = std::move(bases);
    opened.loaded.rom_identity = identity;
    opened.loaded.core = std::move(core);
    // A game whose files were moved to the per-user folder needs no warning about its own.
    std::vector<fs::path> beside;
    // Only games whose base is still in their own folder are checked for an unwritable folder.
    for (size_t i = 0; i < paths.size(); ++i)
        if (folder_of(opened.loaded.bases[i]) == folder_of(paths[i])) beside.push_back(paths[i]);
    // When files were moved, the note about the move replaces the unwritable-folder warning.
    opened.warning = moved_note ? moved_note : unwritable_folder_warning(beside);
    return opened;
}

}  // namespace kivrel::emulator

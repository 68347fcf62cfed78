// Making a randomized run in the Hacks folder, carrying the game's own files over to it, removing an
// earlier run that was never played, and drawing seeds.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "archive/archive.hpp"
#include "emu_3ds/consoles.hpp"
#include "emu_3ds/header.hpp"
#include "emu_mkxp/config.hpp"
#include "emu_mkxp/folders.hpp"
#include "emu_mkxp/run.hpp"
#include "emu_os/file.hpp"
#include "persist/persist.hpp"
#include "randomizer/randomizer.hpp"

namespace kivrel::randomizer {

namespace {

using emu_core::err;

bool inside_folder(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !rel.empty() && *rel.begin() != "..";
}

// The base a game's side files are named from: an RPG Maker game or run folder is its own base.
fs::path base_of(const fs::path& game) {
    std::error_code ec;
    if (fs::is_directory(game, ec)) return game;
    return persist::GameFiles::of(game).base;
}

// Never overwrites. A source that is not a regular file counts as nothing to do and succeeds;
// symlinks are included, since symlink_status does not follow them. A destination that exists in
// any form, even a dangling link, also succeeds with nothing done. Only a failed copy is an error,
// and its message starts with the destination path.
emu_core::Result<void, std::string> copy_if_new(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) return emu_core::ok;
    if (fs::exists(fs::symlink_status(to, ec))) return emu_core::ok;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    if (ec) return err(fmt::format("{}: {}", to.string(), ec.message()));
    return emu_core::ok;
}

// 3DS titles branch to randomize_3ds_in before any command is built. Other games run the
// randomizer's command line in a fresh work folder, and the written game is then found, checked
// and stored in job.hacks under the run name.
emu_core::Result<Made, std::string> make_rom(const Job& job, const Randomizer& fvx_installed) {
    auto work = leftovers::WorkFolder::create("randomize");
    if (!work) return err(fmt::format("Cannot randomize: {}", work.error().message()));
    if (emu_3ds::is_game(job.game)) return randomize_3ds_in(*work, job, fvx_installed);
    fs::path output = work->path() / "randomized";
    auto command = fvx(fvx_installed.folder, job.game, output, job.settings, job.seed, std::nullopt);
    if (!command) return err(command.error());
    auto ran = run(*work, *command);
    if (!ran) return err(ran.error());

    std::optional<fs::path> made;
    std::error_code ec;
    fs::directory_iterator it(work->path(), ec);
    if (ec) return err(fmt::format("Cannot randomize: {}", ec.message()));
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (ec) return err(fmt::format("Cannot randomize: {}", ec.message()));
        std::string name = it->path().filename().string();
        auto dot = name.rfind('.');
        // Names with no dot, or with only a leading one like ".gba", are skipped. The first
        // top-level entry ending in lower-case gbc, gba or nds is taken as the made game.
        if (dot == std::string::npos || dot == 0) continue;
        std::string ext = name.substr(dot + 1);
        if (ext == "gbc" || ext == "gba" || ext == "nds") {
            made = it->path();
            break;
        }
    }
    // A failed exit is reported before a missing game, so a crashed run that wrote nothing shows
    // the program's failure text.
    bool exited_well = WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0;
    if (!exited_well) return err(failure(*ran));
    if (!made) return err(std::string("The randomizer wrote no game"));

    std::string name = run_name(job.title, job.seed, *made);
    auto crc = archive::file_crc32(*made);
    if (!crc) return err(fmt::format("Cannot keep the randomized game: {}", crc.error().message()));
    int fd = ::open(made->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(fmt::format("Cannot keep the randomized game: {}", emu_os::IoError::last().message()));
    auto stored = archive::store_with(job.hacks, name, *crc, fd);
    if (!stored) return err(fmt::format("Cannot keep the randomized game: {}", stored.error().message()));

    // The log is optional: only a successful copy beside the kept image, replacing any earlier
    // log, sets result.log.
    Made result{*stored, std::nullopt};
    fs::path log = log_path(*stored);
    fs::copy_file(log_path(*made), log, fs::copy_options::overwrite_existing, ec);
    if (!ec) result.log = log;
    return result;
}

// Makes the run without touching the game: a Hacks folder named like "Title (Random 123456)"
// holding the generated randomizer.rb and a run record that points at the game folder. A path that
// is already a run is refused, so no run is randomized again.
emu_core::Result<Made, std::string> make_essentials(const Job& job) {
    auto game = emu_mkxp::game_folder(job.game);
    if (!game || essentials::is_run(*game)) return err(fmt::format("Cannot randomize: {} is not a game", job.game.string()));
    std::string title = library::file_title(job.title);
    fs::path folder = job.hacks / fmt::format("{} (Random {})", title, job.seed);

    // The name falls back from the settings' dataPathApp string to the game's title, then to the
    // file title. Base "Quest" with seed 123456 gives "Quest (Random 123456)", which sets the run
    // apart from the game.
    std::string base;
    if (auto settings = emu_mkxp::game_settings(*game)) {
        auto app = settings->find("dataPathApp");
        if (app != settings->end() && app->is_string()) base = app->get<std::string>();
    }
    if (base.empty()) base = emu_mkxp::title(*game).value_or("");
    if (base.empty()) base = title;

    auto keep_error = [](const std::string& what) { return fmt::format("Cannot keep the randomized game: {}", what); };
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(keep_error(ec.message()));
    // Classic turns on the trainer and gift swaps; wild leaves only wild encounters changed. The
    // log path is folder plus ".log", so the game writes its log beside the run folder.
    std::string text = script(job.seed, job.kind == RunKind::EssentialsClassic, log_path(folder));
    auto wrote = emu_os::file::write_atomic(folder / "randomizer.rb",
                                            std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!wrote) return err(keep_error(wrote.error().message()));
    emu_mkxp::run::Run record{*game, {"randomizer.rb"}, fmt::format("{} (Random {})", base, job.seed)};
    if (auto r = record.write(folder); !r) return err(keep_error(r.error().message()));
    return Made{folder, std::nullopt};
}

}  // namespace

// Runs three independent steps, each stopping at its first failure. With copy, a 3DS title's saves
// go into a console folder named after the image. With copy and a data folder, Essentials saves go
// into the run's save folder. The cheats and bindings are always copied, and the battery save only
// with copy. Files already at the run are kept.
emu_core::Result<void, std::string> copy_own_files(const Job& job, const fs::path& image) {
    auto failed = [](const std::string& what) {
        return fmt::format("Cannot copy the game's own files to its randomized run: {}", what);
    };
    bool essentials_run = job.kind != RunKind::Rom;
    if (job.copy && emu_3ds::is_game(job.game)) {
        if (auto three_ds = emu_3ds::data_dir()) {
            fs::path run_console = image;
            run_console.replace_extension("console");
            auto saves = emu_3ds::SaveData::of(job.game, emu_3ds::console_of(job.game, *three_ds));
            if (auto r = saves.copy_to(run_console); !r) return err(failed(r.error().message()));
        }
    }
    if (job.copy && essentials_run && job.data) {
        auto from = essentials::game_saves(job.game, *job.data);
        auto to = essentials::run_saves(image, *job.data);
        if (from && to) {
            auto saves = essentials::saves_in(*from);
            if (!saves.empty()) {
                std::error_code ec;
                fs::create_directories(*to, ec);
                if (ec) return err(failed(ec.message()));
                for (auto& s : saves)
                    if (auto r = copy_if_new(s, *to / s.filename()); !r) return err(failed(r.error()));
            }
        }
    }
    fs::path from = base_of(job.game);
    // A script run is a folder and is its own base, as in base_of; a cartridge run's files are
    // named from the image's base.
    fs::path to = essentials_run ? image : persist::GameFiles::of(image).base;
    std::vector<const char*> names{"cht", "bindings.toml"};
    if (job.copy) names.push_back("sav");
    for (auto name : names) {
        auto r = copy_if_new(persist::GameFiles::named(from, name), persist::GameFiles::named(to, name));
        if (!r) return err(failed(r.error()));
    }
    return emu_core::ok;
}

// A cartridge job fails early when the randomizer is not installed. The starting error is a
// placeholder that both branches overwrite.
emu_core::Result<Made, std::string> make(const Job& job, const std::optional<Randomizer>& fvx_installed) {
    emu_core::Result<Made, std::string> made = err(std::string());
    if (job.kind == RunKind::Rom) {
        if (!fvx_installed) return err(std::string("The randomizer is not installed"));
        made = make_rom(job, *fvx_installed);
    } else {
        made = make_essentials(job);
    }
    if (!made) return made;
    if (auto r = copy_own_files(job, made->image); !r) return err(r.error());
    return made;
}

// Refuses paths outside the Hacks folder or without a random-run name. Any sign of play keeps the
// run: 3DS saves, Essentials saves, a battery save or its backup, or a save or load state in slots
// 0 to 9 (ss0 to ls9). Otherwise it removes the log, then the 3DS console folder, then the run,
// and reports whether the run went.
bool remove_unplayed_in(const fs::path& image, const fs::path& hacks, const std::optional<fs::path>& data) {
    if (!inside_folder(image, hacks) || !library::random_name(image)) return false;
    std::error_code ec;
    bool run_folder = essentials::is_run(image);
    fs::path console = image;
    console.replace_extension("console");
    bool three_ds = emu_3ds::is_game(image) && fs::is_directory(console, ec);
    if (three_ds && emu_3ds::has_saves(console)) return false;
    if (run_folder && data) {
        if (auto saves = essentials::run_saves(image, *data); saves && !essentials::saves_in(*saves).empty())
            return false;
    }
    fs::path base = run_folder ? image : persist::GameFiles::of(image).base;
    for (auto name : {"sav", "sav.bak"})
        if (fs::exists(fs::symlink_status(persist::GameFiles::named(base, name), ec))) return false;
    for (int slot = 0; slot <= 9; ++slot)
        for (auto prefix : {"ss", "ls"})
            if (fs::exists(fs::symlink_status(persist::GameFiles::named(base, fmt::format("{}{}", prefix, slot)), ec)))
                return false;
    fs::path log = log_path(image);
    if (fs::is_regular_file(fs::symlink_status(log, ec))) fs::remove(log, ec);
    if (three_ds) fs::remove_all(console, ec);
    if (run_folder) return essentials::remove(image);
    return fs::remove(image, ec) && !ec;
}

namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of a 16-byte message.
uint64_t siphash(const std::array<uint64_t, 2>& key, uint64_t m0, uint64_t m1) {
    uint64_t v0 = 0x736f6d6570736575ull ^ key[0], v1 = 0x646f72616e646f6dull ^ key[1];
    uint64_t v2 = 0x6c7967656e657261ull ^ key[0], v3 = 0x7465646279746573ull ^ key[1];
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // Each message word gets two rounds. The third word carries the length 16 in its top byte,
    // since there are no tail bytes. After that come v2 ^= 0xff and four final rounds.
    for (uint64_t m : {m0, m1, uint64_t{16} << 56}) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace

// The key is drawn once per process, in a loop because getrandom may return fewer bytes than
// asked. Each call hashes the clock's seconds together with the nanoseconds within that second.
uint32_t draw_seed() {
    static std::array<uint64_t, 2> key = [] {
        std::array<uint64_t, 2> k{};
        size_t got = 0;
        auto* bytes = reinterpret_cast<uint8_t*>(k.data());
        while (got < sizeof k) {
            ssize_t n = ::getrandom(bytes + got, sizeof k - got, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        return k;
    }();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
    uint64_t h = siphash(key, static_cast<uint64_t>(secs.count()), static_cast<uint64_t>(nanos.count()));
    // The remainder runs from 0 to 899999, and adding 100000 keeps every seed six digits long: h =
    // 1000000 gives 100000 + 100000 = 200000.
    return static_cast<uint32_t>(h % 900000 + 100000);
}

}  // namespace kivrel::randomizer

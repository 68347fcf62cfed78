// Randomized runs of 3DS titles: FVX started through the launcher class, its mod kept in a
// console of the run's own beside a link to the title.
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "emu_3ds/consoles.hpp"
#include "emu_os/file.hpp"
#include "emulator/open.hpp"
#include "randomizer/randomizer.hpp"

namespace kivrel::randomizer {

namespace {

using emu_core::err;

// A launcher file as it stands, when it is no larger than the one it is compared with.
std::optional<std::vector<uint8_t>> read_whole(const fs::path& p, uint64_t most) {
    // The second argument gives read_regular a size limit and a name for the file. Any failure, a
    // larger file included, comes back as nullopt, and the caller then rewrites the launcher.
    auto bytes = emu_os::file::read_regular(p, {most, "the launcher"});
    if (!bytes) return std::nullopt;
    return std::move(bytes).value();
}

// Turns a filesystem error code into the IoError that keep_3ds_run returns, by way of its errno
// value.
emu_os::IoError io_error(const std::error_code& ec) { return emu_os::IoError::from_errno(ec.value()); }

}  // namespace

// Puts the launcher class and its source in a "launcher" folder beside the FVX folder and returns
// that folder. A file whose bytes already match is left untouched; any other file is replaced
// through write_atomic.
emu_core::Result<fs::path, std::string> prepare_launcher(const fs::path& fvx_folder) {
    fs::path folder = fvx_folder.parent_path() / "launcher";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(fmt::format("Cannot run the randomizer: {}", ec.message()));
    // Each name is paired with the bytes it must hold. The size of those bytes caps the read, so a
    // longer file on disk fails the read and is rewritten.
    for (auto [name, bytes] : {std::pair{"Launch3ds.class", launcher_class()}, std::pair{"Launch3ds.java", launcher_source()}}) {
        auto present = read_whole(folder / name, bytes.size());
        if (present && std::equal(present->begin(), present->end(), bytes.begin(), bytes.end())) continue;
        if (auto r = emu_os::file::write_atomic(folder / name, bytes); !r)
            return err(fmt::format("Cannot run the randomizer: {}", r.error().message()));
    }
    return folder;
}

// Builds the run's console at a ".part" path, places it at console, then gives the run its image
// of the title. A console that already has saves is refused with EEXIST rather than replaced.
emu_core::Result<void, emu_os::IoError> keep_3ds_run(const fs::path& playable, const fs::path& image,
                                                     const fs::path& console, const fs::path& default_console,
                                                     const fs::path& mod) {
    std::error_code ec;
    if (emu_3ds::has_saves(console))
        return err(emu_os::IoError::with_text(EEXIST, fmt::format("{} has a save in it", console.string())));
    fs::path part = console;
    // For a console at "Seed.console" the work goes into "Seed.console.part". A leftover from an
    // earlier failed attempt is removed first.
    part.replace_extension("console.part");
    fs::remove_all(part, ec);
    if (ec) return err(io_error(ec));
    // Every later failure removes both the part and the placed console, so no half-built console
    // stays behind the returned error.
    auto undo = [&](emu_os::IoError e) -> emu_core::Result<void, emu_os::IoError> {
        std::error_code ignored;
        fs::remove_all(part, ignored);
        fs::remove_all(console, ignored);
        return err(std::move(e));
    };
    if (auto r = emu_3ds::new_console(default_console, part); !r) return undo(r.error());
    if (auto r = emu_3ds::add_mod(part, mod); !r) return undo(r.error());
    if (auto r = emu_os::install::place(part, console); !r) return undo(r.error());
    // symlink_status also sees a dangling link, so any existing entry at the image path is kept as
    // it is.
    if (fs::exists(fs::symlink_status(image, ec))) return emu_core::ok;
    // A hard link avoids copying the title. If linking fails and nothing has appeared at the image
    // path meanwhile, the title is copied instead. A failed copy undoes the console as well.
    fs::create_hard_link(playable, image, ec);
    if (ec && !fs::exists(fs::symlink_status(image))) {
        std::error_code copy_ec;
        fs::copy_file(playable, image, copy_ec);
        if (copy_ec) return undo(io_error(copy_ec));
    }
    return emu_core::ok;
}

// Reuses a finished run when its image and modded console both exist. Otherwise it runs FVX into
// the work folder, keeps the first folder FVX wrote as the mod, and returns the image with its log
// when one was written.
emu_core::Result<Made, std::string> randomize_3ds_in(leftovers::WorkFolder& work, const Job& job,
                                                     const Randomizer& fvx_installed) {
    auto three_ds = emu_3ds::data_dir();
    if (!three_ds) return err(std::string("Cannot randomize: there is no folder to keep the 3DS console in"));
    auto playable = kivrel::emulator::playable_3ds(job.game);
    if (!playable) return err(fmt::format("Cannot randomize: {}", playable.error().chain()));
    fs::path image = job.hacks / run_name(job.title, job.seed, *playable);
    fs::path console = image;
    // The console path is the image path with its extension replaced by "console", so the image
    // and its console share a stem.
    console.replace_extension("console");
    std::error_code ec;
    if (fs::is_regular_file(image, ec) && emu_3ds::has_mod(console)) {
        Made existing{image, std::nullopt};
        if (fs::is_regular_file(log_path(image), ec)) existing.log = log_path(image);
        return existing;
    }
    auto launcher = prepare_launcher(fvx_installed.folder);
    if (!launcher) return err(launcher.error());
    fs::path output = work.path() / "randomized";
    auto command = fvx(fvx_installed.folder, *playable, output, job.settings, job.seed, *launcher);
    if (!command) return err(command.error());
    auto ran = run(work, *command);
    if (!ran) return err(ran.error());
    // Only a normal exit with status 0 counts as success. A signal or a nonzero status is reported
    // through failure(), but only after the output has been searched, so a run that wrote nothing
    // yet exited well gets its own message.
    bool exited_well = WIFEXITED(ran->status) && WEXITSTATUS(ran->status) == 0;
    std::optional<fs::path> mod;
    // The mod is the first directory entry of the output folder in iteration order. An error while
    // listing ends the search and leaves mod empty.
    fs::directory_iterator it(output, ec);
    if (!ec)
        for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code dec;
            if (it->is_directory(dec)) {
                mod = it->path();
                break;
            }
        }
    if (!mod) return err(exited_well ? std::string("The randomizer wrote no game") : failure(*ran));
    if (!exited_well) return err(failure(*ran));
    // The error is ignored here; a missing hacks folder makes keep_3ds_run fail and report it.
    fs::create_directories(job.hacks, ec);
    if (auto r = keep_3ds_run(*playable, image, console, *three_ds, *mod); !r)
        return err(fmt::format("Cannot keep the randomized game: {}", r.error().message()));
    Made made{image, std::nullopt};
    // FVX's log is the output path with ".log" appended, that is "randomized.log" in the work
    // folder. Failing to copy it only leaves the log empty.
    fs::path log = output;
    log += ".log";
    fs::copy_file(log, log_path(image), fs::copy_options::overwrite_existing, ec);
    if (!ec) made.log = log_path(image);
    return made;
}

}  // namespace kivrel::randomizer

/*
 * Manages a session's save files: numbered state slots, battery saves, and checkpoints that join
 * the two. flush polls battery saves by generation and hands the changed ones to a SaveWriter
 * thread. take_written folds the writer's answers back into per-index vectors, all sized to the
 * number of save paths at start. load_state advances a load epoch and marks the indices that need
 * a before-load copy, and the next flush attaches those requests to its jobs; that is why flush
 * runs before the core state is replaced. A checkpoint writes everything, waits on a Sync barrier,
 * then stores the state, pictures and a fingerprint of the save files, which load_checkpoint
 * compares before resuming.
 */
#include "emulator/saves.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "emu_os/file.hpp"
#include "capture/capture.hpp"
#include "emu_state/state.hpp"

namespace kivrel::emulator {

namespace fs = std::filesystem;

// The base comes from the first base path. A name is set only for a single-player core loaded with
// a second path, taken from that path's file name without its last extension. For example,
// "game.sgb.gba" gives "game.sgb", while ".rc" keeps its whole name because a leading dot is not
// cut.
persist::StateFiles state_files(const Loaded& loaded) {
    persist::StateFiles s;
    auto info = loaded.core->info();
    if (!loaded.bases.empty()) s.base = loaded.bases[0];
    if (info.players <= 1 && loaded.paths.size() > 1) {
        std::string name = loaded.paths[1].filename().native();
        size_t dot = name.rfind('.');
        std::string stem = (dot == std::string::npos || dot == 0 || name == "..") ? name : name.substr(0, dot);
        s.name = persist::text(stem);
    }
    s.rom = loaded.rom_identity;
    s.linked = info.players > 1;
    s.system = info.system;
    return s;
}

}  // namespace kivrel::emulator

namespace kivrel::emulator::saves {

using emu_core::Core;

namespace {

Error caused(std::string message, const persist::IoError& e) { return Error(std::move(message), e.message()); }

// The first screen at the console's native size, as RGB bytes.
struct Picture {
    std::vector<uint8_t> rgb;
    uint16_t width = 0;
    uint16_t height = 0;
};

// Reduces an integer-scaled screen to native size by sampling the middle pixel of each u-by-u
// block. For example, a 160x144 native screen shown at 480x432 gives u=3, step 3 and offset 1. A
// frame that is not an exact multiple, or has u below 2, is copied at its own size. Returns
// nothing when there is no screen or it has a zero side.
std::optional<Picture> picture_of(const Core& core, const emu_core::CoreInfo& info) {
    auto screens = core.screens();
    if (screens.empty() || screens[0].width == 0 || screens[0].height == 0) return std::nullopt;
    const auto& f = screens[0];
    emu_core::video::ScreenSize native = info.screens.empty() ? emu_core::video::ScreenSize{} : info.screens[0];
    // The max guards against dividing by a zero native width, as when info lists no screens; the
    // shrink test then fails, since zero times u cannot equal a non-zero width.
    uint32_t u = f.width / std::max<uint32_t>(native.width, 1);
    bool shrink = u >= 2 && static_cast<uint16_t>(native.width * u) == f.width &&
                  static_cast<uint16_t>(native.height * u) == f.height;
    Picture p;
    uint32_t step = shrink ? u : 1, off = shrink ? u / 2 : 0;
    p.width = shrink ? native.width : f.width;
    p.height = shrink ? native.height : f.height;
    p.rgb.reserve(static_cast<size_t>(p.width) * p.height * 3);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            uint32_t px = f.at(x * step + off, y * step + off);
            // Each pixel word is split into red from bits 16 to 23, green from bits 8 to 15 and
            // blue from bits 0 to 7; the top byte is dropped.
            p.rgb.push_back(static_cast<uint8_t>(px >> 16));
            p.rgb.push_back(static_cast<uint8_t>(px >> 8));
            p.rgb.push_back(static_cast<uint8_t>(px));
        }
    return p;
}

}  // namespace

std::vector<uint8_t> encode_png(const emu_core::video::Frame& frame) { return capture::encode_png(frame); }

// An index with no backup generation gets 0, so every entry holds a value.
std::vector<std::optional<uint64_t>> generations(const Core& core, size_t n) {
    std::vector<std::optional<uint64_t>> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = core.backup_generation(static_cast<uint32_t>(i)).value_or(0);
    return out;
}

// Fills one buffer per index through save_backup; load_checkpoint compares two such snapshots to
// see whether loading a state changed battery data.
std::vector<std::vector<uint8_t>> Saves::backups(size_t n, const Core& core) {
    std::vector<std::vector<uint8_t>> out(n);
    for (size_t i = 0; i < n; ++i) core.save_backup(static_cast<uint32_t>(i), out[i]);
    return out;
}

emu_core::Result<std::unique_ptr<Saves>, std::error_code> Saves::start(persist::StateFiles states,
                                                                       std::vector<fs::path> paths, OwnSaves own,
                                                                       const Core& core, Now now) {
    // The writer thread starts first; if it fails, nothing else is built.
    auto writer = save_writer::SaveWriter::start();
    if (!writer) return emu_core::err(writer.error());
    std::unique_ptr<Saves> s(new Saves());
    size_t n = paths.size();
    s->states_ = std::move(states);
    s->paths_ = std::move(paths);
    s->seen_.resize(n);
    s->sent_.resize(n);
    s->last_bytes_.resize(n);
    s->copied_.assign(n, false);
    s->before_load_.resize(n);
    s->last_errors_.resize(n);
    // seen_ starts at each index's current generation (0 when there is none), and last_bytes_ at
    // the index's present contents. The first flush therefore sends nothing until the game writes
    // again.
    for (size_t i = 0; i < n; ++i) {
        auto g = core.backup_generation(static_cast<uint32_t>(i));
        s->seen_[i] = g.value_or(0);
        if (g) {
            std::vector<uint8_t> bytes;
            core.save_backup(static_cast<uint32_t>(i), bytes);
            s->last_bytes_[i] = std::move(bytes);
        }
    }
    s->own_ = std::move(own);
    // An empty Now falls back to std::chrono::steady_clock.
    s->now_ = now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); });
    s->writer_ = std::move(writer.value());
    return s;
}

// Builds one path per base, in order, so index i of the core's backups is written to paths_[i].
emu_core::Result<std::unique_ptr<Saves>, std::error_code> Saves::start(const Loaded& loaded, Now now) {
    std::vector<fs::path> paths;
    for (const auto& b : loaded.bases) paths.push_back(persist::GameFiles::named(b, "sav"));
    return start(state_files(loaded), std::move(paths), loaded.own_saves, *loaded.core, std::move(now));
}

// Lists this session's save paths followed by any files own_ lists; checkpoint fingerprints cover
// exactly this list.
std::vector<fs::path> Saves::saves() const {
    std::vector<fs::path> out = paths_;
    if (own_) {
        auto more = own_.files();
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

// Hands over the queued warnings and clears them in one step.
Storage::Messages Saves::take_messages() {
    Messages m;
    m.warnings = std::exchange(warnings_, {});
    return m;
}

// ---- state slots --------------------------------------------------------------------

std::string Saves::Unfit::told() const {
    switch (kind) {
        case Kind::Unread: return fmt::format("could not be read ({})", why);
        case Kind::NotAState: return "is not a state";
        case Kind::Another: return "was another game's, or this one's with another cartridge in";
        // Refused falls out of the switch to use the final message.
        case Kind::Refused: break;
    }
    return fmt::format("could not be loaded ({})", why);
}

Error Saves::Unfit::error(const fs::path& file) const {
    // Only Unread adds "cannot read" context; every other kind reports why on its own.
    if (kind == Kind::Unread) return Error(fmt::format("cannot read {}", persist::text(file)), why);
    return Error(why);
}

// Reads at most the system's state cap and decodes it. It then rejects, in this order: a bad magic
// as not a state, any other decode error as refused, another system, another ROM, and another
// state version.
emu_core::Result<emu_state::View, Saves::Unfit> Saves::read_state(const Core& core, const fs::path& p,
                                                                  std::vector<uint8_t>& bytes) const {
    using Kind = Unfit::Kind;
    auto read = persist::read_file(p, persist::state_cap(states_.system));
    if (!read) return emu_core::err(Unfit{Kind::Unread, read.error().message()});
    bytes = std::move(read).value();
    auto view = emu_state::decode(bytes);
    if (!view) {
        const auto& e = view.error();
        return emu_core::err(Unfit{e.kind == emu_state::DecodeError::Kind::BadMagic ? Kind::NotAState : Kind::Refused,
                                   e.message()});
    }
    auto info = core.info();
    const auto& v = view.value();
    if (v.system != static_cast<uint8_t>(info.system)) {
        auto sys = emu_core::system::from_number(v.system);
        return emu_core::err(
            Unfit{Kind::Another, fmt::format("it is a {} state", sys ? emu_core::system::to_string(*sys) : "?")});
    }
    if (v.game != states_.rom) return emu_core::err(Unfit{Kind::Another, "it was saved from a different ROM"});
    if (v.state_version != info.state_version)
        return emu_core::err(Unfit{
            Kind::Refused, fmt::format("it is state version {}, this build reads {}", v.state_version, info.state_version)});
    return v;
}

// Only a regular file gets a Mark, built from its device, inode, size, and modification and change
// times in seconds and nanoseconds.
std::optional<Saves::Mark> Saves::mark_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return Mark{st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Caches the file's mark together with its verdict. A file that cannot be stat'ed, or is not
// regular, has its cached entry dropped, so the next check reads it again.
void Saves::remember(const fs::path& p, std::optional<std::string> in_the_way) {
    if (auto mark = mark_of(p))
        known_[p] = {*mark, std::move(in_the_way)};
    else
        known_.erase(p);
}

// Gives the reason the file at p could not be loaded here, or nothing when the slot is free or
// holds a loadable state. It errs only when the path cannot be inspected.
emu_core::Result<std::optional<std::string>, Error> Saves::in_the_way(const Core& core, const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        // A missing file is not in the way.
        if (errno == ENOENT) return std::optional<std::string>();
        return emu_core::err(caused(fmt::format("cannot read {}", persist::text(p)), persist::IoError::last()));
    }
    // A folder, named pipe, socket or device was put there by hand: told by what it is, and left.
    if (!S_ISREG(st.st_mode)) {
        auto opened = emu_os::file::File::open_regular(p);
        if (!opened) return emu_core::err(caused(fmt::format("cannot read {}", persist::text(p)), opened.error()));
    }
    // A file this session wrote, or already tried to load, is not read again while it is unchanged.
    if (auto it = known_.find(p); it != known_.end() && mark_of(p) == it->second.first) return it->second.second;
    std::vector<uint8_t> bytes;
    auto state = read_state(core, p, bytes);
    std::optional<std::string> told;
    // Only a failed read gives a reason; a loadable state yields nothing and is written over.
    if (!state) told = state.error().told();
    remember(p, told);
    return told;
}

// Builds the payload and wraps it with a header of ROM identity, state version and system, plus a
// native-size thumbnail when a screen is available. It then checks the size cap, clears the way
// and writes atomically.
emu_core::Result<void, Error> Saves::save_state(Core& core, uint8_t slot) {
    std::vector<uint8_t> payload;
    auto made = core.try_save_state(payload);
    if (!made) return emu_core::err(Error(made.error()));
    auto info = core.info();
    emu_state::Header header{states_.rom, info.state_version, static_cast<uint8_t>(info.system)};
    auto picture = picture_of(core, info);

    std::optional<emu_state::Thumbnail> thumb;
    if (picture) thumb = emu_state::Thumbnail{picture->rgb, picture->width, picture->height};
    auto bytes = emu_state::encode(header, payload, thumb);
    fs::path p = states_.path(slot);
    // A state is written only when it can be loaded back.
    if (auto fits = emu_os::file::fits(persist::state_cap(states_.system), bytes.size()); !fits)
        return emu_core::err(caused(fmt::format("cannot write {}", persist::text(p)), fits.error()));
    // What cannot be loaded here is kept under another name, never written over.
    auto in_way = in_the_way(core, p);
    if (!in_way) return emu_core::err(std::move(in_way).error());
    // The file is set aside only when it holds something that cannot be loaded; a warning is added
    // only when set_aside reports a new name.
    if (in_way.value()) {
        auto aside = persist::set_aside(p);
        if (!aside) return emu_core::err(caused(fmt::format("cannot set {} aside", persist::text(p)), aside.error()));
        if (aside.value())
            warnings_.push_back(fmt::format("{} {}; it is kept as {}", persist::file_name(p), *in_way.value(),
                                            persist::file_name(*aside.value())));
    }
    auto written = emu_os::file::write_atomic(p, bytes);
    if (!written) return emu_core::err(caused(fmt::format("cannot write {}", persist::text(p)), written.error()));
    // Remembering the written file as loadable lets the next in_the_way skip reading it while it
    // stays unchanged.
    remember(p, std::nullopt);
    return emu_core::ok;
}

emu_core::Result<void, Error> Saves::load_state(Core& core, uint8_t slot) {
    Instant started = now_();
    fs::path p = states_.to_read(slot);
    std::vector<uint8_t> bytes;
    auto view = read_state(core, p, bytes);
    if (!view) {
        // A failed read is cached with its reason, so a later save to this slot sets the file
        // aside without reading it again.
        remember(p, view.error().told());
        return emu_core::err(view.error().error(p));
    }
    // A battery save the game wrote since the last flush goes to the writer before the state
    // replaces it, so that it reaches the disk and the copy kept before the load holds it.
    flush(core);
    auto loaded = core.load_state(view.value().payload);
    if (!loaded) {
        // A state the core refuses is cached as Refused.
        remember(p, Unfit{Unfit::Kind::Refused, loaded.error().message()}.told());
        return emu_core::err(Error(loaded.error().message()));
    }
    remember(p, std::nullopt);

    // A first load, a load 600 s or more after the previous one, or one stamped earlier than it
    // starts a new epoch and asks every index for a copy. A load within 600 s keeps the epoch and
    // asks again only where no copy is confirmed. Example: loads at 0 s and 120 s share epoch 1;
    // if index 0's copy was answered at 30 s, only the other indices are asked at 120 s.
    size_t n = std::min(copied_.size(), before_load_.size());
    bool fresh = !last_load_ || started < *last_load_ || started - *last_load_ >= std::chrono::seconds(600);
    if (fresh) {
        ++epoch_;
        std::fill(copied_.begin(), copied_.end(), false);
        for (size_t i = 0; i < n; ++i) before_load_[i] = epoch_;
    } else {
        for (size_t i = 0; i < n; ++i)
            if (!copied_[i]) before_load_[i] = epoch_;
    }
    // The gap is measured from the start of the previous load.
    last_load_ = started;
    return emu_core::ok;
}

// ---- battery saves ------------------------------------------------------------------

void Saves::flush(Core& core) {
    // Folding in answers first lets a failed write reset seen_, so this pass sends that index
    // again.
    take_written();
    auto system = core.info().system;
    for (size_t i = 0; i < seen_.size(); ++i) {
        auto g = core.backup_generation(static_cast<uint32_t>(i));
        // An index with no generation is skipped before its request is taken, so any pending
        // before-load request waits for a later flush.
        if (!g) continue;
        // A pending request forces the bytes to be read even when the generation has not changed.
        auto request = std::exchange(before_load_[i], std::nullopt);
        if (!request && seen_[i] == *g) continue;
        std::vector<uint8_t> bytes;
        core.save_backup(static_cast<uint32_t>(i), bytes);
        seen_[i] = *g;
        // A new generation with identical bytes sends nothing, though seen_ still advances.
        if (last_bytes_[i] && *last_bytes_[i] == bytes) continue;
        last_bytes_[i] = bytes;
        // sent_ records the generation in flight, so take_written can tell whether an error
        // concerns the latest send.
        sent_[i] = *g;
        save_writer::Save job;
        job.path = paths_[i];
        job.bytes = std::move(bytes);
        job.index = static_cast<uint32_t>(i);
        job.generation = *g;
        if (request) job.before_load = save_writer::BeforeLoad{*request, system};
        writer_.send(std::move(job));
        // Counts the jobs still awaiting an answer.
        ++outstanding_;
    }
}

void Saves::take_written() {
    for (auto& w : writer_.take()) {
        // Never goes below zero.
        if (outstanding_ > 0) --outstanding_;
        size_t i = w.index;
        // Answers for indices beyond the current vectors are ignored.
        if (i >= seen_.size()) continue;
        // Only a copy for the current epoch counts; answers from an older epoch leave copied_
        // unset, so the next load_state asks again.
        if (w.copied_epoch && *w.copied_epoch == epoch_) copied_[i] = true;
        if (w.copy) warnings_.push_back(
            fmt::format("Your save from before you loaded the state is kept as {}", persist::file_name(*w.copy)));
        if (w.error) {
            std::string message = fmt::format("Could not write {}: {}", persist::text(w.path), w.error->message());
            // The same message is warned only once in a row, and it is cleared after a success so
            // it shows again if it recurs.
            if (last_errors_[i] != message) warnings_.push_back(message);
            last_errors_[i] = message;
            // If the failed job was the latest one sent, seen_ and last_bytes_ are cleared so the
            // next flush resends the bytes; an older failure has already been superseded by a
            // later send.
            if (sent_[i] == w.generation) {
                seen_[i].reset();
                last_bytes_[i].reset();
            }
        } else {
            last_errors_[i].reset();
        }
    }
}

// Returns false if any index's current generation differs from seen_ after the barrier, either
// because a failed write reset it or because the game wrote again meanwhile.
bool Saves::write_everything(Core& core) {
    flush(core);
    auto [tx, rx] = emu_core::channel<bool>();
    writer_.send(save_writer::Sync{std::move(tx)});
    (void)rx.recv();
    take_written();
    for (size_t i = 0; i < seen_.size(); ++i) {
        auto g = core.backup_generation(static_cast<uint32_t>(i));
        if (g && seen_[i] != *g) return false;
    }
    return true;
}

// ---- the resume point ---------------------------------------------------------------

emu_core::Result<void, Error> Saves::save_checkpoint(Core& core, uint8_t slot) {
    // Battery saves reach the disk first, so the fingerprint taken below matches the state.
    if (!write_everything(core)) return emu_core::err(Error("the battery save could not be written"));
    auto saved = save_state(core, slot);
    if (!saved) return saved;
    fs::path state = states_.path(slot);
    auto screens = core.screens();
    if (!screens.empty()) {
        auto png = encode_png(screens[0]);
        (void)emu_os::file::write_atomic(persist::state_picture_path(state), png);
        if (states_.name) {
            // Example: slot 2 of a linked session gets base plus ".ls2.png", and otherwise
            // ".ss2.png"; this happens only when the state files have a name.
            fs::path plain = persist::appended(states_.base, fmt::format(".{}{}.png", states_.linked ? "ls" : "ss", slot));
            (void)emu_os::file::write_atomic(plain, png);
        }
    }
    auto files = saves();
    // The fingerprint covers the list from saves() and is stored as text beside the state.
    auto fingerprint = persist::saves_fingerprint(files);
    if (!fingerprint) return emu_core::err(caused("cannot read the game's saves", fingerprint.error()));
    const auto& text = fingerprint.value();
    fs::path record = persist::saves_record_path(state);
    auto written = emu_os::file::write_atomic(
        record, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    if (!written)
        return emu_core::err(caused(fmt::format("cannot write {}", persist::text(record)), written.error()));
    return emu_core::ok;
}

emu_core::Result<Resume, Error> Saves::load_checkpoint(Core& core, uint8_t slot) {
    fs::path p = states_.to_read(slot);
    auto found = states_.found(p);
    if (!found) return emu_core::err(caused(fmt::format("cannot read {}", persist::text(p)), found.error()));
    // Anything other than our own state in the slot means there is nothing to resume.
    if (found.value() != persist::StateFound::Ours) return Resume::Nothing;

    // A battery save the game wrote moments ago may not be on disk yet: the comparison below
    // and the copy kept before the load must both see it.
    if (!write_everything(core)) return emu_core::err(Error("the battery save could not be written"));

    fs::path r = persist::saves_record_path(p);
    auto record = persist::read_file(r, persist::kSavesRecordCap);
    // When a record exists, any difference from the current fingerprint means the save files
    // changed since the checkpoint, and the state is not loaded.
    if (record) {
        auto files = saves();
        auto now = persist::saves_fingerprint(files);
        if (!now) return emu_core::err(caused("cannot read the game's saves", now.error()));
        const auto& bytes = record.value();
        if (std::string(bytes.begin(), bytes.end()) != now.value()) return Resume::SavesChanged;
        auto loaded = load_state(core, slot);
        if (!loaded) return emu_core::err(std::move(loaded).error());
        return Resume::Resumed;
    }
    if (!record.error().not_found())
        return emu_core::err(caused(fmt::format("cannot read {}", persist::text(r)), record.error()));
    // With no record, only a core that saves every frame is tried: the state is loaded on trial
    // and kept only if the battery contents come out unchanged.
    if (!core.saves_every_frame()) return Resume::Nothing;

    size_t n = paths_.size();
    auto before = backups(n, core);
    std::vector<uint8_t> current;
    core.save_state(current);
    auto loaded = load_state(core, slot);
    if (!loaded) return emu_core::err(std::move(loaded).error());
    // The comparison is byte for byte across every index.
    if (backups(n, core) == before) return Resume::Resumed;
    // Restores the state taken just before, then resets seen_ to the restored generations and
    // drops before-load requests, so no copy is made for a load that was undone.
    auto undone = core.load_state(current);
    seen_ = generations(core, n);
    std::fill(before_load_.begin(), before_load_.end(), std::nullopt);
    // seen_ and the requests are reset even when undoing fails.
    if (!undone) return emu_core::err(Error("cannot undo loading it", undone.error().message()));
    return Resume::SavesChanged;
}

}  // namespace kivrel::emulator::saves

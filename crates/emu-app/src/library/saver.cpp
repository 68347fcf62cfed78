/*
 * Serializes the library's writes to its file through two locks. pending_mutex_ guards what the
 * window hands over (deltas, counters, waiters and the running flag) and is held only briefly.
 * mutex_ guards the saver's own copy of the games and the file state for a whole write. The window
 * calls hand or take_in as the library changes, begin to decide whether to start a write, write on
 * another thread, and ended when it collects the result. A write drains the pending deltas into
 * games_, merges games another copy put in the file, and replaces the file; waiters are released
 * once written_count_ reaches the handed count they recorded.
 */
#include "library/saver.hpp"

#include <cerrno>
#include <thread>

#include <emu_os/file.hpp>
#include <emu_os/folders.hpp>
#include <emu_os/lock.hpp>
#include <fmt/format.h>

#include "game_db/unicode.hpp"
#include "library/atomic.hpp"

namespace fs = std::filesystem;

namespace kivrel::library {

namespace {

bool utf8_path(const fs::path& p) { return unicode::valid_utf8(p.native()); }

// Another copy's write of the same file is waited for (a bounded time: a copy that hangs holding it
// stops nobody's save), so that no two copies read, merge and replace the file at once.
std::optional<emu_os::file::File> lock_for(const fs::path& file) {
    std::error_code ec;
    // Makes the folder first so the lock file beside the target can be created; a failure here is
    // not reported and shows up only when try_lock fails.
    if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
    fs::path lock = file;
    lock += ".lock";
    const auto end = std::chrono::steady_clock::now() + Saver::LOCK_WAIT;
    for (;;) {
        auto held = emu_os::lock::try_lock(lock);
        if (held) return std::move(*held);
        // Only EWOULDBLOCK, the lock held elsewhere, is retried, every 5 ms until LOCK_WAIT runs
        // out. Any other error, or the deadline, answers none, and save then goes on without the
        // lock.
        if (held.error().code != EWOULDBLOCK || std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// handed_ starts at the library's version, so the first hand sends only what changed after the
// file was read; state_.saved takes the library's paths as the ones the file holds.
Saver::Saver(fs::path file, const Library& library, std::optional<FileStamp> stamp)
    : handed_(library.version()), started_(true), games_(library.games()),
      state_{std::move(file), library.paths(), {}, stamp} {}

// started_ stays false and handed_ none, so writes do nothing until start_from, and the first hand
// asks for the whole library.
Saver::Saver(fs::path file) : state_{std::move(file), {}, {}, std::nullopt} {}

void Saver::start_from(std::vector<Game> games, std::optional<FileStamp> stamp) {
    // The saved set is built before mutex_ is taken, so a write under way holds this up only for
    // the assignments.
    PathSet saved;
    for (const auto& g : games) saved.insert(g.path);
    std::lock_guard lock(mutex_);
    games_ = std::move(games);
    state_.saved = std::move(saved);
    state_.stamp = stamp;
    started_ = true;
}

void Saver::follows(uint64_t version) {
    std::lock_guard lock(pending_mutex_);
    handed_ = version;
}

bool Saver::hand(const Library& library) {
    std::lock_guard lock(pending_mutex_);
    // Equal versions mean nothing changed since the last hand. Nothing is queued and the count
    // does not move, so wait answers at once when everything is written.
    if (handed_ == library.version()) return false;
    Delta d = library.delta_since(handed_);
    // A whole copy replaces whatever waits before it.
    if (d.all) std::erase_if(pending_, [](const Handed& h) { return !h.took; });
    // took stays none and content stays true: a plain hand carries changes the file lacks.
    pending_.push_back({std::move(d), std::nullopt, true});
    handed_ = library.version();
    // Each hand counts one change; a waiter added after this waits for a write whose drained count
    // reaches this number.
    ++handed_count_;
    return true;
}

void Saver::take_in(const Library& library, uint64_t token, bool all) {
    std::lock_guard lock(pending_mutex_);
    // took carries the token, so catch_up drops taken games up to it. content is false only when
    // all were taken in order, since the file already holds them in that order; only then is the
    // change left uncounted.
    pending_.push_back({library.delta_since(handed_), token, !all});
    handed_ = library.version();
    if (!all) ++handed_count_;
}

bool Saver::running() const {
    std::lock_guard lock(pending_mutex_);
    return running_;
}

bool Saver::wait(Waiter waiter) {
    std::lock_guard lock(pending_mutex_);
    // Nothing to wait for when no write runs and every counted hand was drained by a write.
    if (!running_ && written_count_ == handed_count_) return false;
    waiting_.emplace_back(handed_count_, std::move(waiter));
    return true;
}

bool Saver::begin() {
    std::lock_guard lock(pending_mutex_);
    // A write is wanted when something is queued or a counted change is not drained yet. running_
    // then stays true until ended, so only one write is begun at a time.
    if (running_ || (pending_.empty() && written_count_ == handed_count_)) return false;
    running_ = true;
    return true;
}

bool Saver::ended() {
    {
        std::lock_guard lock(pending_mutex_);
        // Clears running_ and asks begin again, so changes handed while the write ran start the
        // next write straight away.
        running_ = false;
    }
    return begin();
}

Saver::Written Saver::write() { return write_locked(false); }

Saver::Written Saver::finish(const Library& library) {
    // Hands first so the last changes are in pending_ when write_locked drains it; check_added
    // lets a write happen even without changes, when another copy dropped games added in this run.
    hand(library);
    return write_locked(true);
}

SaveState Saver::state() {
    std::lock_guard lock(mutex_);
    return state_;
}

void Saver::catch_up(std::vector<Handed> handed) {
    for (auto& h : handed) {
        Delta& d = h.delta;
        // Records new to this copy's knowledge of the file came in during the run.
        if (d.all) {
            for (const auto& g : *d.all)
                if (!state_.saved.contains(g.path)) added_.insert(g.path);
        } else {
            for (const auto& [i, g] : d.fresh)
                if (!state_.saved.contains(g.path)) added_.insert(g.path);
        }
        // Deltas are applied to games_ in the order they were queued.
        apply(games_, std::move(d));
        if (h.took) {
            // The library holds them now (or chose not to take them): no longer written apart.
            size_t kept = 0;
            // Compacts the two parallel vectors in place, keeping only entries whose token is
            // above the one taken in. With tokens 1, 2, 3 and took 2, only the token-3 game stays.
            for (size_t i = 0; i < taken_games_.size(); ++i) {
                if (taken_tokens_[i] <= *h.took) continue;
                taken_games_[kept] = std::move(taken_games_[i]);
                taken_tokens_[kept] = taken_tokens_[i];
                ++kept;
            }
            taken_games_.resize(kept);
            taken_tokens_.resize(kept);
        }
        // A take-in of every game in order carries content false, so on its own it does not make
        // the file need writing.
        if (h.content) dirty_ = true;
    }
}

bool Saver::lost_added() const {
    // Only a file another copy wrote since this one's last write can have lost them.
    if (added_.size() == 0 || !state_.file) return false;
    auto seen = stamp_of(*state_.file);
    if (seen && state_.stamp && *seen == *state_.stamp) return false;
    auto on_disk = load(*state_.file);
    if (!on_disk) return false;  // a damaged file is not written over at the quit for this
    PathSet there = on_disk->paths();
    // A game added in this run that is still in the copy but missing from the file's paths means
    // another copy wrote over it.
    for (const auto& g : games_)
        if (added_.contains(g.path) && !there.contains(g.path)) return true;
    return false;
}

Saver::Written Saver::write_locked(bool check_added) {
    // mutex_ is taken first and pending_mutex_ only briefly inside it; hand never takes mutex_, so
    // it never waits for a write.
    std::lock_guard lock(mutex_);
    Written out;
    std::vector<Handed> handed;
    uint64_t count = 0;
    if (started_) {
        std::lock_guard taken(pending_mutex_);
        // The queue is swapped out and the count recorded under the short lock. Everything drained
        // here counts as covered by this write, even if the write fails; its problems reach the
        // waiters through the report.
        handed.swap(pending_);
        count = handed_count_;
    }
    if (started_) {
        catch_up(std::move(handed));
        // lost_added is checked only when nothing else made the copy dirty, since a dirty copy
        // writes anyway.
        if (!dirty_ && check_added && lost_added()) dirty_ = true;
        if (dirty_) {
            Taken fresh;
            out.report = save(fresh);
            if (!fresh.games.empty()) out.taken = std::move(fresh);
        }
    }
    std::lock_guard taken(pending_mutex_);
    // max keeps written_count_ from ever going down.
    if (started_) written_count_ = std::max(written_count_, count);
    // A waiter is released once the count it recorded in wait is covered. Before start nothing is
    // drained, so only waiters already covered are released.
    auto ready = [&](const auto& w) { return w.first <= written_count_; };
    for (auto& w : waiting_)
        if (ready(w)) out.waiters.push_back(std::move(w.second));
    std::erase_if(waiting_, ready);
    return out;
}

SaveReport Saver::save(Taken& fresh) {
    SaveReport report;
    // With no file nothing is written, the report stays empty and dirty_ stays set.
    if (!state_.file) return report;
    const fs::path& file = *state_.file;
    // Held while the file is read, merged and replaced; released when this returns.
    std::optional<emu_os::file::File> locked = lock_for(file);

    // The games another copy added since: read only when the file is not the one this copy last
    // read or wrote.
    std::optional<FileStamp> seen = stamp_of(file);
    // The file is read again when either stamp is missing or the two differ. A load failure skips
    // the merge, and the replace below still goes ahead.
    if (!seen || !state_.stamp || *seen != *state_.stamp) {
        if (auto on_disk = load(file)) {
            state_.stamp = seen;
            std::optional<PathSet> held;  // the paths of the records written and their randomized runs
            auto hold = [&](const Game& g) {
                held->insert(g.path);
                if (g.randomized) held->insert(g.randomized->image);
            };
            for (const auto& g : on_disk->games()) {
                // Paths in saved were in the file this copy knew. Such a path that is missing from
                // games_ was removed here, so it is not taken back.
                if (state_.saved.contains(g.path)) continue;
                // The held set is built lazily, on the first unknown game, from games_,
                // taken_games_ and their randomized images.
                if (!held) {
                    held.emplace();
                    for (const auto& mine : games_) hold(mine);
                    for (const auto& kept : taken_games_) hold(kept);
                }
                // Because hold adds each taken game, a path listed twice in the file is taken only
                // once.
                if (held->contains(g.path)) continue;
                hold(g);
                // All games taken in one save share one token, which is incremented only for the
                // first of them.
                if (fresh.games.empty()) fresh.token = ++next_token_;
                taken_games_.push_back(g);
                taken_tokens_.push_back(fresh.token);
                fresh.games.push_back(g);
            }
        }
    }

    std::optional<std::string> failure;
    // Taken games are written after the copy's own games.
    auto text = to_text({std::span<const Game>(games_), std::span<const Game>(taken_games_)});
    if (!text)
        failure = text.error().message();
    else if (auto fits = emu_os::file::fits(emu_os::kLibraryFileCap, text->size()); !fits)
        failure = fits.error().message();  // the next start could not read it back
    else
        failure = detail::replace_file(file, std::span(reinterpret_cast<const uint8_t*>(text->data()), text->size()));

    if (failure) {
        report.toasts.push_back(fmt::format("Cannot save the library to {}: {}", unicode::lossy(file.native()), *failure));
    } else {
        report.written = true;
        dirty_ = false;
        // On success saved becomes exactly the set of paths just written, and the stamp is read
        // again, so the next save does not reload this save's own write.
        state_.saved = PathSet{};
        for (const auto& g : games_) state_.saved.insert(g.path);
        for (const auto& g : taken_games_) state_.saved.insert(g.path);
        state_.stamp = stamp_of(file);
    }

    // A game whose path or randomized image is not valid UTF-8 gets a toast only once per saver,
    // because warned remembers the offending path across saves.
    for (const auto& g : games_) {
        const fs::path* offending = !utf8_path(g.path) ? &g.path
                                    : (g.randomized && !utf8_path(g.randomized->image)) ? &g.randomized->image
                                                                                         : nullptr;
        if (!offending || state_.warned.contains(*offending)) continue;
        state_.warned.insert(*offending);
        report.toasts.push_back(fmt::format(
            "{} plays, but will not be in the library next time: its file's name is not valid Unicode. "
            "Rename the file to keep it.",
            g.title));
    }
    return report;
}

}  // namespace kivrel::library

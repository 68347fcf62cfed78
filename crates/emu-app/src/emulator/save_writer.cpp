/*
 * Writes battery saves on a worker thread. start spawns a worker that takes Save and Sync jobs in
 * the order they were sent. It answers a Sync by replying true, and turns each Save into a Written
 * record sent back on a channel, which take drains without blocking. For each save index the
 * worker keeps a CopyRecord, so that the on-disk save is copied before a state load at most once
 * per load epoch. A failed write keeps that request pending for the next job of the same index.
 * copy_step decides whether a copy is not needed, already exists among the five kept slots, or
 * must be made.
 */
#include "emulator/save_writer.hpp"

#include <algorithm>
#include <map>

#include "emu_os/file.hpp"
#include "persist/persist.hpp"

namespace kivrel::save_writer {

namespace fs = std::filesystem;

// For the Game Boy, each span drops a 48- or 44-byte remainder beyond a multiple of 512. For
// example, 32816 bytes leaves 48 and is cut to 32768, while 32768 bytes leaves 0 and is kept
// whole. Other systems compare byte for byte.
bool same_save(std::span<const uint8_t> a, std::span<const uint8_t> b, emu_core::System system) {
    if (system == emu_core::System::Gb) {
        auto cut = [](std::span<const uint8_t> s) {
            size_t tail = s.size() % 512;
            return (tail == 48 || tail == 44) ? s.first(s.size() - tail) : s;
        };
        a = cut(a);
        b = cut(b);
    }
    // Sizes are compared first because std::equal, given only b's start, reads b only up to a's
    // length.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

namespace {

// Memory kept per index: done is the epoch for which a copy is known to exist, epoch is the last
// epoch requested, and pending holds the system of a request whose write failed and must be
// retried.
struct CopyRecord {
    std::optional<uint64_t> done;
    uint64_t epoch = 0;
    std::optional<emu_core::System> pending;
};

// NotNeeded is the default and carries neither path nor error; only Made carries a copy path.
struct CopyOutcome {
    enum Kind { NotNeeded, Kept, Made, Failed } kind = NotNeeded;
    fs::path copy;
    std::optional<emu_os::IoError> error;
};

// Keeps the save as it is on disk before the new bytes replace it, without duplicates.
CopyOutcome copy_step(const fs::path& save, std::span<const uint8_t> bytes, emu_core::System system) {
    // A missing save file leaves nothing to keep, so the result is NotNeeded. Any other read error
    // fails the copy, and write then leaves the file untouched.
    auto current = persist::read_file(save, persist::kSaveCap);
    if (!current) {
        if (current.error().not_found()) return {};
        return {CopyOutcome::Failed, {}, std::move(current).error()};
    }
    // If the disk already holds the new bytes, there is nothing to preserve.
    if (same_save(current.value(), bytes, system)) return {};
    std::optional<uint32_t> match;
    // Searches before-load slots 1 to 5 for one that already holds the current disk contents; the
    // first match wins.
    for (uint32_t k = 1; k <= 5 && !match; ++k) {
        auto old = persist::read_file(persist::before_load_path(save, k), persist::kSaveCap);
        if (old && same_save(old.value(), current.value(), system)) match = k;
    }
    // A match in slot 1 is left where it is and counts as kept.
    if (match == 1u) return {CopyOutcome::Kept, {}, {}};
    auto fresh = persist::fresh_copy_before_load(save);
    // For a match in slots 2 to 5, failing to get a fresh copy still counts as kept, since these
    // bytes are already stored; on success the matching slot number is passed to
    // place_newest_before_load.
    if (match) {
        if (!fresh) return {CopyOutcome::Kept, {}, {}};
        auto placed = persist::place_newest_before_load(save, fresh.value(), match);
        if (!placed) return {CopyOutcome::Failed, {}, std::move(placed).error()};
        return {CopyOutcome::Kept, {}, {}};
    }
    // With no match, a failure at either step fails the copy; on success the placed path is
    // returned as Made.
    if (!fresh) return {CopyOutcome::Failed, {}, std::move(fresh).error()};
    auto placed = persist::place_newest_before_load(save, fresh.value(), std::nullopt);
    if (!placed) return {CopyOutcome::Failed, {}, std::move(placed).error()};
    return {CopyOutcome::Made, placed.value(), {}};
}

// Works out the before-load request, runs the copy step at most once per epoch, then writes the
// bytes atomically unless the copy failed.
Written write(Save& job, std::map<uint32_t, CopyRecord>& records) {
    CopyRecord& rec = records[job.index];
    std::optional<BeforeLoad> request = job.before_load;
    // A job without its own request inherits the one left pending by an earlier failed write for
    // this index, under the epoch stored then.
    if (!request && rec.pending) request = BeforeLoad{rec.epoch, *rec.pending};

    CopyOutcome outcome;
    // Skipped when done already equals the request's epoch, so repeated writes within one epoch
    // make at most one copy.
    if (request && rec.done != request->epoch) outcome = copy_step(job.path, job.bytes, request->system);

    std::optional<emu_os::IoError> error = outcome.error;
    // A failed copy blocks the write, so a save that has not been preserved is not replaced; the
    // copy's error is reported instead.
    if (outcome.kind != CopyOutcome::Failed) {
        auto w = emu_os::file::write_atomic(job.path, job.bytes);
        if (!w) error = std::move(w).error();
    }
    bool kept = outcome.kind == CopyOutcome::Kept || outcome.kind == CopyOutcome::Made;
    // Example: a request for epoch 3 that ends Kept sets both epoch and done to 3, so a later job
    // for epoch 3 skips the copy. If the copy or the write failed, pending keeps the system so the
    // next job for this index retries epoch 3.
    if (request) rec.epoch = request->epoch;
    if (kept) rec.done = rec.epoch;
    rec.pending = (error && request) ? std::optional<emu_core::System>(request->system) : std::nullopt;

    Written w;
    // copied_epoch is set only when a copy exists for this epoch.
    if (kept) w.copied_epoch = rec.done;
    w.path = job.path;
    if (outcome.kind == CopyOutcome::Made) w.copy = outcome.copy;
    w.index = job.index;
    w.generation = job.generation;
    w.error = std::move(error);
    return w;
}

}  // namespace

emu_core::Result<SaveWriter, std::error_code> SaveWriter::start() {
    auto [tx, rx] = emu_core::channel<Written>();
    // Jobs are handled one at a time in the order sent, so a Sync is answered only after every
    // earlier Save has had its Written sent.
    auto worker = worker::Worker<Job>::spawn(
        "battery saves", worker::UNBOUNDED, [tx = std::move(tx)](worker::JobReceiver<Job> jobs) mutable {
            std::map<uint32_t, CopyRecord> records;
            // The loop ends when recv yields nothing; records lives only as long as the worker.
            while (auto job = jobs.recv()) {
                if (auto* sync = std::get_if<Sync>(&*job)) {
                    (void)sync->reply.send(true);
                    continue;
                }
                (void)tx.send(write(std::get<Save>(*job), records));
            }
            return worker::Unit{};
        });
    // If the worker cannot be spawned, its error code is returned and no writer is built.
    if (!worker) return emu_core::err(worker.error());
    SaveWriter w;
    w.results_.emplace(std::move(rx));
    w.worker_ = std::move(worker.value());
    return w;
}

// Returns an empty vector when there is no results channel; otherwise drains every ready answer
// with try_recv.
std::vector<Written> SaveWriter::take() {
    std::vector<Written> out;
    if (!results_) return out;
    while (auto w = results_->try_recv()) out.push_back(std::move(*w));
    return out;
}

}  // namespace kivrel::save_writer

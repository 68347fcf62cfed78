// Reading the library file while the view shows what was read: a thread of its own parses the file a
// piece at a time, with each game's cached pictures; the UI thread appends each piece to the library.
// Nothing is saved before the reading ends, so no save can lose the games not read yet.

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "library/file.hpp"
#include "library/files.hpp"
#include "library_view/library_view.hpp"

namespace kivrel::library_view {

namespace lib = kivrel::library;

struct LibraryView::Reading {
    struct Piece {
        std::vector<Game> games;
        std::vector<std::pair<std::string, Pictures>> pictures;
        std::shared_ptr<ChecksumSnapshot::Chunk> sums;  // the games' checksums, for imports
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Piece> pieces;  // read and not taken yet
    // Set at the end: the file's version, or why it could not be read.
    std::optional<emu_core::Result<std::optional<lib::FileStamp>, lib::LibraryError>> end;
    bool copied = false;  // the saver holds a copy of the file's games
    std::atomic<bool> stop{false};
    std::function<void()> wake;  // has the UI thread take what was read, at its next turn
};

void LibraryView::read_file(size_t piece_bytes, Cx& cx) {
    auto reading = std::make_shared<Reading>();
    reading_ = reading;
    read_version_ = library.version();
    if (library.empty()) {
        sums_.clear();
        sums_at_ = library.version();
    }
    read_pieces_ = 0;
    auto poster = cx.app().poster();
    auto wake = [poster, weak = cx.weak_entity()] {
        poster.post([weak](uifw::App& app) { weak.update(app, [](LibraryView& v, Cx& cx) { v.take_pieces(false, cx); }); });
    };
    reading->wake = wake;
    std::thread([reading, file = *library_file, where = cache, saver = saver, piece_bytes, wake] {
        std::vector<Game> all;  // what the saver starts from
        auto end = lib::load_in_pieces(file, piece_bytes, [&](std::vector<Game> games) {
            Reading::Piece piece;
            piece.pictures.reserve(games.size());
            for (const auto& g : games) {
                Pictures p;
                if (where) {
                    auto c = lib::cached_pictures(where, g.crc32);
                    p.box_art = c.boxart;
                    p.icon = c.icon;
                }
                piece.pictures.emplace_back(lib::path_key(g.path), std::move(p));
            }
            piece.sums = std::make_shared<ChecksumSnapshot::Chunk>();
            piece.sums->reserve(games.size());
            for (const auto& g : games) piece.sums->emplace_back(g.crc32, g.path);
            if (saver) all.insert(all.end(), games.begin(), games.end());
            piece.games = std::move(games);
            {
                std::lock_guard lock(reading->mutex);
                reading->pieces.push_back(std::move(piece));
            }
            reading->changed.notify_all();
            wake();
            return !reading->stop.load();
        });
        bool copied = false;
        if (end && saver && !reading->stop.load()) {
            saver->start_from(std::move(all), **end);
            copied = true;
        }
        {
            std::lock_guard lock(reading->mutex);
            reading->end = std::move(end);
            reading->copied = copied;
        }
        reading->changed.notify_all();
        wake();
    }).detach();
    // The first frame shows the first games rather than an empty library, when they come soon.
    {
        std::unique_lock lock(reading->mutex);
        reading->changed.wait_for(lock, std::chrono::milliseconds(100),
                                  [&] { return !reading->pieces.empty() || reading->end.has_value(); });
    }
    take_pieces(false, cx);
}

bool LibraryView::changed_while_reading() const {
    return !after_load_.empty() || library.version() != read_version_ + read_pieces_;
}

void LibraryView::stop_reading() {
    if (reading_) reading_->stop.store(true);
}

void LibraryView::take_pieces(bool wait, Cx& cx) {
    if (!reading_) return;
    std::shared_ptr<Reading> reading = reading_;
    std::optional<emu_core::Result<std::optional<lib::FileStamp>, lib::LibraryError>> end;
    bool copied = false;
    // Without waiting, a turn takes what fits in a batch (one piece at least); the rest is taken
    // at the next turn, after input and a frame. Waiting, every piece is taken until the end.
    Batch batch;
    bool took = false, more = false;
    for (bool first = true;; first = false) {
        Reading::Piece piece;
        {
            std::unique_lock lock(reading->mutex);
            if (wait) reading->changed.wait(lock, [&] { return !reading->pieces.empty() || reading->end.has_value(); });
            if (reading->pieces.empty()) {
                if (reading->end) {
                    end = std::move(reading->end);
                    copied = reading->copied;
                }
                break;
            }
            if (!wait && !first && !batch.more()) {
                more = true;
                break;
            }
            piece = std::move(reading->pieces.front());
            reading->pieces.pop_front();
        }
        // The checksums follow the pieces while nothing else changed the library.
        const bool sums_follow = sums_at_ == library.version();
        library.append(std::move(piece.games));
        if (sums_follow && piece.sums && !piece.sums->empty()) {
            sums_.push_back(std::move(piece.sums));
            sums_at_ = library.version();
        }
        ++read_pieces_;
        for (auto& [key, p] : piece.pictures) pictures.put(key, std::move(p));
        took = true;
    }
    if (took) cx.notify();
    if (more) reading->wake();
    if (!end) return;
    reading_.reset();
    if (!*end) {
        // Nothing from this file is kept, and it is never written over in this run: there is no
        // saver left, for the quit either. Told as the start's other problems are, on standard
        // error too, and for a long failure's time: the games are gone from the window.
        std::string told = fmt::format("{}; the library is not saved", end->error().message());
        std::fprintf(stderr, "kivrel: %s\n", told.c_str());
        library.assign({});
        pictures = PictureMap::Map{};
        library_file.reset();
        saver.reset();
        cx.emit(LibraryEvent::toast(std::move(told), kivrel::ui::NoticeKind::Failure, true));
        loaded_ = true;
        // What waited for the reading goes on with no games and nothing saved.
        for (auto& f : std::exchange(after_load_, {})) f(*this, cx);
        refresh(cx);
        cx.notify();
        return;
    }
    // The file's games are what was written last: only changes made while it was read are unsaved.
    // Otherwise the saver is handed the whole library at the first save.
    const bool untouched = library.version() == read_version_ + read_pieces_;
    if (saver && copied && untouched) saver->follows(library.version());
    finish_load(cx);
    cx.notify();
}

}  // namespace kivrel::library_view

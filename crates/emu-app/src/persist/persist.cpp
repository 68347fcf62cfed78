/*
 * Places and names the files kept beside a game: saves, states, backups, before-load copies,
 * captures and lock files. Names are built by appending text to the native path bytes, so
 * "game.gba" gives "game.gba.sav" unless GameFiles::of picks the base without extension. Raw POSIX
 * calls (stat, open with O_EXCL, link, rename, unlink) are used where errno decides the outcome:
 * "not there" comes back as a value and any other error as an IoError. Before-load copies rotate
 * through five numbered names: fresh_copy_before_load makes a ".before-load.new" file, which
 * place_newest_before_load moves into slot 1. Lock files are unlinked by their holder on drop, and
 * remove_stale_locks clears those it can lock.
 */
#include "persist/persist.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <zlib.h>

#include "emu_3ds/link.hpp"
#include "emu_mkxp/link.hpp"
#include "emu_os/folders.hpp"
#include "emu_os/lock.hpp"
#include "game_db/unicode.hpp"
#include "game_path/game_path.hpp"

namespace kivrel::persist {

namespace {

// Only A–Z are folded; other bytes must match exactly, and strings of different length never
// match.
bool same_ascii_fold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// filename() of a path ending in a slash is empty, so callers fall back to the whole path.
bool normal_name(const fs::path& name) {
    const auto& n = name.native();
    return !n.empty() && n != "." && n != "..";
}

// The path with its last component's text after the last dot replaced (the dot kept).
fs::path with_extension(const fs::path& path, std::string_view ext) {
    fs::path p = path;
    p.replace_extension(std::string(ext));
    return p;
}

bool is_regular(const fs::path& p) {
    // Any error counts as "not a regular file"; symlinks are followed.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// True when the query for the path succeeds, whatever the file's type; an error: not there.
IoResult<bool> present(const fs::path& p) {
    // stat follows links, so a dangling link counts as absent; ENOTDIR means a component is a
    // file, which also counts as absent.
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return emu_core::err(IoError::last());
}

// Errors read as "not there".
bool exists_quietly(const fs::path& p) {
    auto r = present(p);
    return r && r.value();
}

// Removes the file; "not found" counts as done.
IoResult<bool> remove_file(const fs::path& p) {
    // True: removed; false: it was already gone.
    if (::unlink(p.c_str()) == 0) return true;
    if (errno == ENOENT) return false;
    return emu_core::err(IoError::last());
}

}  // namespace

// A plain byte append: "save.sav" with ".bak" gives "save.sav.bak", where replace_extension would
// drop ".sav".
fs::path appended(const fs::path& path, std::string_view suffix) {
    std::string s = path.native();
    s.append(suffix);
    return fs::path(std::move(s));
}

std::string text(const fs::path& path) { return unicode::lossy(path.native()); }

// For an empty, "." or ".." name the whole path's text is used instead.
std::string file_name(const fs::path& path) {
    auto name = path.filename();
    if (!normal_name(name)) return text(path);
    return unicode::lossy(name.native());
}

// zlib takes uInt lengths, so a larger span is fed in pieces of at most uInt max. The running
// value chains them, and the result equals a single pass.
uint32_t crc32(std::span<const uint8_t> bytes) {
    uLong c = ::crc32(0L, Z_NULL, 0);
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = std::min<size_t>(bytes.size() - at, std::numeric_limits<uInt>::max());
        c = ::crc32(c, bytes.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<uint32_t>(c);
}

IoResult<std::vector<uint8_t>> read_file(const fs::path& path, Cap cap) { return emu_os::file::read_regular(path, cap); }

// Gb and Gba get 16 MiB. Nds gets two 8 MiB blocks, two save caps and the 8 MiB wrapping. A value
// outside the listed systems gets the largest cap.
Cap state_cap(emu_core::System system) {
    // Room for the container's header and a thumbnail of up to 1024 × 1024 pixels.
    constexpr uint64_t wrapping = 8ull << 20;
    switch (system) {
        case emu_core::System::Gb:
        case emu_core::System::Gba: return {16ull << 20, "a state"};
        case emu_core::System::Nds: return {2 * (8ull << 20) + 2 * kSaveCap.bytes + wrapping, "a state"};
        case emu_core::System::RpgMaker: return {emu_mkxp::link::LARGEST_STATE + wrapping, "a state"};
        case emu_core::System::N3ds: return {emu_3ds::link::MAX_PAYLOAD + wrapping, "a state"};
    }
    return largest_state_cap();
}

// Calls state_cap only with listed systems, so the fallback in state_cap never loops back here.
Cap largest_state_cap() {
    uint64_t most = 0;
    for (auto s : {emu_core::System::Gb, emu_core::System::Gba, emu_core::System::Nds, emu_core::System::RpgMaker,
                   emu_core::System::N3ds})
        most = std::max(most, state_cap(s).bytes);
    return {most, "a state"};
}

// ---- GameFiles ----------------------------------------------------------------------

fs::path GameFiles::named(const fs::path& base, std::string_view suffix) {
    // "sav" gives base + ".sav".
    std::string s(".");
    s.append(suffix);
    return appended(base, s);
}

// Checks the fixed suffixes and slots 0–9 of ".ss" and ".ls"; errors count as absent.
bool GameFiles::any_exist(const fs::path& base) {
    for (std::string_view s : {".sav", ".sav.bak", ".cht", ".bindings.toml"})
        if (exists_quietly(appended(base, s))) return true;
    for (int n = 0; n <= 9; ++n) {
        if (exists_quietly(appended(base, fmt::format(".ss{}", n)))) return true;
        if (exists_quietly(appended(base, fmt::format(".ls{}", n)))) return true;
    }
    return false;
}

// Keeps the full name when it has no dot or only a leading one. It also keeps it when another
// regular file with the same stem and a different GAME_EXTENSIONS extension sits beside it, in all
// lower or all upper case, so the two games' files can't collide. Files already made under the
// full name keep it as well. Otherwise "game.gba" alone gives base "game". A non-UTF-8 extension
// skips the sibling check.
GameFiles GameFiles::of(const fs::path& game) {
    fs::path name = game.filename();
    const std::string& n = name.native();
    size_t dot = n.rfind('.');
    if (!normal_name(name) || dot == std::string::npos || dot == 0) return {game};
    std::string_view ext = std::string_view(n).substr(dot + 1);
    fs::path short_base = game;
    short_base.replace_extension();
    if (unicode::valid_utf8(ext)) {
        for (std::string_view candidate : game_path::GAME_EXTENSIONS) {
            if (same_ascii_fold(candidate, ext)) continue;
            if (is_regular(with_extension(game, candidate))) return {game};
            if (is_regular(with_extension(game, upper_ascii(candidate)))) return {game};
        }
    }
    if (any_exist(game)) return {game};
    return {short_base};
}

// ---- StateFiles ---------------------------------------------------------------------

fs::path StateFiles::path(uint8_t slot) const {
    // Slot 3 named "quick" gives ".quick.ss3"; unnamed gives ".ss3", or ".ls3" when linked.
    if (name) return appended(base, fmt::format(".{}.ss{}", *name, slot));
    return appended(base, fmt::format(".{}{}", linked ? "ls" : "ss", slot));
}

// A named slot falls back to the unnamed file only when the named one is absent and found()
// reports the unnamed one as Ours. Otherwise the named path is returned even if missing, so the
// caller's open reports it.
fs::path StateFiles::to_read(uint8_t slot) const {
    fs::path p = path(slot);
    if (!name) return p;
    if (exists_quietly(p)) return p;
    fs::path q = appended(base, fmt::format(".{}{}", linked ? "ls" : "ss", slot));
    auto f = found(q);
    if (f && f.value() == StateFound::Ours) return q;
    return p;
}

// A missing file is Missing, and one shorter than 20 bytes is Other. Ours needs "EMUSTATE" in
// bytes 0–7, byte 10 between 1 and 5 and equal to system, and bytes 16–19, read little-endian,
// equal to rom: 01 00 00 00 reads as 1.
IoResult<StateFound> StateFiles::found(const fs::path& state, uint32_t rom, uint8_t system) {
    auto opened = emu_os::file::File::open_regular(state);
    if (!opened) {
        if (opened.error().not_found()) return StateFound::Missing;
        return emu_core::err(std::move(opened).error());
    }
    const int fd = opened->fd();
    uint8_t head[20];
    size_t got = 0;
    while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0) {
            // An interrupted read is retried rather than failed.
            if (errno == EINTR) continue;
            return emu_core::err(IoError::last());
        }
        if (n == 0) return StateFound::Other;
        got += static_cast<size_t>(n);
    }
    uint32_t id = head[16] | (head[17] << 8) | (head[18] << 16) | (static_cast<uint32_t>(head[19]) << 24);
    bool ours = std::memcmp(head, "EMUSTATE", 8) == 0 && head[10] >= 1 && head[10] <= 5 && id == rom &&
                head[10] == system;
    return ours ? StateFound::Ours : StateFound::Other;
}

// Counts only unnamed ".ss" files in the inclusive range. The unsigned counter lets last be 255
// without the loop wrapping forever.
uint32_t count_states(const fs::path& base, uint8_t first, uint8_t last) {
    uint32_t n = 0;
    for (unsigned s = first; s <= last; ++s)
        if (is_regular(appended(base, fmt::format(".ss{}", s)))) ++n;
    return n;
}

// ---- keys and fingerprints ----------------------------------------------------------

std::string backup_key(const fs::path& save) {
    // The folder is made canonical and the key lowercased, so two spellings of one folder give one
    // key. If the folder can't be resolved or the name isn't normal, the raw path is used; an
    // empty parent means the current folder.
    fs::path folder = save.parent_path();
    if (folder.empty()) folder = ".";
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    fs::path key = save;
    if (!ec && normal_name(save.filename())) key = canonical / save.filename();
    return unicode::to_lower(text(key));
}

// One line per save, "name CRC" in 8 upper-case hex digits, e.g. "game.sav 0000ABCD", or "name
// none" when missing. Only the file name is used, not its folder. Any other read error fails the
// whole fingerprint.
IoResult<std::string> saves_fingerprint(std::span<const fs::path> saves) {
    std::string out;
    for (const auto& p : saves) {
        auto bytes = read_file(p, kSaveCap);
        if (bytes) {
            out += fmt::format("{} {:08X}\n", file_name(p), crc32(bytes.value()));
        } else if (bytes.error().not_found()) {
            out += fmt::format("{} none\n", file_name(p));
        } else {
            return emu_core::err(std::move(bytes).error());
        }
    }
    return out;
}

fs::path saves_record_path(const fs::path& state) { return appended(state, ".saves"); }
fs::path state_picture_path(const fs::path& state) { return appended(state, ".png"); }

// ---- captures and set-aside names ---------------------------------------------------

IoResult<Capture> create_capture(const fs::path& game, std::string_view stamp, std::string_view extension) {
    // Tries "<stem> <stamp>.<ext>", then "<stem> <stamp> 2.<ext>" and so on. O_EXCL makes the
    // check and the creation one step, so an existing file is never overwritten; only EEXIST moves
    // on. A game path without a normal name puts "capture …" files inside it.
    fs::path name = game.filename();
    std::string stem = normal_name(name) ? unicode::lossy(game.stem().native()) : "capture";
    for (uint64_t n = 1;; ++n) {
        std::string file = n == 1 ? fmt::format("{} {}.{}", stem, stamp, extension)
                                  : fmt::format("{} {} {}.{}", stem, stamp, n, extension);
        fs::path p = normal_name(name) ? game.parent_path() / file : game / file;
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return Capture{p, emu_os::file::File(fd)};
        if (errno != EEXIST) return emu_core::err(IoError::last());
    }
}

// The first name that lstat finds free is used: ".bak", then ".bak2", ".bak3"… with no ".bak1". A
// dangling link counts as taken. If the file itself has vanished, an empty optional means nothing
// was set aside.
IoResult<std::optional<fs::path>> set_aside(const fs::path& path) {
    for (uint64_t i = 1; i <= std::numeric_limits<uint32_t>::max(); ++i) {
        fs::path candidate = i == 1 ? appended(path, ".bak") : appended(path, fmt::format(".bak{}", i));
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0) continue;
        if (errno != ENOENT) return emu_core::err(IoError::last());
        if (::rename(path.c_str(), candidate.c_str()) == 0) return std::optional<fs::path>(candidate);
        if (errno == ENOENT) return std::optional<fs::path>();
        return emu_core::err(IoError::last());
    }
    return emu_core::err(IoError::with_text(0, "every backup name is taken"));
}

// ---- before-load copies -------------------------------------------------------------

fs::path before_load_path(const fs::path& save, uint32_t n) {
    // 0 and 1 both give ".before-load"; 2 gives ".before-load2".
    if (n <= 1) return appended(save, ".before-load");
    return appended(save, fmt::format(".before-load{}", n));
}

namespace {

// O_EXCL makes an existing target an error. The data is synced before close, so the copy is on
// disk before it is renamed into place. A partial file is left for the caller to remove.
IoResult<bool> copy_into(const fs::path& from, const fs::path& to) {
    auto opened = emu_os::file::File::open_regular(from);
    if (!opened) return emu_core::err(std::move(opened).error());
    const int in = opened->fd();
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out < 0) return emu_core::err(IoError::last());
    emu_os::file::File dst(out);
    uint8_t buf[8192];
    while (true) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return emu_core::err(IoError::last());
        }
        if (n == 0) break;
        auto w = dst.write_all(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
        if (!w) return emu_core::err(std::move(w).error());
    }
    auto s = dst.sync();
    if (!s) return emu_core::err(std::move(s).error());
    auto c = dst.close();
    if (!c) return emu_core::err(std::move(c).error());
    return true;
}

}  // namespace

// A leftover ".new" is removed first. A hard link avoids copying; a missing save (ENOENT) or
// EEXIST is returned as an error. Other link failures fall back to a byte copy, whose partial file
// is unlinked on failure.
IoResult<fs::path> fresh_copy_before_load(const fs::path& save) {
    fs::path fresh = appended(save, ".before-load.new");
    auto removed = remove_file(fresh);
    if (!removed) return emu_core::err(std::move(removed).error());
    if (::link(save.c_str(), fresh.c_str()) == 0) return fresh;
    if (errno == ENOENT || errno == EEXIST) return emu_core::err(IoError::last());
    auto copied = copy_into(save, fresh);
    if (!copied) {
        ::unlink(fresh.c_str());
        return emu_core::err(std::move(copied).error());
    }
    return fresh;
}

// Every failure removes the fresh file.
IoResult<fs::path> place_newest_before_load(const fs::path& save, const fs::path& fresh,
                                            std::optional<uint32_t> drop) {
    auto fail = [&](IoError e) -> IoResult<fs::path> {
        ::unlink(fresh.c_str());
        return emu_core::err(std::move(e));
    };
    // Dropping a slot first frees it, so with 1–4 taken and drop 2 only slot 1 moves to 2 and the
    // slots above keep their places.
    if (drop) {
        auto r = remove_file(before_load_path(save, *drop));
        if (!r) return fail(std::move(r).error());
    }
    // c is the first free slot among 1–4, or 5 when all four are taken. With 1 and 2 taken, c is
    // 3: 2 moves to 3, 1 to 2 and fresh to 1. With all taken, slot 5 is removed and 4…1 shift up.
    uint32_t c = 5;
    for (uint32_t k = 1; k <= 4; ++k) {
        auto there = present(before_load_path(save, k));
        if (!there) return fail(std::move(there).error());
        if (!there.value()) {
            c = k;
            break;
        }
    }
    auto r = remove_file(before_load_path(save, c));
    if (!r) return fail(std::move(r).error());
    for (uint32_t k = c; k > 1; --k) {
        if (::rename(before_load_path(save, k - 1).c_str(), before_load_path(save, k).c_str()) != 0)
            return fail(IoError::last());
    }
    fs::path newest = before_load_path(save, 1);
    if (::rename(fresh.c_str(), newest.c_str()) != 0) return fail(IoError::last());
    return newest;
}

// Destroying this first releases its lock and removes its file before o's state is moved in.
GameLock& GameLock::operator=(GameLock&& o) noexcept {
    if (this != &o) {
        this->~GameLock();
        new (this) GameLock(std::move(o));
    }
    return *this;
}

// The path, fd and still_at checks mean a lock file that another copy has since replaced at the
// path is left alone.
GameLock::~GameLock() {
    // Removed while still held: an opener that locks the old file afterwards sees it is gone and retries.
    if (!path_.empty() && file_.fd() >= 0 && still_at(file_, path_)) ::unlink(path_.c_str());
}

// Same device and inode means the same file; a failed query on either side gives false, e.g. after
// the name was removed.
bool still_at(const emu_os::file::File& file, const fs::path& path) {
    struct stat open_one, named;
    if (::fstat(file.fd(), &open_one) != 0 || ::stat(path.c_str(), &named) != 0) return false;
    return open_one.st_dev == named.st_dev && open_one.st_ino == named.st_ino;
}

std::optional<fs::path> lock_folder() {
    auto data = emu_os::data_dir();
    if (!data) return std::nullopt;
    return *data / "kivrel" / "Locks";
}

// An iteration error ends the loop quietly. Only regular ".lock" files are tried. A lock taken
// here is held by no one, and it is removed only if it is still the file at its path, so one
// recreated meanwhile stays.
size_t remove_stale_locks(const fs::path& folder) {
    size_t removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".lock" || !it->is_regular_file(ec)) continue;
        auto taken = emu_os::lock::try_lock(p);
        if (!taken) continue;  // held by a running copy (or unreadable): left alone
        if (still_at(taken.value(), p) && ::unlink(p.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace kivrel::persist

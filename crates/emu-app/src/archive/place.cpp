// Placing games and patches: size caps, free names with reuse by CRC-32, capped copies through
// unfinished files, moves that fall back to a copy across volumes.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <vector>

#include "emu_os/file.hpp"

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "emu_3ds/header.hpp"
#include "emu_cores/emu_cores.hpp"
#include "game_path/game_path.hpp"
#include "emu_os/folders.hpp"
#include "game_db/unicode.hpp"
#include "leftovers/leftovers.hpp"

namespace fs = std::filesystem;
using emu_core::err;

namespace kivrel::archive {

// Builds an IoError with the kOther code and the given text; the text is moved in, not copied.
IoError other(std::string text) { return IoError::with_text(kOther, std::move(text)); }

namespace {

// Never waits on a named pipe or a device put in a file's place in our folders.
emu_core::Result<int, IoError> open_read(const fs::path& p) {
    auto f = emu_os::file::File::open_regular(p);
    if (!f) return err(std::move(f).error());
    // The descriptor is released from the File wrapper, so the caller owns it and must close it,
    // as file_crc32 and move_capped do.
    return f->release();
}

emu_core::Result<void, IoError> make_folder(const fs::path& folder) {
    std::error_code ec;
    // The error_code overload does not throw, and a folder that already exists is not an error, so
    // repeat calls succeed.
    fs::create_directories(folder, ec);
    if (ec) return err(IoError::from_errno(ec.value()));
    return emu_core::ok;
}

// Splits a name into stem and extension by the extension rule (lossy text).
std::pair<std::string, std::optional<std::string>> split_name(const std::string& name) {
    std::string text = unicode::lossy(name);
    auto dot = text.rfind('.');
    // For example, "a.b.gba" splits into "a.b" and "gba". ".hidden" has its dot at 0, so it has no
    // extension. "name." splits into "name" and an empty extension rather than none.
    if (dot == std::string::npos || dot == 0 || text == "..") return {text, std::nullopt};
    return {text.substr(0, dot), text.substr(dot + 1)};
}

}  // namespace

uint64_t cap_of(const fs::path& name) {
    // A known system's largest game sets the cap. Otherwise a 3DS name gets kCap3ds and anything
    // else gets kCap.
    if (auto system = emu_cores::system_for_path(name))
        if (auto largest = game_path::largest_game(*system)) return largest->bytes;
    return emu_3ds::is_game(name) ? kCap3ds : kCap;
}

emu_core::Result<void, IoError> within_cap(std::string_view inner, uint64_t size) {
    const std::string shown = unicode::lossy(std::string(inner));
    const fs::path file(file_of(inner));
    // Patches are held to the generic kCap whatever system their extension names.
    if (game_path::is_patch(file)) {
        if (size > kCap) return err(too_big(shown));
        return emu_core::ok;
    }
    auto system = emu_cores::system_for_path(file);
    auto largest = system ? game_path::largest_game(*system) : std::nullopt;
    if (!largest) {
        if (size > cap_of(file)) return err(too_big(shown));
        return emu_core::ok;
    }
    // Only this branch reports through game_path::too_large, which is given the size and the
    // largest game for a fuller message.
    if (size > largest->bytes) return err(IoError::with_text(EFBIG, game_path::too_large(shown, size, *largest)));
    return emu_core::ok;
}

IoError too_big(const std::string& name) { return IoError::with_text(EFBIG, fmt::format("{} is too big to be a game", name)); }

emu_core::Result<uint32_t, IoError> file_crc32(const fs::path& path) {
    auto opened = open_read(path);
    if (!opened) return err(std::move(opened).error());
    const int fd = *opened;
    // The file is read in 1 MiB chunks. A read interrupted by a signal is retried, and any other
    // read error closes the descriptor before returning.
    std::vector<uint8_t> buf(1 << 20);
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(IoError::from_errno(e));
        }
        if (n == 0) break;
        crc = crc32(crc, buf.data(), static_cast<uInt>(n));
    }
    ::close(fd);
    // zlib's running value fits in 32 bits, so this narrowing loses nothing.
    return static_cast<uint32_t>(crc);
}

std::string candidate(const std::string& name, uint64_t n) {
    // Numbers 0 and 1 keep the name unchanged. With n = 3, "Game.gba" becomes "Game (3).gba" and
    // "README" becomes "README (3)".
    if (n <= 1) return name;
    auto [stem, ext] = split_name(name);
    if (!ext) return fmt::format("{} ({})", stem, n);
    return fmt::format("{} ({}).{}", stem, n, *ext);
}

emu_core::Result<fs::path, IoError> place_free(const fs::path& folder, const std::string& name, uint32_t crc,
                                               const Place& place, bool* placed) {
    // This is reset first so a reused or failed placement reports false.
    if (placed) *placed = false;
    for (uint64_t n = 1;; ++n) {
        // Names are probed as name, name (2), name (3), and so on. A file whose CRC equals crc is
        // returned as is, without calling place. A different CRC moves on to the next number. The
        // loop ends only at a matching file, a free name, or an error.
        fs::path cand = folder / candidate(name, n);
        auto have = file_crc32(cand);
        if (have) {
            if (*have == crc) return cand;
            continue;
        }
        // Any failure other than absence, such as a permission error, stops the search instead of
        // skipping the name.
        if (!have.error().not_found()) return err(std::move(have).error());
        if (auto r = make_folder(folder); !r) return err(std::move(r).error());
        if (auto r = place(cand); !r) return err(std::move(r).error());
        if (placed) *placed = true;
        return cand;
    }
}

emu_core::Result<void, IoError> write_capped(const fs::path& destination, int source, const std::string& name,
                                             uint64_t cap) {
    // This function owns source and closes it on every path. Data goes to destination plus
    // ".partial" until it is finished.
    auto created = leftovers::Unfinished::create(fs::path(destination.native() + ".partial"));
    if (!created) {
        ::close(source);
        return err(std::move(created).error());
    }
    leftovers::Unfinished out = std::move(created).value();
    std::vector<uint8_t> buf(8192);
    uint64_t copied = 0;
    std::optional<IoError> failure;
    while (copied <= cap) {
        // At most cap + 1 bytes are read, so an oversized source is caught without reading it all.
        // With cap = 10, the 11th byte makes copied 11 > 10, and the result is too_big.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap + 1 - copied));
        ssize_t n = ::read(source, buf.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = IoError::last();
            break;
        }
        if (n == 0) break;
        size_t off = 0;
        // Short writes are resumed from off. A write error breaks only this inner loop, so the
        // outer loop checks failure again.
        while (off < static_cast<size_t>(n)) {
            ssize_t w = ::write(out.fd(), buf.data() + off, static_cast<size_t>(n) - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                failure = IoError::last();
                break;
            }
            off += static_cast<size_t>(w);
        }
        if (failure) break;
        copied += static_cast<uint64_t>(n);
    }
    ::close(source);
    if (failure) return err(std::move(*failure));
    if (copied > cap) return err(too_big(name));
    int rc;
    // The data is flushed to disk before finish moves the partial file to destination, so a crash
    // cannot leave a named but incomplete file.
    do rc = ::fsync(out.fd());
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return err(IoError::last());
    return leftovers::Unfinished::finish(std::move(out), destination);
}

emu_core::Result<void, IoError> move_capped(const fs::path& source, const fs::path& destination, const std::string& name) {
    auto opened = open_read(source);
    if (!opened) return err(std::move(opened).error());
    int fd = *opened;
    int rc;
    // The source is synced before the rename so its contents are durable under the new name.
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        return err(IoError::from_errno(e));
    }
    ::close(fd);
    if (::rename(source.c_str(), destination.c_str()) == 0) return emu_core::ok;
    // Only a cross-volume rename (EXDEV) falls back to copying. The first descriptor was already
    // closed, so the source is opened again.
    if (errno != EXDEV) return err(IoError::last());
    opened = open_read(source);
    if (!opened) return err(std::move(opened).error());
    // The copy's cap comes from name, not from the source path.
    return write_capped(destination, *opened, name, cap_of(name));
}

emu_core::Result<fs::path, IoError> keep_patch(std::span<const uint8_t> bytes, const fs::path& folder,
                                               const std::string& name, bool* wrote) {
    // This is reset so that reuse or failure reports no write.
    if (wrote) *wrote = false;
    // Made on the first patch; never a link to elsewhere, nor a folder another user made.
    if (auto r = make_folder(folder.parent_path()); !r) return err(std::move(r).error());
    if (auto r = emu_os::private_folder(folder); !r) return err(std::move(r).error());
    // zlib's crc32 takes a uInt length, so the bytes are hashed in pieces of at most 1 GiB.
    uLong c = crc32(0L, Z_NULL, 0);
    for (size_t at = 0; at < bytes.size();) {
        size_t piece = std::min<size_t>(bytes.size() - at, 1u << 30);
        c = crc32(c, bytes.data() + at, static_cast<uInt>(piece));
        at += piece;
    }
    const uint32_t want = static_cast<uint32_t>(c);
    const std::string text = unicode::lossy(name);
    for (uint64_t n = 1;; ++n) {
        fs::path cand = folder / candidate(text, n);
        auto have = file_crc32(cand);
        if (have) {
            struct stat st;
            // A file is reused only when both its CRC and its size match the patch bytes.
            if (*have == want && ::stat(cand.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == bytes.size())
                return cand;
            continue;
        }
        if (!have.error().not_found()) return err(std::move(have).error());
        // Written whole beside the name, then moved in only if nobody took the name meanwhile.
        fs::path tmp = emu_os::file::temporary_name(cand);
        auto created = emu_os::file::create(tmp, std::nullopt);
        if (!created) return err(std::move(created).error());
        emu_os::file::File f = std::move(created).value();
        // Every failure after the temporary file exists removes that file before returning.
        auto fail = [&](IoError e) -> emu_core::Result<fs::path, IoError> {
            ::unlink(tmp.c_str());
            return err(std::move(e));
        };
        if (auto r = f.write_all(bytes); !r) return fail(std::move(r).error());
        if (auto r = f.sync(); !r) return fail(std::move(r).error());
        if (auto r = f.close(); !r) return fail(std::move(r).error());
        // RENAME_NOREPLACE refuses to overwrite a file that appeared after the probe. EEXIST then
        // re-checks the same number, so an identical patch written meanwhile is reused.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, cand.c_str(), RENAME_NOREPLACE) == 0) {
            if (wrote) *wrote = true;
            return cand;
        }
        int e = errno;
        ::unlink(tmp.c_str());
        if (e != EEXIST) return err(IoError::from_errno(e));
        --n;  // taken meanwhile: look at it again
    }
}

emu_core::Result<fs::path, IoError> store_with(const fs::path& folder, const std::string& name, uint32_t crc, int source) {
    // The descriptor moves into the callback via exchange because write_capped closes it.
    auto placed = place_free(folder, name, crc, [&](const fs::path& cand) {
        int fd = std::exchange(source, -1);
        return write_capped(cand, fd, name, cap_of(name));
    });
    // If place was never called, because of reuse or an early error, source is still open and is
    // closed here. Either way it is closed exactly once.
    if (source >= 0) ::close(source);
    return placed;
}

emu_core::Result<std::vector<uint8_t>, IoError> read_capped(const fs::path& path, const std::string& message) {
    auto f = emu_os::file::File::open_regular(path);
    if (!f) return err(std::move(f).error());
    // At most kReadCap bytes are read.
    auto bytes = f->read_to_end(kReadCap);
    // EFBIG is replaced by the caller's message with code 0. Other errors pass through unchanged.
    if (!bytes && bytes.error().code == EFBIG) return err(IoError::with_text(0, message));
    return bytes;
}

}  // namespace kivrel::archive

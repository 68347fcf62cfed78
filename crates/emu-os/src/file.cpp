/*
 * Wraps a POSIX descriptor in File, which closes it when destroyed or moved over, and builds
 * capped reads and crash-safe writes on it. Reads go through open_regular, which refuses anything
 * but a regular file, then read_from, which stops at a byte cap. Writes go through write_via: a
 * fresh temporary from temporary_name is filled, flushed, closed and renamed over the target, then
 * the folder is flushed. WRITES and the process id keep concurrent temporaries apart.
 * remove_stale_temporaries deletes temporaries whose writing process is gone.
 */
#include "emu_os/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace emu_os::file {

// Numbers temporary names; fetch_add gives each call its own value, so concurrent writes to one
// target in one process get different temporaries.
std::atomic<uint32_t> WRITES{0};

emu_core::Result<File, IoError> File::open_read(const std::filesystem::path& path) {
    int fd;
    // Retries only when a signal interrupted open; any other failure is returned.
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return emu_core::err(IoError::last());
    return File(fd);
}

namespace {

// Why a file of this type is no regular file; none for a regular one.
std::optional<IoError> not_a_file(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
    // For example, a FIFO yields EINVAL with the text "it is a named pipe, not a file".
    const char* kind = S_ISFIFO(mode)                     ? "a named pipe"
                       : S_ISSOCK(mode)                   ? "a socket"
                       : S_ISCHR(mode) || S_ISBLK(mode)   ? "a device"
                                                          : "no regular file";
    return IoError::with_text(EINVAL, fmt::format("it is {}, not a file", kind));
}

}  // namespace

emu_core::Result<File, IoError> File::open_regular(const std::filesystem::path& path) {
    int fd;
    // O_NONBLOCK lets opening a named pipe with no writer return at once instead of hanging, and
    // O_NOCTTY keeps a terminal from becoming the controlling terminal; nonblocking mode is
    // cleared again below.
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A socket, or a device with no driver behind it, is refused by open() before its type is
        // looked at: told by its type all the same.
        const IoError failed = IoError::last();
        struct stat st;
        // Only these two codes trigger the stat, which follows links; any other failure, or a
        // failed stat, reports the open error unchanged.
        if ((failed.code == ENXIO || failed.code == ENODEV) && ::stat(path.c_str(), &st) == 0)
            if (auto why = not_a_file(st.st_mode)) return emu_core::err(std::move(*why));
        return emu_core::err(failed);
    }
    // From here f owns the descriptor, so every early return below closes it.
    File f(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return emu_core::err(IoError::last());
    // fstat checks the object actually opened, not whatever the path names by now.
    if (auto why = not_a_file(st.st_mode)) return emu_core::err(std::move(*why));
    const int flags = ::fcntl(fd, F_GETFL);
    // Regular files are put back in blocking mode before reading; if either fcntl fails, the error
    // is returned and f closes the descriptor.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return emu_core::err(IoError::last());
    return f;
}

emu_core::Result<uint64_t, IoError> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return emu_core::err(IoError::last());
    return static_cast<uint64_t>(st.st_size);
}

// pread leaves the descriptor's offset alone, so this can be mixed with read_to_end. It loops over
// short reads and returns false on error or early end, leaving out partly filled: n=10 with 6
// bytes left gives 6, then 0, then false.
bool File::read_at(uint64_t offset, uint8_t* out, size_t n) const {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

namespace {

// Reads from the descriptor's place until its end or `most` bytes; `over` says whether a byte past
// `most` is an error (EFBIG) or where the read stops. Room is set aside for the bytes the file's
// size promises, never beyond `most`.
emu_core::Result<std::vector<uint8_t>, IoError> read_from(int fd, uint64_t most, bool over) {
    std::vector<uint8_t> out;
    struct stat st;
    // Reads continue from the current offset, so the size check counts only the bytes after it.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    // Only a regular file with bytes past the offset gets the early check and reservation; pipes,
    // devices or a failed lseek go straight to the loop.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && st.st_size > at) {
        const uint64_t left = static_cast<uint64_t>(st.st_size - at);
        // For example most=1024 with 5000 bytes left fails with EFBIG before anything is read.
        if (over && left > most) return emu_core::err(IoError::from_errno(EFBIG));
        out.reserve(static_cast<size_t>(std::min(left, most)));
    }
    uint8_t buf[65536];
    while (true) {
        size_t want = sizeof buf;
        // In read_up_to mode each read asks only for the room left, so no byte past the cap is
        // taken from the descriptor: with most=100000 the reads ask for 65536, then 34464, then
        // the loop stops.
        if (!over) {
            if (out.size() == most) break;
            want = static_cast<size_t>(std::min<uint64_t>(want, most - out.size()));
        }
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return emu_core::err(IoError::last());
        }
        if (n == 0) break;
        // In read_to_end mode reads ask for a full buffer, so a file that grew after fstat, or a
        // pipe, is refused here once it passes most; in read_up_to mode want never exceeds the
        // room, so this does not fire.
        if (static_cast<uint64_t>(n) > most - out.size()) return emu_core::err(IoError::from_errno(EFBIG));
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

}  // namespace

emu_core::Result<std::vector<uint8_t>, IoError> File::read_to_end(uint64_t most) const {
    return read_from(fd_, most, true);
}

emu_core::Result<std::vector<uint8_t>, IoError> File::read_up_to(uint64_t most) const {
    return read_from(fd_, most, false);
}

// Other errors pass through unchanged; only the size refusal is reworded with cap.what.
emu_core::Result<std::vector<uint8_t>, IoError> read_regular(const std::filesystem::path& path, Cap cap) {
    auto opened = File::open_regular(path);
    if (!opened) return emu_core::err(std::move(opened).error());
    auto bytes = opened->read_to_end(cap.bytes);
    if (!bytes && bytes.error().code == EFBIG)
        return emu_core::err(IoError::with_text(EFBIG, fmt::format("it is too big to be {}", cap.what)));
    return bytes;
}

// The limit is named in the largest whole unit: a cap of 3145728 reads "3 MiB", 2048 reads "2
// KiB", 1536 reads "1536 bytes".
emu_core::Result<void, IoError> fits(Cap cap, uint64_t size) {
    if (size <= cap.bytes) return emu_core::ok;
    const uint64_t most = cap.bytes;
    std::string limit = most % (1ull << 20) == 0 ? fmt::format("{} MiB", most >> 20)
                        : most % (1ull << 10) == 0 ? fmt::format("{} KiB", most >> 10)
                                                   : fmt::format("{} bytes", most);
    return emu_core::err(IoError::with_text(EFBIG, fmt::format("it would be larger than {}", limit)));
}

// The self-check keeps self-assignment from closing the descriptor it would then keep.
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

emu_core::Result<void, IoError> File::write_all(std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Each call asks for at most INT_MAX bytes; larger spans take several calls.
        size_t chunk = std::min<size_t>(bytes.size() - done, INT_MAX);
        ssize_t n = ::write(fd_, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return emu_core::err(IoError::last());
        }
        // A write that accepts nothing would otherwise loop forever, so it becomes EIO.
        if (n == 0) return emu_core::err(IoError::with_text(EIO, "failed to write whole buffer"));
        done += static_cast<size_t>(n);
    }
    return emu_core::ok;
}

emu_core::Result<void, IoError> File::sync() {
    while (::fsync(fd_) != 0) {
        if (errno != EINTR) return emu_core::err(IoError::last());
    }
    return emu_core::ok;
}

emu_core::Result<void, IoError> File::close() {
    int fd = release();
    // The descriptor is taken out of the File first, so the destructor never closes it a second
    // time even when close fails; EINTR from close counts as closed.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return emu_core::err(IoError::last());
    return emu_core::ok;
}

namespace {

emu_core::Result<void, IoError> remove_if_present(const std::string& path) {
    // A file that is already gone is no failure.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return emu_core::err(IoError::last());
    return emu_core::ok;
}

emu_core::Result<File, IoError> create_new(const std::string& path, std::optional<uint32_t> mode) {
    // O_EXCL fails with EEXIST if anything, even a symlink, sits at the name, so nothing already
    // there is written through.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode ? *mode : 0666);
    if (fd < 0) return emu_core::err(IoError::last());
    File f(fd);
    if (mode) {
        // open's mode is reduced by the umask, so an explicit mode is set again: mode 0644 under
        // umask 077 opens as 0600, then becomes 0644.
        while (::fchmod(fd, *mode) != 0) {
            if (errno != EINTR) return emu_core::err(IoError::last());
        }
    }
    return f;
}

// Flushes a folder's entries, so a rename in it survives a power loss. File systems that cannot
// flush a folder say so with EINVAL; that is no failure.
emu_core::Result<void, IoError> sync_folder(const std::filesystem::path& folder) {
    // An empty parent means the target was a bare name in the current folder.
    std::string name = folder.empty() ? std::string(".") : folder.string();
    int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return emu_core::err(IoError::last());
    File dir(fd);
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOTSUP) break;
        return emu_core::err(IoError::last());
    }
    return emu_core::ok;
}

// The writing process of a temporary name "<target>.<pid>-<n>.tmp", if the name is one.
std::optional<pid_t> temporary_owner(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
    for (char c : name.substr(dash + 1))
        if (c < '0' || c > '9') return std::nullopt;
    size_t dot = name.rfind('.', dash);
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == dash || dash - dot > 10) return std::nullopt;
    pid_t pid = 0;
    for (char c : name.substr(dot + 1, dash - dot - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

using Step = std::function<emu_core::Result<void, IoError>(File&)>;

emu_core::Result<void, IoError> write_via(const std::filesystem::path& path, std::optional<uint32_t> mode,
                                          const Step& step) {
    // The temporary sits in the target's own folder, so the rename replaces the target in one
    // step.
    std::string tmp = temporary_name(path).native();
    // create_new refuses an existing name, so a leftover with this name is removed first.
    if (auto r = remove_if_present(tmp); !r) return r;
    // On any later failure the temporary is unlinked, ignoring whether that works.
    auto fail = [&](IoError e) -> emu_core::Result<void, IoError> {
        ::unlink(tmp.c_str());
        return emu_core::err(std::move(e));
    };
    auto created = create_new(tmp, mode);
    if (!created) return fail(std::move(created).error());
    File f = std::move(created).value();
    if (auto r = step(f); !r) return fail(std::move(r).error());
    // Data is flushed before the rename, so after a crash the target holds either the old bytes or
    // all of the new ones.
    if (auto r = f.sync(); !r) return fail(std::move(r).error());
    if (auto r = f.close(); !r) return fail(std::move(r).error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(IoError::last());
    // The target is already replaced here; a folder flush error is still returned.
    return sync_folder(path.parent_path());
}

}  // namespace

std::filesystem::path temporary_name(const std::filesystem::path& target) {
    // For example "/saves/a.sav" in process 4242 with counter 7 gives "/saves/a.sav.4242-7.tmp",
    // which temporary_owner parses back.
    return fmt::format("{}.{}-{}.tmp", target.native(), ::getpid(), WRITES.fetch_add(1));
}

emu_core::Result<void, IoError> write_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    return write_via(path, std::nullopt, [&](File& f) { return f.write_all(bytes); });
}

emu_core::Result<void, IoError> write_atomic_with(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                                                  std::optional<uint32_t> mode) {
    return write_via(path, mode, [&](File& f) { return f.write_all(bytes); });
}

emu_core::Result<void, IoError> write_atomic_with(const std::filesystem::path& path, std::optional<uint32_t> mode,
                                                  const Step& step) {
    return write_via(path, mode, step);
}

// Unlike write_atomic, this writes straight into path: the old file is unlinked first, and a file
// appearing in between makes create_new fail with EEXIST.
emu_core::Result<File, IoError> create(const std::filesystem::path& path, std::optional<uint32_t> mode) {
    if (auto r = remove_if_present(path.string()); !r) return emu_core::err(std::move(r).error());
    return create_new(path.string(), mode);
}

size_t remove_stale_temporaries(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    // An unreadable folder counts as nothing removed.
    if (!dir) return 0;
    size_t removed = 0;
    while (dirent* entry = ::readdir(dir)) {
        auto owner = temporary_owner(entry->d_name);
        // Own temporaries may still be in use, and a pid of 0 or less would make kill address
        // process groups. kill with signal 0 only probes: EPERM means the process exists under
        // another user, so only ESRCH counts as gone.
        if (!owner || *owner <= 0 || *owner == ::getpid()) continue;
        // A writer still running (this app started twice) keeps its file.
        if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        // AT_SYMLINK_NOFOLLOW skips a link named like a temporary; only regular files are removed,
        // by name relative to the open folder.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

}  // namespace emu_os::file

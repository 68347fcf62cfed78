/*
 * Takes an exclusive flock on a file, creating it if missing, and returns the open file holding
 * the lock. lock waits until the lock is free; try_lock fails at once if another holder has it.
 */
#include "emu_os/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

namespace emu_os::lock {

namespace {
emu_core::Result<file::File, IoError> take(const std::filesystem::path& path, int how) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return emu_core::err(IoError::last());
    file::File f(fd);
    // The lock is retried when a signal interrupts the wait; any other error, including
    // EWOULDBLOCK from try_lock, is returned.
    while (::flock(fd, how) != 0) {
        if (errno != EINTR) return emu_core::err(IoError::last());
    }
    return f;
}
}  // namespace

emu_core::Result<file::File, IoError> lock(const std::filesystem::path& path) { return take(path, LOCK_EX); }
emu_core::Result<file::File, IoError> try_lock(const std::filesystem::path& path) {
    return take(path, LOCK_EX | LOCK_NB);
}

}  // namespace emu_os::lock

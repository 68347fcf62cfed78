/*
 * Wraps a read-only file descriptor that is closed when the File is destroyed or overwritten by a
 * move. open retries when a signal interrupts it and sets close-on-exec so spawned programs do not
 * inherit the descriptor; size reads the length with fstat.
 */
#include "emu_3ds/io.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu_3ds {

IoResult<File> File::open(const std::filesystem::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return emu_core::err(IoError::from_errno(errno));
    return File(fd);
}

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

IoResult<uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return emu_core::err(IoError::from_errno(errno));
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace emu_3ds

#pragma once
// Files read by offset, and the I/O error the 3DS readers answer with.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"

namespace emu_3ds {

// The operating system's error; invalid file contents read as EINVAL with a sentence of their own.
using IoError = emu_os::IoError;
inline IoError invalid_data(std::string text) { return IoError::with_text(EINVAL, std::move(text)); }

template <class T>
using IoResult = emu_core::Result<T, IoError>;

// A file open for reading; closed when dropped.
class File {
public:
    static IoResult<File> open(const std::filesystem::path& path);
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    int fd() const { return fd_; }
    IoResult<uint64_t> size() const;

private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace emu_3ds

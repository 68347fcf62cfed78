#pragma once
// Files read by offset, and the I/O error the 3DS readers answer with.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emu_core/result.hpp"

namespace emu_3ds {

struct IoError {
    enum class Kind : uint8_t { Os, InvalidData, UnexpectedEof };
    Kind kind = Kind::Os;
    int code = 0;  // errno for Kind::Os
    std::string text;

    static IoError os(int errno_value);
    static IoError invalid_data(std::string text) { return {Kind::InvalidData, 0, std::move(text)}; }
    bool not_found() const;
    const std::string& message() const { return text; }
};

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

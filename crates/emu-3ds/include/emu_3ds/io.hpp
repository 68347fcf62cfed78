#pragma once
// Files read by offset, and the I/O error the 3DS readers answer with.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace emu_3ds {

// The operating system's error; invalid file contents read as EINVAL with a sentence of their own.
using IoError = emu_os::IoError;
inline IoError invalid_data(std::string text) { return IoError::with_text(EINVAL, std::move(text)); }

template <class T>
using IoResult = emu_core::Result<T, IoError>;

// A file open for reading (File::open_read); closed when dropped.
using File = emu_os::file::File;

}  // namespace emu_3ds
